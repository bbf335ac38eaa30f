/*
 * Parses command-line flags with the Go flag package's syntax and messages, and prints the
 * matching usage text. Define stores each flag in an ordered map and hands out a pointer into that
 * entry's variant; map nodes never move, so the pointer stays valid. Parse calls ParseOne over a
 * shared position until it gets something other than a parsed flag, keeps the rest as Args, and
 * prints usage on help or error.
 */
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
#include "agent/base/quote.h"

namespace kelto::flags {
namespace {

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
  // The default is copied first because it is moved into the Flag below, so value starts equal to
  // it.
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
  // pos counts only consumed arguments, so Args keeps the argument that stopped parsing, while a
  // consumed "--" is dropped. For {"-once","x"}, pos ends at 1 and Args is {"x"}.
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
  // A lone "-", or any argument that does not start with a dash, stops parsing without being
  // consumed.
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
  // Rejects "---token" (a third dash) and "-=x" (an empty name before '=').
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    fmt::print(err, "bad flag syntax: {}\n", arg);
    return Step::kError;
  }
  ++pos;

  std::optional<std::string_view> value;
  // The search starts at 1 because a leading '=' was rejected above. Only the first '=' splits, so
  // "--token=a=b" sets token to "a=b".
  if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }

  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // "help" and "h" act as help only when they are not defined, so a defined -h is an ordinary
    // flag.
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
      fmt::print(err, "invalid boolean value {} for -{}: parse error\n", quote::Go(*value), name);
      return Step::kError;
    }
    *b = *parsed;
    return Step::kParsed;
  }

  // A non-switch takes the next argument whole, even one starting with a dash: "-token -once" sets
  // token to "-once".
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
    fmt::print(err, "invalid value {} for flag -{}: parse error\n", quote::Go(*value), name);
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
    // close stays npos when there is no opening backquote, and a single backquote alone also falls
    // through to the type name.
    const size_t close = open == std::string::npos ? open : help.find('`', open + 1);
    if (close != std::string::npos) {
      value_name = help.substr(open + 1, close - open - 1);
      // The closing quote is erased before the opening one so that open stays a valid index.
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

    // Zero values (an empty string, a zero duration, false) are not listed as defaults.
    if (const auto* s = std::get_if<std::string>(&flag.default_value)) {
      if (!s->empty()) line += " (default " + quote::Go(*s) + ")";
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
