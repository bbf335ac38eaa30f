/*
 * Gives the directory that holds the programs under test, fixed at build time by KELTO_BIN_DIR.
 */
#include "tests/e2e/process.h"

namespace kelto::e2e {

std::filesystem::path BinDir() { return KELTO_BIN_DIR; }

}  // namespace kelto::e2e
