#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "agent/base/env.h"

namespace kelto::config {

// Sets the variables a test names (nullopt: unset) and restores every variable FromEnv and
// DefaultDataDir read afterwards.
class EnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {
      "CONTROLLER_URL",  "GATEWAY_ADDR", "CONTROLLER_CA_FILE", "DATA_DIR",
      "IPC_SOCKET_PATH", "HOME",         "LOCALAPPDATA",       "USERPROFILE"};
  void SetUp() override {
    for (const char* name : kNames) {
      if (auto value = env::Lookup(name)) saved_[name] = *value;
      (void)env::Unset(name);
    }
  }
  void TearDown() override {
    for (const char* name : kNames) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        (void)env::Set(name, it->second);
      } else {
        (void)env::Unset(name);
      }
    }
  }
  static void Set(const char* name, const char* value) { (void)env::Set(name, value); }

  std::map<std::string, std::string> saved_;
};

}  // namespace kelto::config
