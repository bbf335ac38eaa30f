/*
 * Checks duration text against table cases: formatting, accepted parses, refused parses with their
 * exact messages, and formatted text that must parse back unchanged. The int64 limits appear in
 * every group, since the sign and overflow checks matter most there.
 */
#include "agent/base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace kelto::duration {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// kMin's magnitude is 2^63, one more than kMax, so only a negative text may reach it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Below a second the unit shrinks and trailing fraction zeros drop. From a second up, a minute or
// hour field appears once the value reaches that unit, and zero fields below it are kept, so 90s
// reads 1m30s and 1h reads 1h0m0s.
TEST(FormatDurationTest, MatchesGoText) {
  const struct {
    nanoseconds in;
    std::string want;
  } kCases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {10ns, "10ns"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {2200us, "2.2ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {5s, "5s"},
      {90s, "1m30s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {15min, "15m0s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7s + 1ms, "5h6m7.001s"},
      {-1min, "-1m0s"},
      {-1ns, "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count() << "ns";
  }
}

// A signed bare zero is allowed, unit parts may repeat in any order, and a number may lack digits
// on one side of the point. 9007199254740993ns is 2^53 + 1, beyond what a double holds exactly, so
// integer parts must not pass through a double. The long fraction of hours keeps only its first 19
// digits.
TEST(ParseDurationTest, AcceptsGoSyntax) {
  const struct {
    std::string in;
    nanoseconds want;
  } kCases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"+5s", 5s},
      {"-1m", -1min},
      {"15m", 15min},
      {"1h30m", 1h + 30min},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.0040s", 1004ms},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
  };
  for (const auto& c : kCases) {
    Result<nanoseconds> got = ParseDuration(c.in);
    // The message after << is evaluated only when the assertion fails, so error() is read only
    // when parsing failed.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseDurationTest, RejectsWithGoMessages) {
  const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.", R"(time: invalid duration "-.")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"10x", R"(time: unknown unit "x" in duration "10x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"3\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
      {"\"1\\s", R"(time: invalid duration "\"1\\s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      // The sum is 2^64; a 64-bit accumulator must not wrap to zero.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
  };
  // 9223372036854775808ns passes ConsumeInt, which allows 2^63 for the negative side, and is
  // refused only by the final comparison with the int64 maximum.
  for (const auto& c : kCases) {
    Result<nanoseconds> got = ParseDuration(c.in);
    // As above, got-> is evaluated only when parsing wrongly succeeded.
    ASSERT_FALSE(got.has_value()) << c.in << " parsed as " << got->count();
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// kMin formats with magnitude 2^63, which only the negative branch of ParseDuration accepts.
TEST(DurationTextTest, FormattedTextParsesBack) {
  const nanoseconds kSamples[] = {
      1ns, 1500ns, 2200us, 90s, 5h + 6min + 7s + 1ms, -15min, nanoseconds(kMax), nanoseconds(kMin)};
  for (const nanoseconds d : kSamples) {
    Result<nanoseconds> back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace kelto::duration
