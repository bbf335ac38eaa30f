#include "agent/base/rfc3339.h"

#include <fmt/format.h>

namespace kelto {

std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The calendar arithmetic is the standard library's; no time-zone database is involved.
  const auto second = floor<seconds>(t);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss time{second - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace kelto
