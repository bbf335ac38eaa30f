// Stand-ins for the members that the sign-in API and the terminal bridge implement, so that
// the server core links on its own. Removed when those land.

#include "agent/webui/answers.h"
#include "agent/webui/server.h"

namespace kelto::webui {
namespace {

HttpResponse notImplemented() { return writeErr(http::status::not_implemented, "not implemented"); }

}  // namespace

asio::awaitable<HttpResponse> Server::handleTicket(const ApiRequest&) {
  co_return notImplemented();
}
asio::awaitable<void> Server::handleWS(boost::beast::tcp_stream, HttpRequest) { co_return; }

}  // namespace kelto::webui
