/*
 * Checks ReadCAFile on files written into a temporary directory. Text around a valid certificate
 * must come back unchanged, and each failure must yield an exact message.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "agent/httpc/httpc.h"
#include "agent/httpc/testkit/test_pki.h"
#include "tests/support/temp_dir.h"

namespace kelto::httpc {
namespace {

class ReadCAFileTest : public ::testing::Test {
 protected:
  static Result<std::string> Read(const std::string& path) {
    return ReadCAFile(path,
                      {.read_failed = "read CONTROLLER_CA_FILE", .name = "CONTROLLER_CA_FILE"});
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // Binary mode keeps the bytes exactly as given, so the returned text can be compared whole.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  test::TempDir temp_;
  std::string dir_ = temp_.path().string();
};

TEST_F(ReadCAFileTest, ReturnsTheTextWhenACertificateParses) {
  std::string text = "bundle of\n" + testkit::MakeTestPki().ca_cert_pem + "trailing words\n";
  auto read = Read(Write("ca.pem", text));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, text);
}

TEST_F(ReadCAFileTest, Errors) {
  testkit::TestPki pki = testkit::MakeTestPki();
  std::string broken = pki.ca_cert_pem;
  // Overwrites four base64 characters inside the body, so the PEM framing survives but the
  // certificate no longer parses.
  broken.replace(broken.find('\n') + 10, 4, "AAAA");  // still base64, no longer a certificate
  // A directory fails at read, not at open. An empty file, a lone private key and the damaged
  // certificate each fail the certificate check.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir_ + "/missing.pem",
       "read CONTROLLER_CA_FILE: open " + dir_ + "/missing.pem: no such file or directory"},
      {dir_, "read CONTROLLER_CA_FILE: read " + dir_ + ": is a directory"},
      {Write("empty.pem", ""),
       "CONTROLLER_CA_FILE " + dir_ + "/empty.pem has no valid PEM certificate"},
      {Write("key.pem", pki.server_key_pem),
       "CONTROLLER_CA_FILE " + dir_ + "/key.pem has no valid PEM certificate"},
      {Write("broken.pem", broken),
       "CONTROLLER_CA_FILE " + dir_ + "/broken.pem has no valid PEM certificate"},
  };
  for (const auto& c : cases) {
    auto read = Read(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kelto::httpc
