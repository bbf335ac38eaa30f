#include "agent/fsperm/private_sddl.h"

namespace kelto::fsperm {

std::string privateSDDL(std::string_view sid, bool is_directory) {
  // Object-inherit and container-inherit: files and subfolders both.
  const std::string_view flags = is_directory ? "OICI" : "";
  std::string sddl = "D:P(A;";
  sddl += flags;
  sddl += ";FA;;;";
  sddl += sid;
  sddl += ")(A;";
  sddl += flags;
  sddl += ";FA;;;SY)";
  return sddl;
}

}  // namespace kelto::fsperm
