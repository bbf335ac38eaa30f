/*
 * Builds and checks the byte pattern each benchmark stream carries, and splits a transfer's bytes
 * among its streams. FillPattern and CheckPattern walk a span in 8-byte words starting at word
 * offset / 8, each word being PatternWord(index, seed) stored little-endian, and handle a final
 * partial word by truncating it.
 */
#include "bench/transfer.h"

#include <bit>
#include <cstring>

namespace kelto::bench {
namespace {

std::uint64_t PatternWord(std::uint64_t index, std::uint64_t seed) { return index + (seed << 40); }

// The pattern's 8 bytes at word `index`.
void StoreWord(std::uint8_t* out, std::size_t size, std::uint64_t index, std::uint64_t seed) {
  std::uint64_t word = PatternWord(index, seed);
  // Swapping on big-endian hosts keeps the in-memory byte order little-endian everywhere.
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  std::memcpy(out, &word, size);
}

}  // namespace

// Client stream ids run 1, 3, 5, ..., so id 5 maps to index 2.
std::uint64_t StreamIndex(std::uint32_t stream_id) { return (stream_id - 1) / 2; }

std::uint64_t Share(const Transfer& transfer, std::uint64_t index) {
  const auto streams = static_cast<std::uint64_t>(transfer.streams);
  // For example, 10 bytes over 3 streams gives 3 each, and index 0 gets 4.
  return transfer.bytes / streams + (index < transfer.bytes % streams ? 1 : 0);
}

void FillPattern(std::span<std::uint8_t> data, std::uint64_t offset, std::uint64_t seed) {
  std::uint64_t index = offset / 8;
  std::size_t at = 0;
  for (; at + 8 <= data.size(); at += 8) StoreWord(data.data() + at, 8, index++, seed);
  // Writes the 0 to 7 leftover bytes, and copies nothing when size is a multiple of 8.
  StoreWord(data.data() + at, data.size() - at, index, seed);
}

bool CheckPattern(std::span<const std::uint8_t> data, std::uint64_t offset, std::uint64_t seed) {
  std::uint64_t index = offset / 8;
  std::size_t at = 0;
  // Whole words compared as integers: a call per word would cost more than the transfer.
  for (; at + 8 <= data.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, data.data() + at, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    if (word != PatternWord(index++, seed)) return false;
  }
  std::uint8_t tail[8];
  // Builds the expected bytes for the partial tail word, so that only that many bytes are
  // compared.
  StoreWord(tail, data.size() - at, index, seed);
  return std::memcmp(data.data() + at, tail, data.size() - at) == 0;
}

}  // namespace kelto::bench
