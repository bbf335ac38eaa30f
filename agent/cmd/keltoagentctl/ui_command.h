#pragma once

// "keltoagentctl ui": the browser terminal, where this build has it.

#include <string>
#include <vector>

namespace kelto::keltoagentctl {

// Runs the browser terminal with the arguments after "ui" and ends the program with its status.
[[noreturn]] void uiCmd(const std::vector<std::string>& args);

}  // namespace kelto::keltoagentctl
