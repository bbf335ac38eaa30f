/*
 * Builds IPC answers: a failure carries only the error text, and a success only sets OK.
 */
#pragma once

#include <string>

#include "agent/ipc/records.h"

namespace kelto::daemon {

inline ipc::Response Failure(std::string error) {
  ipc::Response response;
  response.Error = std::move(error);
  return response;
}

inline ipc::Response Success() {
  ipc::Response response;
  response.OK = true;
  return response;
}

}  // namespace kelto::daemon
