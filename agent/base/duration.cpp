#include "agent/base/duration.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "agent/base/quote.h"

namespace kelto::duration {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative duration; anything above it overflows.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Writes the digits of v / 10^precision's fraction ending at `end` (moving `end` back),
// dropping trailing zeros and the point itself when the fraction is zero.
// Returns the integer part.
uint64_t PrependFraction(char* buffer, size_t& end, uint64_t v, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buffer[--end] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buffer[--end] = '.';
  return v;
}

void PrependInt(char* buffer, size_t& end, uint64_t v) {
  do {
    buffer[--end] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

void PrependText(char* buffer, size_t& end, std::string_view text) {
  end -= text.size();
  text.copy(buffer + end, text.size());
}

std::optional<uint64_t> UnitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // "µs" with U+00B5 MICRO SIGN or U+03BC GREEK SMALL LETTER MU.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; nullopt when the value exceeds kMaxMagnitude.
std::optional<uint64_t> ConsumeInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMaxMagnitude / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

struct Fraction {
  uint64_t digits = 0;
  double scale = 1;  // value = digits / scale
};

// Consumes leading fraction digits; digits past 63 bits of precision are skipped.
Fraction ConsumeFraction(std::string_view& s) {
  Fraction f;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (f.digits > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t next = f.digits * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    f.digits = next;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest text is "-2562047h47m16.854775808s".
  std::array<char, 32> buffer;
  size_t end = buffer.size();
  const bool negative = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (negative) u = 0 - u;

  if (u < kSecond) {
    // Below a second the unit shrinks instead: "1.2ms".
    if (u == 0) return "0s";
    int precision = 0;
    if (u < kMicrosecond) {
      PrependText(buffer.data(), end, "ns");
    } else if (u < kMillisecond) {
      precision = 3;
      PrependText(buffer.data(), end, "\u00b5s");
    } else {
      precision = 6;
      PrependText(buffer.data(), end, "ms");
    }
    u = PrependFraction(buffer.data(), end, u, precision);
    PrependInt(buffer.data(), end, u);
  } else {
    PrependText(buffer.data(), end, "s");
    u = PrependFraction(buffer.data(), end, u, 9);
    PrependInt(buffer.data(), end, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      PrependText(buffer.data(), end, "m");
      PrependInt(buffer.data(), end, u % 60);  // minutes
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        PrependText(buffer.data(), end, "h");
        PrependInt(buffer.data(), end, u);
      }
    }
  }
  if (negative) buffer[--end] = '-';
  return std::string(buffer.data() + end, buffer.size() - end);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  const auto invalid = [&] {
    return Fail("time: invalid duration " + quote::AsciiBytes(original));
  };

  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();

  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || IsDigit(text[0]))) return invalid();

    const size_t before_int = text.size();
    std::optional<uint64_t> v = ConsumeInt(text);
    if (!v) return invalid();
    const bool has_int = text.size() != before_int;

    Fraction fraction;
    bool has_fraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      const size_t before_fraction = text.size();
      fraction = ConsumeFraction(text);
      has_fraction = text.size() != before_fraction;
    }
    if (!has_int && !has_fraction) return invalid();  // ".s", "-.s"

    size_t unit_length = 0;
    while (unit_length < text.size() && text[unit_length] != '.' && !IsDigit(text[unit_length])) {
      ++unit_length;
    }
    if (unit_length == 0)
      return Fail("time: missing unit in duration " + quote::AsciiBytes(original));
    const std::string_view unit_text = text.substr(0, unit_length);
    text.remove_prefix(unit_length);
    const std::optional<uint64_t> unit = UnitValue(unit_text);
    if (!unit) {
      return Fail("time: unknown unit " + quote::AsciiBytes(unit_text) + " in duration " +
                  quote::AsciiBytes(original));
    }

    if (*v > kMaxMagnitude / *unit) return invalid();
    *v *= *unit;
    if (fraction.digits > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      *v += static_cast<uint64_t>(static_cast<double>(fraction.digits) *
                                  (static_cast<double>(*unit) / fraction.scale));
      if (*v > kMaxMagnitude) return invalid();
    }
    if (*v > kMaxMagnitude - total) return invalid();
    total += *v;
  }
  if (negative) {
    // Two's complement wrap turns a magnitude of 2^63 into the most negative value.
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  }
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace kelto::duration
