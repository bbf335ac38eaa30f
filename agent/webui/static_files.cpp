// The page's files: a fixed set of names at the root, nothing else.

#include <array>

#include "agent/webui/answers.h"
#include "agent/webui/assets.h"
#include "agent/webui/request_path.h"
#include "agent/webui/server.h"

namespace kelto::webui {
namespace {

// A name served at the root, with the Content-Type it is sent with.
struct StaticFile {
  std::string_view name;
  std::string_view content_type;
};

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kScript = "text/javascript; charset=utf-8";
constexpr std::string_view kStyle = "text/css; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// The only names served. Each must also be found by FindAsset, or the request gets 404.
constexpr std::array<StaticFile, 8> kStaticFiles{{
    {"index.html", kHTML},
    {"app.js", kScript},
    {"style.css", kStyle},
    {"xterm.js", kScript},
    {"xterm.css", kStyle},
    {"addon-fit.js", kScript},
    {"LICENSE-xterm.txt", kText},
    {"LICENSE-addon-fit.txt", kText},
}};

const StaticFile* findStaticFile(std::string_view name) {
  for (const StaticFile& file : kStaticFiles) {
    // An exact, case-sensitive match, so "APP.JS" or "app.js/" finds nothing.
    if (file.name == name) return &file;
  }
  return nullptr;
}

}  // namespace

HttpResponse Server::handleStatic(const HttpRequest& request) const {
  const std::string_view method = request.method_string();
  // HEAD is let through along with GET; any other method gets 405.
  if (method != "GET" && method != "HEAD") {
    return writeErr(http::status::method_not_allowed, "method not allowed");
  }
  std::string name = RequestPath(request.target()).value_or("");
  // One leading slash is dropped: "/app.js" becomes "app.js", and "/" becomes empty, which serves
  // index.html.
  if (name.starts_with('/')) name.erase(0, 1);
  if (name.empty()) name = "index.html";
  const StaticFile* file = findStaticFile(name);
  const std::optional<std::string_view> content =
      file ? FindAsset(file->name) : std::optional<std::string_view>();
  if (!content) return plainAnswer(http::status::not_found, "404 page not found");
  HttpResponse response{http::status::ok, 11};
  // file is non-null here, since content is only set when file was found.
  response.set(http::field::content_type, file->content_type);
  response.body() = std::string(*content);
  return response;
}

}  // namespace kelto::webui
