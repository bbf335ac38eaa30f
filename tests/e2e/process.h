#pragma once

// The child-process helpers of tests/support, under the names the end-to-end tests use.

#include <filesystem>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelto::e2e {

using namespace std::chrono_literals;
using test::Env;
using test::FileMode;
using test::Process;
using test::RaiseOwnOpenFileLimit;
using test::ReadFile;
using test::RunProgram;
using test::RunResult;
using test::TempDir;
using test::WaitForFileText;

// The directory that holds the programs under test.
std::filesystem::path BinDir();

}  // namespace kelto::e2e
