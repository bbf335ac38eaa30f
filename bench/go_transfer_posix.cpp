/*
 * Runs the Go peer as a shell command through popen and collects all of its standard output. It
 * then parses the one line of labelled figures into a Measurement. A non-zero exit status or a
 * line that does not match gives an error carrying the whole output.
 */
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "bench/go_transfer.h"

namespace kelto::bench {

Result<Measurement> RunGoTransfer(const std::string& program, const Transfer& transfer) {
  // The program path is single-quoted for the shell, and the bool tls field formats as true or
  // false.
  const std::string command =
      fmt::format("'{}' -bytes {} -streams {} -window {} -chunk {} -tls={}", program,
                  transfer.bytes, transfer.streams, transfer.window, transfer.chunk, transfer.tls);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return Fail(Error::FromErrno(errno));
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // pclose gives the shell's wait status, so any non-zero value counts as failure below.
  const int status = pclose(pipe);

  // "mib_per_s R cpu_s C cipher NAME", or "error: ..." with a failing status.
  std::istringstream line(output);
  std::string rate_label, cpu_label, cipher_label;
  Measurement measurement;
  line >> rate_label >> measurement.mib_per_s >> cpu_label >> measurement.cpu_seconds >>
      cipher_label >> measurement.cipher;
  // !line catches a figure that did not parse or a field that is missing.
  if (status != 0 || !line || rate_label != "mib_per_s" || cpu_label != "cpu_s" ||
      cipher_label != "cipher") {
    return Fail(fmt::format("go peer (status {}): {}", status, output));
  }
  return measurement;
}

}  // namespace kelto::bench
