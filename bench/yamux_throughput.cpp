// The yamux throughput benchmark: moves data over loopback TLS through one stream and through
// 16 at once, with our sessions in both roles and, side by side, with two hashicorp/yamux
// sessions (bench/gopeer), and prints both rates and their ratio.
//
//   yamux_throughput [--bytes N] [--plain]
//     N bytes per case, 1 GiB unless given; --plain: over TCP without TLS, which shows what
//     the multiplexers cost apart from TLS

#include <fmt/format.h>

#include <charconv>
#include <iostream>
#include <string>
#include <thread>

#include "agent/base/flags.h"
#include "bench/go_transfer.h"
#include "bench/our_transfer.h"

namespace kelto::bench {
namespace {

// The same on both ends and in both implementations, for a fair comparison; hashicorp's
// default too.
constexpr std::uint32_t kWindow = 256 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kStreamCases[] = {1, 16};

Result<std::uint64_t> ParseBytes(const std::string& text) {
  std::uint64_t bytes = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (ec != std::errc() || end != text.data() + text.size() || bytes == 0) {
    return Fail(fmt::format("invalid --bytes \"{}\": want a positive whole number", text));
  }
  return bytes;
}

int Run(int argc, char** argv) {
  flags::FlagSet flag_set("yamux_throughput");
  std::string* bytes_text =
      flag_set.String("bytes", std::to_string(1ull << 30), "bytes to move in each case");
  bool* plain = flag_set.Bool("plain", false, "plain TCP instead of TLS");
  switch (flag_set.Parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr)) {
    case flags::FlagSet::Outcome::kOk:
      break;
    case flags::FlagSet::Outcome::kHelp:
      return 0;
    case flags::FlagSet::Outcome::kError:
      return 2;
  }
  Result<std::uint64_t> bytes = ParseBytes(*bytes_text);
  if (!bytes) {
    std::cerr << bytes.error().message() << "\n";
    return 2;
  }

  fmt::print("yamux throughput over loopback {}\n",
             *plain ? "TCP without TLS" : "TLS (server-only certificate check)");
  fmt::print("cpus: {}, data: {} bytes ({:.1f} MiB) per case, chunk: {} KiB per write and read\n",
             std::thread::hardware_concurrency(), *bytes, static_cast<double>(*bytes) / (1 << 20),
             kChunk / 1024);
  fmt::print("both ends of both: Config defaults except a receive window of {} KiB per stream\n",
             kWindow / 1024);
  fmt::print("ours: client and server session on one thread each; Go: GOMAXPROCS default\n");
  fmt::print("CPU s/GiB: CPU time of all the process's threads (both ends) per GiB moved\n\n");
  fmt::print("{:<12} {:>11} {:>11} {:>8} {:>15} {:>13}  {}\n", "case", "ours MiB/s", "Go MiB/s",
             "ours/Go", "ours CPU s/GiB", "Go CPU s/GiB", "TLS ours / Go");
  for (const int streams : kStreamCases) {
    const Transfer transfer{*bytes, streams, kWindow, kChunk, !*plain};
    Result<Measurement> ours = RunOurTransfer(transfer);
    if (!ours) {
      std::cerr << "ours, " << streams << " streams: " << ours.error().message() << "\n";
      return 1;
    }
    Result<Measurement> go = RunGoTransfer(KELTO_BENCH_GOPEER, transfer);
    if (!go) {
      std::cerr << "Go, " << streams << " streams: " << go.error().message() << "\n";
      return 1;
    }
    const double gib = static_cast<double>(*bytes) / (1 << 30);
    fmt::print("{:<12} {:>11.1f} {:>11.1f} {:>8.2f} {:>15.2f} {:>13.2f}  {} / {}\n",
               fmt::format("{} stream{}", streams, streams == 1 ? "" : "s"), ours->mib_per_s,
               go->mib_per_s, ours->mib_per_s / go->mib_per_s, ours->cpu_seconds / gib,
               go->cpu_seconds / gib, ours->cipher, go->cipher);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace kelto::bench

int main(int argc, char** argv) { return kelto::bench::Run(argc, argv); }
