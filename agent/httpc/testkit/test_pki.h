#pragma once

#include <string>

namespace kelto::httpc::testkit {

// A throw-away CA with a server certificate and a client certificate it signed, all PEM.
struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
};

// Made fresh with OpenSSL on each call; aborts the test program if OpenSSL fails.
// `server_names` is the server certificate's subjectAltName in OpenSSL's notation.
TestPki MakeTestPki(const char* server_names = "IP:127.0.0.1");

}  // namespace kelto::httpc::testkit
