#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

// A command-line flag parser that behaves like Go's standard "flag" package with
// ContinueOnError: same syntax, same messages, same usage layout. The caller decides
// the exit status from the outcome.
namespace kelto::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  // The returned pointers point into the set; copying would leave them pointing elsewhere.
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag and returns where its value lives; defining a name twice aborts.
  std::string* String(std::string name, std::string default_value, std::string help);
  bool* Bool(std::string name, bool default_value, std::string help);
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds default_value,
                                     std::string help);

  enum class Outcome { kOk, kHelp, kError };
  // Parses `args` (program name excluded): "-name value", "-name=value", one or two dashes,
  // switches alone or as "-name=false"; "--" ends the flags, a non-flag argument or a lone
  // "-" stops them. kHelp: "-h" or "-help" was given without being defined; the usage went
  // to `err`. kError: the problem's line and then the usage went to `err`.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:" and one entry per flag in name order.
  void PrintUsage(std::ostream& out) const;

 private:
  using Value = std::variant<std::string, bool, std::chrono::nanoseconds>;
  struct Flag {
    std::string help;
    Value default_value;  // listed in the usage unless it is the type's zero value
    Value value;
  };

  Value& Define(std::string name, std::string help, Value default_value);
  enum class Step { kParsed, kStop, kHelp, kError };
  // Parses the flag at args[pos] and advances pos past what it consumed; on kError the
  // problem's line has been written to `err`.
  Step ParseOne(const std::vector<std::string>& args, size_t& pos, std::ostream& err);
  void PrintDefaults(std::ostream& out) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // ordered, as the usage lists them
  std::vector<std::string> args_;
};

}  // namespace kelto::flags
