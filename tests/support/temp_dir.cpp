#include "tests/support/temp_dir.h"

#include <random>
#include <stdexcept>
#include <string>

namespace kelto::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / ("kelto-test-" + std::to_string(random()));
    // create_directory is false when the name is taken: try another.
    if (fs::create_directory(candidate)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace);
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no free temporary directory name");
}

TempDir::~TempDir() {
  // Tests may have taken the owner's bits away; give them back so everything can go.
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

}  // namespace kelto::test
