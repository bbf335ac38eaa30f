#pragma once

#include <string>
#include <vector>

namespace kelto::keltoagentctl {

// Each command returns when it succeeded; a failure ends the process with its status.
void pingCmd();
void statusCmd(const std::vector<std::string>& args);
void enrollCmd(const std::vector<std::string>& args);
// Returns when the remote session is over.
void sshCmd(const std::vector<std::string>& args);

}  // namespace kelto::keltoagentctl
