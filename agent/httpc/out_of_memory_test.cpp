// A failed allocation while the answer's body arrives: libcurl's callback must not be unwound
// through, the caller gets an error, and the transfer's descriptors are released. This binary
// replaces the global allocator so that allocation can fail on demand.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>

#include "agent/httpc/httpc.h"
#include "agent/httpc/testkit/test_server.h"

namespace {

// While non-zero, allocations of more than this many bytes fail on the thread that set it; the
// test server's thread keeps allocating freely.
thread_local std::size_t t_allocation_ceiling = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (t_allocation_ceiling != 0 && size > t_allocation_ceiling) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// GCC takes `new` in a caller for the standard allocator and, once these are inlined there,
// calls free() on its result a mismatch; here both sides are malloc and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kelto::httpc {
namespace {

using testkit::HttpResponse;
using testkit::TestServer;

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// The test server closes its end of a connection on its own thread, a moment after the client
// has; waits for the count to settle at `expected` or gives up after a generous while.
std::size_t OpenDescriptorsSettlingAt(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t n = OpenDescriptors();
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = OpenDescriptors();
  }
  return n;
}

TEST(OutOfMemory, WhileReadingTheBodyIsAnErrorAndReleasesTheTransfer) {
  const std::string big(4 << 20, 'x');
  TestServer server([&](const std::string&) { return HttpResponse(200, big); });
  const std::string url = server.url() + "/answer";
  const Client client(Options{.timeout = std::chrono::seconds(30),
                              .extra_roots_pem = "",
                              .min_tls12 = false,
                              .use_environment_proxy = false,
                              .max_body_bytes = 0});
  const Request request = *NewRequest("GET", url);
  const std::size_t before = OpenDescriptors();

  for (int attempt = 0; attempt < 3; ++attempt) {
    t_allocation_ceiling = 1 << 20;
    Result<Response> response = client.Do(request);
    t_allocation_ceiling = 0;

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "GET \"" + url + "\": out of memory");
  }
  EXPECT_EQ(OpenDescriptorsSettlingAt(before), before);
  auto after = client.Do(request);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->body, big);
}

}  // namespace
}  // namespace kelto::httpc
