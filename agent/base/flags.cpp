#include "agent/base/flags.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/base/duration.h"

namespace kelto::flags {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 sequence at the start of s. An invalid or truncated sequence yields
// kRuneError with width 1, as Go's utf8.DecodeRuneInString does.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t width = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  char32_t rune = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < width || byte(1) < low || byte(1) > high) return {kRuneError, 1};
  for (size_t i = 1; i < width; ++i) {
    if (i > 1 && (byte(i) < 0x80 || byte(i) > 0xBF)) return {kRuneError, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return {rune, width};
}

// Go prints letters, marks, numbers, punctuation, symbols and the ASCII space as they are.
// This covers the code points outside those classes that text realistically holds:
// controls, spaces other than U+0020, separators, format characters and private use.
bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x61C || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r & 0xFFFE) == 0xFFFE || r >= 0xF0000) return false;  // noncharacters, private use
  return true;
}

// The escapes Go's %q writes with a single letter.
constexpr std::pair<char32_t, std::string_view> kShortEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
    {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}, {'\v', "\\v"},
};

// Go's %q: double quotes with backslash escapes, printable characters kept as they are.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto [rune, width] = DecodeRune(s);
    const std::string_view bytes = s.substr(0, width);
    s.remove_prefix(width);
    if (width == 1 && rune == kRuneError) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(bytes[0]));
      continue;
    }
    if (const auto* e = std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes),
                                     [&](const auto& pair) { return pair.first == rune; });
        e != std::end(kShortEscapes)) {
      out += e->second;
      continue;
    }
    const auto code = static_cast<uint32_t>(rune);
    if (IsPrint(rune)) {
      out += bytes;
    } else if (rune < ' ' || rune == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", code);
    } else if (rune < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", code);
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", code);
    }
  }
  out += '"';
  return out;
}

// The spellings Go's strconv.ParseBool accepts.
std::optional<bool> ParseBool(std::string_view text) {
  for (const std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (const std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Value& FlagSet::Define(std::string name, std::string help, Value default_value) {
  Value value = default_value;
  auto [it, inserted] = flags_.try_emplace(
      std::move(name), Flag{std::move(help), std::move(default_value), std::move(value)});
  if (!inserted) {
    // A programming error, caught the first time the program runs.
    fmt::print(stderr, "{} flag redefined: {}\n", name_, it->first);
    std::abort();
  }
  return it->second.value;
}

std::string* FlagSet::String(std::string name, std::string default_value, std::string help) {
  return &std::get<std::string>(Define(std::move(name), std::move(help), std::move(default_value)));
}

bool* FlagSet::Bool(std::string name, bool default_value, std::string help) {
  return &std::get<bool>(Define(std::move(name), std::move(help), default_value));
}

std::chrono::nanoseconds* FlagSet::Duration(std::string name,
                                            std::chrono::nanoseconds default_value,
                                            std::string help) {
  return &std::get<std::chrono::nanoseconds>(
      Define(std::move(name), std::move(help), default_value));
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  size_t pos = 0;
  Step step = Step::kParsed;
  while (step == Step::kParsed) step = ParseOne(args, pos, err);
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
  switch (step) {
    case Step::kHelp:
      PrintUsage(err);
      return Outcome::kHelp;
    case Step::kError:
      PrintUsage(err);
      return Outcome::kError;
    default:
      return Outcome::kOk;
  }
}

FlagSet::Step FlagSet::ParseOne(const std::vector<std::string>& args, size_t& pos,
                                std::ostream& err) {
  if (pos == args.size()) return Step::kStop;
  const std::string& arg = args[pos];
  if (arg.size() < 2 || arg[0] != '-') return Step::kStop;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++pos;
      return Step::kStop;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    fmt::print(err, "bad flag syntax: {}\n", arg);
    return Step::kError;
  }
  ++pos;

  std::optional<std::string_view> value;
  if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }

  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") return Step::kHelp;
    fmt::print(err, "flag provided but not defined: -{}\n", name);
    return Step::kError;
  }
  Value& target = it->second.value;

  if (bool* b = std::get_if<bool>(&target)) {
    // A switch needs no argument; "-name=false" turns it off.
    if (!value) {
      *b = true;
      return Step::kParsed;
    }
    const std::optional<bool> parsed = ParseBool(*value);
    if (!parsed) {
      fmt::print(err, "invalid boolean value {} for -{}: parse error\n", Quote(*value), name);
      return Step::kError;
    }
    *b = *parsed;
    return Step::kParsed;
  }

  if (!value && pos < args.size()) value = args[pos++];
  if (!value) {
    fmt::print(err, "flag needs an argument: -{}\n", name);
    return Step::kError;
  }
  if (std::string* s = std::get_if<std::string>(&target)) {
    *s = *value;
    return Step::kParsed;
  }
  Result<std::chrono::nanoseconds> d = duration::ParseDuration(*value);
  if (!d) {
    fmt::print(err, "invalid value {} for flag -{}: parse error\n", Quote(*value), name);
    return Step::kError;
  }
  std::get<std::chrono::nanoseconds>(target) = *d;
  return Step::kParsed;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  if (name_.empty()) {
    out << "Usage:\n";
  } else {
    fmt::print(out, "Usage of {}:\n", name_);
  }
  PrintDefaults(out);
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A `quoted` word in the help names the value in the listing; otherwise the type does.
    std::string help = flag.help;
    std::string value_name;
    const size_t open = help.find('`');
    const size_t close = open == std::string::npos ? open : help.find('`', open + 1);
    if (close != std::string::npos) {
      value_name = help.substr(open + 1, close - open - 1);
      help.erase(close, 1);
      help.erase(open, 1);
    } else if (std::holds_alternative<std::string>(flag.value)) {
      value_name = "string";
    } else if (std::holds_alternative<std::chrono::nanoseconds>(flag.value)) {
      value_name = "duration";
    }
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : help) {
      line += c == '\n' ? std::string_view("\n    \t") : std::string_view(&c, 1);
    }

    if (const auto* s = std::get_if<std::string>(&flag.default_value)) {
      if (!s->empty()) line += " (default " + Quote(*s) + ")";
    } else if (const auto* d = std::get_if<std::chrono::nanoseconds>(&flag.default_value)) {
      if (d->count() != 0) line += " (default " + duration::FormatDuration(*d) + ")";
    } else if (std::get<bool>(flag.default_value)) {
      line += " (default true)";
    }
    line += '\n';
    out << line;
  }
}

}  // namespace kelto::flags
