#pragma once

#include <string>

namespace kelto::httpc::testkit {

// A throw-away CA and a server certificate it signed for the IP address 127.0.0.1, all PEM.
struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Made fresh with OpenSSL on each call; aborts the test program if OpenSSL fails.
TestPki MakeTestPki();

}  // namespace kelto::httpc::testkit
