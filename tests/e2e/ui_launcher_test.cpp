// The browser terminal's launcher, run as users run it: keltoagentui and keltoagentctl ui.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/process.h"

namespace kelto::e2e {
namespace {

// Every refusal must end standard error with exactly this text, and the help output must not
// contain it.
constexpr char kPrompt[] = "\nPress Enter to close this window...";
// Starts with the colon so one tail fits both names the launcher runs under, keltoagentui and
// keltoagentctl ui.
const std::string kUrlRequired =
    ": the Controller URL is required: set CONTROLLER_URL, pass -controller https://host:8443, or "
    "put it in a file named kelto-controller.url next to this program\n";

std::string Ui() { return (BinDir() / "keltoagentui").string(); }

// Each case runs with only its arguments and no environment; err need only appear somewhere in
// standard error, and the cases expect status 2 for bad command lines and 1 for unusable files.
TEST(UiLauncher, RefusalsNameTheirCauseAndKeepTheWindowOpen) {
  TempDir dir;
  std::ofstream(dir.path() / "empty.pem") << "no certificate here\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  // Satisfies the URL requirement so the later checks on -addr and the files are reached.
  const std::string controller = "-controller=https://127.0.0.1:9";
  // LOCALHOST is refused though localhost is allowed, so the host match is expected to be
  // case-sensitive; the token-file case gives only a prefix because the rest is the system's error
  // text.
  const Case cases[] = {
      {{}, "keltoagentui" + kUrlRequired, 2},
      {{controller, "-addr", "0.0.0.0:0"},
       "keltoagentui: -addr must be a loopback address (127.0.0.1, ::1 or localhost); refusing "
       "\"0.0.0.0\"\n",
       2},
      {{controller, "-addr", "192.168.1.5:8080"}, "refusing \"192.168.1.5\"\n", 2},
      {{controller, "-addr", "example.com:0"}, "refusing \"example.com\"\n", 2},
      {{controller, "-addr", "LOCALHOST:0"}, "refusing \"LOCALHOST\"\n", 2},
      {{controller, "-addr", "127.0.0.1"},
       "keltoagentui: bad -addr: address 127.0.0.1: missing port in address\n",
       2},
      {{"-bogus"}, "flag provided but not defined: -bogus\nUsage of keltoagentui:\n", 2},
      {{controller, "-ca-file", (dir.path() / "empty.pem").string()},
       "keltoagentui: CONTROLLER_CA_FILE " + (dir.path() / "empty.pem").string() +
           " has no valid PEM certificate\n",
       1},
      {{controller, "-token-file", (dir.path() / "missing").string()},
       "keltoagentui: read -token-file: ",
       1},
  };
  for (const Case& c : cases) {
    // RunProgram gets an empty Env, so a CONTROLLER_URL in the test's own environment cannot reach
    // the launcher.
    std::vector<std::string> argv{Ui()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult result = RunProgram(argv, {});
    EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.args);
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    // Standard input is closed, so the prompt ends at once.
    EXPECT_TRUE(result.err.ends_with(kPrompt)) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// -h exits 0 with usage on standard error and, unlike the refusals, no Enter prompt.
TEST(UiLauncher, HelpListsTheFlagsWithoutThePrompt) {
  const RunResult result = RunProgram({Ui(), "-h"}, {});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(
      result.err.starts_with("Usage of keltoagentui:\n  -addr string\n"
                             "    \tloopback address to listen on (default "
                             "\"127.0.0.1:0\")\n"))
      << result.err;
  EXPECT_NE(result.err.find("  -idle-timeout duration\n    \tdisconnect a terminal after this "
                            "long without input (default 15m0s)\n"),
            std::string::npos);
  EXPECT_EQ(result.err.find("Press Enter"), std::string::npos);
}

// The whole standard error must equal the message, so this form shows no Enter prompt.
TEST(UiLauncher, TheControlToolRunsTheSameCommandLineUnderItsName) {
  const RunResult result = RunProgram({(BinDir() / "keltoagentctl").string(), "ui"}, {});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "keltoagentctl ui" + kUrlRequired);
}

// -server-idle 1s makes the launcher stop by itself after a second with no browser, so Wait gets 0
// without a signal; the banner still says 15m0s though -idle-timeout 0 is passed.
TEST(UiLauncher, PrintsTheLinkAndStopsOnItsOwnWhenIdle) {
  AgentHome home;
  Env env = home.ClientEnv();
  env["CONTROLLER_URL"] = "https://127.0.0.1:9";
  Process ui({Ui(), "-no-browser", "-idle-timeout", "0", "-server-idle", "1s"}, env);
  ASSERT_EQ(ui.Wait(60s), 0) << ui.Stderr();
  // The port may be any number because the default address ends in :0; the part after # must be
  // exactly 43 letters, digits, underscores or hyphens.
  const std::regex expected(
      "Kelto Terminal is running \\(Agent IPC: " + home.socket().string() +
      ", Controller: https://127\\.0\\.0\\.1:9\\)\\.\n"
      "Open this private link in your browser:\n\n"
      "    http://127\\.0\\.0\\.1:[0-9]+/#[A-Za-z0-9_-]{43}\n\n"
      "Terminals disconnect after 15m0s without input\\. Press Ctrl\\+C to stop\\.\n");
  EXPECT_TRUE(std::regex_match(ui.Stdout(), expected)) << ui.Stdout();
  EXPECT_EQ(ui.Stderr(), "keltoagentui: no activity for 1s -- stopping\n");
}

// With no environment the URL can only come from the file beside the copy; its leading spaces and
// CRLF must be trimmed for the Controller text checked below to match.
TEST(UiLauncher, ReadsTheControllerUrlBesideTheProgramAndStopsOnCtrlC) {
  TempDir dir;
  std::filesystem::copy_file(Ui(), dir.path() / "keltoagentui");
  std::ofstream(dir.path() / "kelto-controller.url") << "  https://127.0.0.1:9\r\n";
  Process ui({(dir.path() / "keltoagentui").string(), "-no-browser"}, {});
  ASSERT_TRUE(ui.WaitForStdout("Press Ctrl+C to stop.", 60s)) << ui.Stderr();
  EXPECT_NE(ui.Stdout().find("Controller: https://127.0.0.1:9)."), std::string::npos);
  ui.Signal(SIGINT);
  EXPECT_EQ(ui.Wait(60s), 0);
  EXPECT_EQ(ui.Stderr(), "");
}

// KELTO_TOKEN holds a token the Controller answers with 401; the launcher still serves and only
// reports it, while an empty -token-file overrides it.
TEST(UiLauncher, AGivenTokenIsCheckedWithTheControllerBeforeServing) {
  Devstack devstack;
  TempDir dir;
  std::ofstream(dir.path() / "empty-token");
  const Env env{{"CONTROLLER_URL", devstack.url()},
                {"CONTROLLER_CA_FILE", devstack.ca_file().string()},
                {"KELTO_TOKEN", "not-the-token"}};
  const std::string refused =
      "keltoagentui: the provided token was not accepted (controller said 401";
  struct Case {
    std::vector<std::string> args;
    bool refused;
  };
  const Case cases[] = {
      {{}, true},
      {{"-token-file", (dir.path() / "empty-token").string()}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{Ui(), "-no-browser"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process ui(argv, env);
    ASSERT_TRUE(ui.WaitForStdout("Press Ctrl+C to stop.", 60s)) << ui.Stderr();
    EXPECT_EQ(ui.Stderr().find(refused) != std::string::npos, c.refused) << ui.Stderr();
    ui.Signal(SIGINT);
    EXPECT_EQ(ui.Wait(60s), 0);
  }
  // Only the first start asked the Controller: an empty token file means no sign-in at all.
  const std::string requests = devstack.requests();
  // find equals rfind only when whoami appears at most once in the log.
  EXPECT_EQ(requests.find("GET /api/whoami"), requests.rfind("GET /api/whoami")) << requests;
  EXPECT_EQ(requests.find("not-the-token"), std::string::npos);
}

}  // namespace
}  // namespace kelto::e2e
