/*
 * Pins the header wire format with table cases that must encode to exact bytes and decode back to
 * an equal Header. It then checks that unknown flag bits survive decoding, and that bad versions
 * and types fail with the matching sentinel. Errors are compared by identity through Is, and two
 * messages are also compared as text, since peers and logs rely on those texts.
 */
#include "yamux/frame.h"

#include <gtest/gtest.h>

#include "yamux/errors.h"

namespace kelto::yamux {
namespace {

struct HeaderCase {
  const char* name;
  Header header;
  HeaderBytes bytes;
};

// Each field at its own offset, big-endian, with values that show any byte swap or shift.
const HeaderCase kHeaderCases[] = {
    {"data with SYN and payload length",
     {FrameType::kData, flags::kSYN, 1, 5},
     {0, 0, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 5}},
    {"window update ACK",
     {FrameType::kWindowUpdate, flags::kACK, 2, 0x00040000},
     {0, 1, 0x00, 0x02, 0, 0, 0, 2, 0x00, 0x04, 0x00, 0x00}},
    {"ping echo value",
     {FrameType::kPing, flags::kACK, 0, 0xDEADBEEF},
     {0, 2, 0x00, 0x02, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}},
    {"go-away protocol error",
     {FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::kProtocolError)},
     {0, 3, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 1}},
    {"all flags, largest id and length",
     {FrameType::kData, flags::kSYN | flags::kACK | flags::kFIN | flags::kRST, 0xFFFFFFFF,
      0xFFFFFFFF},
     {0, 0, 0x00, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"multi-byte id",
     {FrameType::kData, flags::kFIN | flags::kRST, 0x01020304, 0x0A0B0C0D},
     {0, 0, 0x00, 0x0C, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D}},
};

TEST(YamuxFrame, HeadersEncodeAndDecodeByteForByte) {
  for (const HeaderCase& c : kHeaderCases) {
    SCOPED_TRACE(c.name);
    // Both directions are checked per case: encoding must match the fixed bytes, and decoding
    // those bytes must give back the same header.
    EXPECT_EQ(EncodeHeader(c.header), c.bytes);
    Result<Header> decoded = DecodeHeader(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.header);
  }
}

TEST(YamuxFrame, UnknownFlagBitsAreKeptForTheSession) {
  // The flags field carries bits beyond SYN, ACK, FIN and RST; DecodeHeader must keep them as they
  // are rather than reject or strip them.
  const HeaderBytes bytes = {0, 0, 0x80, 0x10, 0, 0, 0, 3, 0, 0, 0, 0};
  Result<Header> decoded = DecodeHeader(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->flags, 0x8010);
}

TEST(YamuxFrame, RejectsOtherVersionsAndTypes) {
  struct Case {
    const char* name;
    HeaderBytes bytes;
    const Error& want;
  };
  const Case cases[] = {
      {"version 1", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, ErrInvalidVersion},
      {"version 255", {0xFF, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, ErrInvalidVersion},
      {"type 4", {0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ErrInvalidMsgType},
      {"type 255", {0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ErrInvalidMsgType},
      // The version is checked first, as a frame of another version means nothing to us.
      {"both bad", {7, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ErrInvalidVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Header> decoded = DecodeHeader(c.bytes);
    // ASSERT ensures error() is only read on a failed result.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error().Is(c.want)) << decoded.error().message();
  }
  // Besides identity, the texts themselves are fixed, as they are the protocol's usual ones.
  EXPECT_EQ(DecodeHeader(cases[0].bytes).error().message(), "invalid protocol version");
  EXPECT_EQ(DecodeHeader(cases[2].bytes).error().message(), "invalid msg type");
}

}  // namespace
}  // namespace kelto::yamux
