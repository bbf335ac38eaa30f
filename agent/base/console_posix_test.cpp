/*
 * Tests RawConsole against a pseudo-terminal. Each test puts the pty's slave side in place of
 * standard input, enters raw mode, and reads the slave's termios to see the mode change and then
 * come back. A /dev/null input checks the failure for a standard input that is no terminal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "agent/base/console.h"

namespace kelto {
namespace {

// Puts `fd` in place of standard input for one test, and the real one back afterwards.
class StdinSwap {
 public:
  // dup keeps the real standard input open, so the destructor can put it back after dup2 has
  // replaced descriptor 0.
  explicit StdinSwap(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StdinSwap() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

class RawConsoleTest : public ::testing::Test {
 protected:
  // Passing no termios leaves the system default, which the first test asserts is canonical.
  void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  termios Mode() const {
    termios mode{};
    EXPECT_EQ(::tcgetattr(slave_, &mode), 0);
    return mode;
  }

  int master_ = -1;
  int slave_ = -1;
};

TEST_F(RawConsoleTest, RawWhileItLivesThenTheSavedModeAgain) {
  StdinSwap swap(slave_);
  const termios before = Mode();
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    auto raw = RawConsole::Enter();
    ASSERT_TRUE(raw) << raw.error().message();
    const termios during = Mode();
    EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
    // cfmakeraw also clears ICRNL, so a typed carriage return is not turned into a newline.
    EXPECT_FALSE(during.c_iflag & ICRNL);

    RawConsole moved = std::move(*raw);  // the moved-from object must not restore
    EXPECT_FALSE(Mode().c_lflag & ICANON);
  }
  const termios after = Mode();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST_F(RawConsoleTest, ExplicitRestoreComesFirstAndOnlyOnce) {
  StdinSwap swap(slave_);
  const termios before = Mode();
  termios changed = before;
  changed.c_lflag &= ~ECHO;
  {
    auto raw = RawConsole::Enter();
    ASSERT_TRUE(raw) << raw.error().message();
    ASSERT_TRUE(raw->Restore());
    EXPECT_EQ(Mode().c_lflag, before.c_lflag);

    // A mode set after the restore is overwritten neither by a second restore nor by the
    // destructor.
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &changed), 0);
    // Succeeds and does nothing: the first Restore already released the saved mode.
    EXPECT_TRUE(raw->Restore());
  }
  EXPECT_EQ(Mode().c_lflag, changed.c_lflag);
}

TEST(RawConsole, StandardInputThatIsNoTerminalIsAnError) {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  {
    StdinSwap swap(null);
    auto raw = RawConsole::Enter();
    ASSERT_FALSE(raw);
    // tcgetattr on /dev/null fails with ENOTTY, whose text follows the prefix.
    EXPECT_EQ(raw.error().message(), "console: read terminal mode: inappropriate ioctl for device");
  }
  ::close(null);
}

}  // namespace
}  // namespace kelto
