#include "agent/base/args.h"

namespace kelto {

// Arguments are bytes here, UTF-8 by convention: passed on unchanged.
std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace kelto
