/*
 * Tests the two Controller calls against a local test server that gives one fixed answer. It
 * checks the request line, headers and JSON body the agent sends, and the error text it makes of
 * each answer. Each Answering call starts a fresh server and a fresh Agent.
 */
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "agent/daemon/agent.h"
#include "agent/httpc/testkit/test_server.h"

namespace kelto::daemon {
namespace {

using httpc::testkit::HttpResponse;
using httpc::testkit::Split;
using httpc::testkit::TestServer;

// An Agent whose Controller answers every request with `answer`.
class SessionApiTest : public ::testing::Test {
 protected:
  // Because both are replaced on each call, requests() in a table of cases holds only the current
  // case's requests.
  void Answering(std::string answer) {
    server_ = std::make_unique<TestServer>([answer](const std::string&) { return answer; });
    agent_ = std::make_unique<Agent>(
        Config{.ControllerURL = server_->url(), .Pool = pool_.get_executor()});
  }
  // Passes one value for both mfa and sourceHealthy, so passing false shows both written as false.
  Result<session::TicketResult> Ticket(bool flags = true) {
    return agent_->requestSshTicket("tok", "dev-1", "alice", "ssh-ed25519 AAAA", flags, flags);
  }
  Status Report(const std::string& ticket_id = "tk-1") {
    return agent_->reportHostKey("tok", ticket_id, "host-key", "ssh-ed25519 BBBB");
  }

  // Fills Config.Pool. The methods under test are called directly on the test thread.
  boost::asio::thread_pool pool_{1};
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(SessionApiTest, TicketRequestCarriesEverySixMembersAndTheToken) {
  Answering(HttpResponse(200, "{}"));
  ASSERT_TRUE(Ticket(false));
  auto request = Split(server_->requests().at(0));
  EXPECT_EQ(request.request_line, "POST /api/sessions/tickets HTTP/1.1");
  EXPECT_EQ(request.body,
            R"({"deviceId":"dev-1","protocol":"SSH","mfa":false,"sourceHealthy":false,)"
            R"("sshPublicKeyOpenssh":"ssh-ed25519 AAAA","targetUsername":"alice"})");
  EXPECT_NE(std::find(request.headers.begin(), request.headers.end(), "Authorization: Bearer tok"),
            request.headers.end());
  EXPECT_NE(
      std::find(request.headers.begin(), request.headers.end(), "Content-Type: application/json"),
      request.headers.end());
}

TEST_F(SessionApiTest, TicketAnswers) {
  // An upper-case SSHHOSTKEYOPENSSH still fills SSHHostKeyOpenssh, and the unknown "extra" member
  // does not stop decoding, as the checks after the loop show.
  const std::string full =
      R"({"token":"t","ticketId":"id","expiresAt":"x","sshCertificateOpenssh":"c",)"
      R"("sshCaPublicKeyOpenssh":"ca","SSHHOSTKEYOPENSSH":"hk","extra":1})";
  struct Case {
    std::string answer;
    std::string error;  // "" when a ticket comes back
  } cases[] = {
      {HttpResponse(201, full), ""},
      {HttpResponse(200, "{}"), ""},
      {HttpResponse(403, R"({"error":"device not allowed"})"),
       "controller rejected ticket request: device not allowed"},
      {HttpResponse(500, "oops"), "controller returned status 500"},
      {HttpResponse(500, R"({"error":""})"), "controller returned status 500"},
      {HttpResponse(502, R"({"message":"x"})"), "controller returned status 502"},
      {HttpResponse(200, "not json"), "decode ticket response: "},
      {HttpResponse(200, "[]"), "decode ticket response: "},
      {HttpResponse(200, R"("text")"), "decode ticket response: "},
  };
  // A body whose "error" is empty, or that has only some other member, gets the plain status-code
  // message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Answering(c.answer);
    auto ticket = Ticket();
    if (c.error.empty()) {
      ASSERT_TRUE(ticket) << ticket.error().message();
    } else {
      ASSERT_FALSE(ticket);
      // Matched by prefix only, because a decode failure appends the decoder's own text after
      // "decode ticket response: ".
      EXPECT_TRUE(ticket.error().message().starts_with(c.error)) << ticket.error().message();
    }
  }
  Answering(HttpResponse(201, full));
  auto ticket = Ticket();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->Token, "t");
  EXPECT_EQ(ticket->TicketID, "id");
  EXPECT_EQ(ticket->SSHCertificateOpenssh, "c");
  EXPECT_EQ(ticket->SSHHostKeyOpenssh, "hk");
}

TEST_F(SessionApiTest, UnreachableControllerNamesTheStep) {
  // Nothing is expected to listen on port 9 of localhost. The ticket error names its step before
  // the transport's "POST ..." text, while the host key report passes that text through bare.
  agent_ = std::make_unique<Agent>(
      Config{.ControllerURL = "http://127.0.0.1:9", .Pool = pool_.get_executor()});
  auto ticket = Ticket();
  ASSERT_FALSE(ticket);
  EXPECT_TRUE(ticket.error().message().starts_with("ticket request failed: POST "))
      << ticket.error().message();
  Status report = Report();
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().message().starts_with("POST ")) << report.error().message();
}

TEST_F(SessionApiTest, HostKeyReportAnswers) {
  // A 201 fails here, although a ticket request accepts it.
  struct Case {
    std::string answer;
    std::string error;
  } cases[] = {
      {HttpResponse(200, "anything"), ""},
      {HttpResponse(201, "{}"), "controller returned status 201"},
      {HttpResponse(403, R"({"error":"no"})"), "controller refused: no"},
      {HttpResponse(500, ""), "controller returned status 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Answering(c.answer);
    Status report = Report();
    EXPECT_EQ(report ? "" : report.error().message(), c.error);
  }
  // Each case had its own server, so this is the last case's request; it shows the key sent as
  // {"openssh":...}.
  auto request = Split(server_->requests().at(0));
  EXPECT_EQ(request.body, R"({"openssh":"ssh-ed25519 BBBB"})");
}

TEST_F(SessionApiTest, TicketIdIsOnePathSegment) {
  Answering(HttpResponse(200, ""));
  // The slash and the space are escaped, so the whole ID stays one path segment.
  ASSERT_TRUE(agent_->reportHostKey("tok", "a/b c", "host-key-mismatch", "k"));
  EXPECT_EQ(Split(server_->requests().at(0)).request_line,
            "POST /api/sessions/a%2Fb%20c/host-key-mismatch HTTP/1.1");
}

}  // namespace
}  // namespace kelto::daemon
