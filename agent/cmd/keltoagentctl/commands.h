#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace kelto::flags {
class FlagSet;
}  // namespace kelto::flags

namespace kelto::keltoagentctl {

// Parses a sub-command's flags; ends the program on a syntax error (2), on -h (0) and when a
// required value is empty (the usage, 1).
void parseRequiredFlags(flags::FlagSet& flag_set, const std::vector<std::string>& args,
                        std::initializer_list<const std::string*> required);

// Each command returns when it succeeded; a failure ends the process with its status.
void pingCmd();
void statusCmd(const std::vector<std::string>& args);
void enrollCmd(const std::vector<std::string>& args);
// Returns when the remote session is over.
void sshCmd(const std::vector<std::string>& args);

}  // namespace kelto::keltoagentctl
