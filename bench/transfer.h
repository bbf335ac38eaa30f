#pragma once

// One benchmark case and its outcome, shared by our transfer and the Go one, with the byte
// pattern both check (gopeer/main.go mirrors it).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kelto::bench {

struct Transfer {
  std::uint64_t bytes = 0;  // in all, split over the streams
  int streams = 1;
  std::uint32_t window = 0;  // each end's receive window per stream
  std::size_t chunk = 0;     // bytes per write and per read
  bool tls = true;           // false: plain TCP, to tell the multiplexer's cost from TLS's
};

struct Measurement {
  double mib_per_s = 0;
  // CPU time of the whole process (both ends) during the transfer: on a machine shared with
  // other work this varies less than the rate.
  double cpu_seconds = 0;
  std::string cipher;  // the TLS cipher suite the two ends agreed on, "none" without TLS
};

// The client's streams numbered 0, 1, 2, ... in the order they were opened: each stream's
// pattern seed and its share of the data.
std::uint64_t StreamIndex(std::uint32_t stream_id);
// What stream `index` carries: an equal share, the first opened taking the remainder.
std::uint64_t Share(const Transfer& transfer, std::uint64_t index);

// Byte i of stream s is byte i % 8 of the little-endian word (i / 8) + (s << 40): a counter, so
// that lost, repeated or mixed-up data shows. `offset` is a multiple of 8.
void FillPattern(std::span<std::uint8_t> data, std::uint64_t offset, std::uint64_t seed);
bool CheckPattern(std::span<const std::uint8_t> data, std::uint64_t offset, std::uint64_t seed);

}  // namespace kelto::bench
