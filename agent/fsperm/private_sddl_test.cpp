#include "agent/fsperm/private_sddl.h"

#include <gtest/gtest.h>

namespace kelto::fsperm {
namespace {

TEST(PrivateSDDLTest, OwnerAndSystemOnlyInheritedByWhatADirectoryHolds) {
  const struct {
    const char* sid;
    bool is_directory;
    const char* want;
  } cases[] = {
      {"S-1-5-21-1004336348-1177238915-682003330-512", true,
       "D:P(A;OICI;FA;;;S-1-5-21-1004336348-1177238915-682003330-512)(A;OICI;FA;;;SY)"},
      {"S-1-5-21-1004336348-1177238915-682003330-512", false,
       "D:P(A;;FA;;;S-1-5-21-1004336348-1177238915-682003330-512)(A;;FA;;;SY)"},
      // The local system account running the daemon itself: two entries for one account, still
      // well-formed.
      {"S-1-5-18", true, "D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;SY)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(privateSDDL(c.sid, c.is_directory), c.want) << c.sid << " " << c.is_directory;
  }
}

}  // namespace
}  // namespace kelto::fsperm
