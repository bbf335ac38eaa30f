#include "agent/base/log.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/env.h"

namespace kelto::log {
namespace {

// Captures lines in a time zone of UTC+5:30, so that a timestamp taken in UTC or with a
// whole-hour offset shows up as wrong on any test machine.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tz_.emplace("TZ", "KLT-5:30");
    tzset();
    SetSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    SetSinkForTesting({});
    tz_.reset();
    tzset();
  }

  // The stamp for a time in the fixture's zone, computed without the local-time functions.
  static std::string Stamp(std::time_t t) {
    return fmt::format("{:%Y/%m/%d %H:%M:%S}", fmt::gmtime(t + 5 * 3600 + 30 * 60));
  }

  std::vector<std::string> lines_;
  std::optional<env::ScopedSet> tz_;
};

TEST_F(LogTest, StampsLocalTimeAndEndsEachLineOnce) {
  const std::time_t before = std::time(nullptr);
  Print("hello");
  Print("already ended\n");
  Print("");
  Printf("dial {}: {}", "gw.test:443", 42);
  const std::time_t after = std::time(nullptr);

  const std::vector<std::string> messages = {"hello\n", "already ended\n", "\n",
                                             "dial gw.test:443: 42\n"};
  ASSERT_EQ(lines_.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string& line = lines_[i];
    ASSERT_GT(line.size(), 20u) << line;
    EXPECT_EQ(line.substr(19), " " + messages[i]);
    const std::string stamp = line.substr(0, 19);
    EXPECT_TRUE(stamp == Stamp(before) || stamp == Stamp(after))
        << stamp << " vs " << Stamp(before);
  }
}

// 200 whole thread lines, then the fatal line, each with its time stamp. Line by line with
// std::regex: GoogleTest's own regular expressions are too simple on Windows.
class WholeLinesThenFatal : public ::testing::MatcherInterface<const std::string&> {
 public:
  bool MatchAndExplain(const std::string& output,
                       ::testing::MatchResultListener* /*listener*/) const override {
    const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    const std::regex thread_line(stamp + "thread [0-3] line [0-9]+ x{64}");
    const std::regex fatal_line(stamp + "fatal: cannot listen");
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    if (output.empty() || output.back() != '\n' || lines.size() != 201) return false;
    for (std::size_t i = 0; i < 200; ++i) {
      if (!std::regex_match(lines[i], thread_line)) return false;
    }
    return std::regex_match(lines[200], fatal_line);
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "200 whole time-stamped thread lines, then the fatal line";
  }
};

using LogDeathTest = LogTest;

// Threads write through the real standard error; every line must arrive whole, then the
// fatal line, then exit status 1.
TEST_F(LogDeathTest, FatalEndsProcessAfterWholeLines) {
  SetSinkForTesting({});
  const auto run = [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) Printf("thread {} line {} {}", t, i, std::string(64, 'x'));
      });
    }
    for (std::thread& thread : threads) thread.join();
    Fatalf("fatal: {}", "cannot listen");
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), ::testing::MakeMatcher(new WholeLinesThenFatal));
}

}  // namespace
}  // namespace kelto::log
