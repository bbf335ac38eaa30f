#include "agent/pki/keypair.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/pki/key_pem.h"
#include "tests/support/temp_dir.h"

namespace kelto::pki {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

mode_t permBits(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

std::string encode(EVP_PKEY* key, int selection, const char* structure,
                   const char* output = "PEM") {
  unsigned char* out = nullptr;
  size_t len = 0;
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, output, structure, nullptr);
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &out, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string pem(reinterpret_cast<char*>(out), len);
  OPENSSL_free(out);
  return pem;
}

std::string pemBlock(const char* label, const std::string& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, label, "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  std::string pem(mem->data, mem->length);
  BIO_free(bio);
  return pem;
}

std::string relabel(std::string pem, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = pem.find(from, at)) != std::string::npos; at += to.size()) {
    pem.replace(at, from.size(), to);
  }
  return pem;
}

// One key for the whole suite (RSA generation is slow), created by EnsureKeypair in a
// data directory whose parents do not exist yet.
class KeypairTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new test::TempDir;
    root_ = new fs::path(temp_->path());
    auto key = EnsureKeypair((*root_ / "a" / "b").string());
    ASSERT_TRUE(key.has_value()) << key.error().message();
    key_ = new Key(std::move(*key));
    key_file_ = new std::string(readFile(*root_ / "a" / "b" / "agent.key"));
  }
  static void TearDownTestSuite() {
    delete key_file_;
    delete key_;
    delete root_;
    delete temp_;
  }

  // A fresh, empty data directory for one test.
  fs::path newDataDir() {
    fs::path dir = *root_ / testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directory(dir);
    return dir;
  }

  static test::TempDir* temp_;
  static fs::path* root_;
  static Key* key_;
  static std::string* key_file_;
};

test::TempDir* KeypairTest::temp_ = nullptr;
fs::path* KeypairTest::root_ = nullptr;
Key* KeypairTest::key_ = nullptr;
std::string* KeypairTest::key_file_ = nullptr;

TEST_F(KeypairTest, CreatesOneOwnerOnlyPkcs1KeyAndReusesIt) {
  const fs::path dir = *root_ / "a" / "b";
  EXPECT_EQ(permBits(*root_ / "a"), 0700u);
  EXPECT_EQ(permBits(dir), 0700u);
  EXPECT_EQ(permBits(dir / "agent.key"), 0600u);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"agent.key"});  // no temporary left behind

  EXPECT_EQ(key_file_->find("-----BEGIN RSA PRIVATE KEY-----\n"), 0u);
  EXPECT_EQ(key_file_->find("-----BEGIN", 1), std::string::npos);
  EXPECT_TRUE(key_file_->ends_with("-----END RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(EVP_PKEY_is_a(key_->get(), "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(key_->get()), 2048);

  auto again = EnsureKeypair(dir.string());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(EVP_PKEY_eq(again->get(), key_->get()), 1);
  EXPECT_EQ(readFile(dir / "agent.key"), *key_file_);
}

TEST_F(KeypairTest, LoadsFirstBlockWhateverItsLabelAndTextBeforeIt) {
  const std::string pkcs1 = *key_file_;
  for (const std::string& file :
       {"notes about this key\n" + pkcs1, relabel(pkcs1, "RSA PRIVATE KEY", "OTHER"),
        pkcs1 + encode(key_->get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo")}) {
    auto key = loadPrivateKeyPem(file);
    ASSERT_TRUE(key.has_value()) << file << key.error().message();
    EXPECT_EQ(EVP_PKEY_eq(key->get(), key_->get()), 1);
  }
}

TEST_F(KeypairTest, RefusesFilesWithoutPkcs1PrivateKey) {
  const std::string pkcs8 = encode(key_->get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
  const std::string public_pkcs1 = encode(key_->get(), EVP_PKEY_PUBLIC_KEY, "type-specific");
  ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
  const std::string pkcs1_der = encode(key_->get(), EVP_PKEY_KEYPAIR, "type-specific", "DER");
  ASSERT_NE(public_pkcs1.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  const std::string kInvalidPem = "pki: invalid PEM in existing key file";
  const std::string kParsePrefix = "pki: parse existing key: ";
  struct Case {
    std::string name, file;
    bool found_block;
  } cases[] = {
      {"empty", "", false},
      {"no block", "just some text\n", false},
      {"bad base64", "-----BEGIN RSA PRIVATE KEY-----\n!!!!\n-----END RSA PRIVATE KEY-----\n",
       false},
      {"pkcs8", pkcs8, true},
      {"pkcs8 relabelled", relabel(pkcs8, "PRIVATE KEY", "RSA PRIVATE KEY"), true},
      {"public key", public_pkcs1, true},
      {"trailing data", pemBlock("RSA PRIVATE KEY", pkcs1_der + '\0'), true},
      {"not der", "-----BEGIN RSA PRIVATE KEY-----\naGVsbG8=\n-----END RSA PRIVATE KEY-----\n",
       true},
  };
  for (const Case& c : cases) {
    auto key = loadPrivateKeyPem(c.file);
    ASSERT_FALSE(key.has_value()) << c.name;
    const std::string& message = key.error().message();
    if (!c.found_block) {
      EXPECT_EQ(message, kInvalidPem) << c.name;
      continue;
    }
    // The cause is OpenSSL's reason: present, and never the key material.
    EXPECT_TRUE(message.starts_with(kParsePrefix)) << c.name << ": " << message;
    EXPECT_GT(message.size(), kParsePrefix.size()) << c.name;
  }
}

TEST_F(KeypairTest, LeavesUnreadableKeyFileUntouched) {
  const fs::path dir = newDataDir();
  const std::string pkcs8 = encode(key_->get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
  writeFile(dir / "agent.key", pkcs8);

  auto key = EnsureKeypair(dir.string());
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().message().starts_with("pki: parse existing key: "))
      << key.error().message();
  EXPECT_EQ(readFile(dir / "agent.key"), pkcs8);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"agent.key"});
}

TEST_F(KeypairTest, DirectoryNamedAgentKeyIsAReadError) {
  const fs::path dir = newDataDir();
  fs::create_directory(dir / "agent.key");

  auto key = EnsureKeypair(dir.string());
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(),
            "pki: read existing key: read " + (dir / "agent.key").string() + ": is a directory");
  EXPECT_TRUE(fs::is_empty(dir / "agent.key"));
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"agent.key"});
}

}  // namespace
}  // namespace kelto::pki
