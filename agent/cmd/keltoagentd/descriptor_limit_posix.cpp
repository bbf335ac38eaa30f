/*
 * Raises the soft open-file limit to the hard limit, skipping setrlimit when the two are already
 * equal; if either call fails, its errno is returned.
 */
#include <sys/resource.h>

#include <cerrno>

#include "agent/cmd/keltoagentd/descriptor_limit.h"

namespace kelto::keltoagentd {

Status RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail(Error::FromErrno(errno));
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail(Error::FromErrno(errno));
  return {};
}

}  // namespace kelto::keltoagentd
