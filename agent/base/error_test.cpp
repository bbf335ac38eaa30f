/*
 * Tests Error's two separate properties, the message and the identity. Wrapping prefixes the
 * message and keeps the cause's identity. System codes compare by value and read in lower case. A
 * sentinel keeps both its text and its identity after a round trip through its bare code.
 */
#include "agent/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kelto {
namespace {

TEST(Error, WrappingKeepsTheCauseAndItsIdentity) {
  const Error sentinel = Error::Sentinel("session closed");
  // Two levels of wrapping, and Is still reaches the sentinel through both of them.
  const Error wrapped = Error::Wrap("outer", Error::Wrap("inner", sentinel));
  EXPECT_EQ(wrapped.message(), "outer: inner: session closed");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(ErrEOF));
}

TEST(Error, IdentityIsNotTheText) {
  // Same text, different identities; and a plain message identifies nothing.
  EXPECT_FALSE(Error::Sentinel("EOF").Is(ErrEOF));
  // A plain constructed Error carries text but matches no sentinel, even one with the same text.
  EXPECT_FALSE(Error("EOF").Is(ErrEOF));
  EXPECT_FALSE(ErrEOF.Is(Error("EOF")));
  EXPECT_TRUE(Error::Wrap("read", ErrEOF).Is(ErrEOF));
  EXPECT_FALSE(ErrUnexpectedEOF.Is(ErrEOF));
}

TEST(Error, SystemCodesAreIdentitiesAndLowerCased) {
  const Error missing = PathError("open", "/x", std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(missing.message(), "open /x: no such file or directory");
  EXPECT_TRUE(missing.Is(Error::FromErrno(ENOENT)));
  EXPECT_FALSE(missing.Is(Error::FromErrno(EACCES)));
}

TEST(Error, ASentinelCarriedAsABareCodeKeepsItsTextAndIdentity) {
  const Error sentinel = Error::Sentinel("stream reset");
  const Error back = Error::FromCode(sentinel.code());
  EXPECT_EQ(back.message(), "stream reset");
  EXPECT_TRUE(back.Is(sentinel));
  EXPECT_EQ(Error::FromCode(ErrEOF.code()).message(), "EOF");
}

}  // namespace
}  // namespace kelto
