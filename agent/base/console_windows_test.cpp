#include <gtest/gtest.h>

#include "agent/base/console.h"
#include "agent/base/console_modes.h"
#include "agent/base/win32.h"
#include "tests/support/open_console_windows.h"

namespace kelto {
namespace {

// Puts `handle` in place of standard input for one test, and the real one back afterwards.
class StdinSwap {
 public:
  explicit StdinSwap(HANDLE handle) : saved_(::GetStdHandle(STD_INPUT_HANDLE)) {
    ::SetStdHandle(STD_INPUT_HANDLE, handle);
  }
  ~StdinSwap() { ::SetStdHandle(STD_INPUT_HANDLE, saved_); }

 private:
  HANDLE saved_;
};

class RawConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_.reset(test::OpenConsole(L"CONIN$"));
    DWORD mode = 0;
    if (!input_ || !::GetConsoleMode(input_.get(), &mode)) {
      GTEST_SKIP()
          << "no console input handle (CONIN$): wine gives one only when run from a terminal";
    }
    // A known cooked mode to start from, put back afterwards.
    saved_mode_ = mode;
    ASSERT_TRUE(::SetConsoleMode(input_.get(), kCooked));
  }
  void TearDown() override {
    if (input_) ::SetConsoleMode(input_.get(), saved_mode_);
  }
  DWORD Mode() const {
    DWORD mode = 0;
    EXPECT_TRUE(::GetConsoleMode(input_.get(), &mode));
    return mode;
  }

  static constexpr DWORD kCooked = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  win32::UniqueHandle input_;
  DWORD saved_mode_ = 0;
};

TEST_F(RawConsoleTest, RawWhileItLivesThenTheSavedModeAgain) {
  StdinSwap swap(input_.get());
  {
    auto raw = RawConsole::Enter();
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(Mode(), console_modes::RawInputMode(kCooked));

    RawConsole moved = std::move(*raw);  // the moved-from object must not restore
    EXPECT_EQ(Mode(), console_modes::RawInputMode(kCooked));
  }
  EXPECT_EQ(Mode(), kCooked);
}

TEST_F(RawConsoleTest, ExplicitRestoreComesFirstAndOnlyOnce) {
  StdinSwap swap(input_.get());
  const DWORD changed = ENABLE_PROCESSED_INPUT;
  {
    auto raw = RawConsole::Enter();
    ASSERT_TRUE(raw) << raw.error().message();
    ASSERT_TRUE(raw->Restore());
    EXPECT_EQ(Mode(), kCooked);

    // A mode set after the restore is overwritten neither by a second restore nor by the
    // destructor.
    ASSERT_TRUE(::SetConsoleMode(input_.get(), changed));
    EXPECT_TRUE(raw->Restore());
  }
  EXPECT_EQ(Mode(), changed);
}

TEST(RawConsoleNoConsoleTest, InputFromAPipeIsRefused) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  const win32::UniqueHandle reader(read_end);
  const win32::UniqueHandle writer(write_end);
  StdinSwap swap(reader.get());
  auto raw = RawConsole::Enter();
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message().rfind("console: read console mode: ", 0), 0u)
      << raw.error().message();
}

}  // namespace
}  // namespace kelto
