#pragma once

// The standard streams as byte streams. Windows' C runtime opens them in text mode, turning
// every "\n" written into "\r\n"; the programs' texts and a terminal's output must go out
// exactly as they are, as on every other platform.

namespace kelto {

// Switches standard input, output and error to binary mode; call first thing in main.
void UseBinaryStandardStreams();

}  // namespace kelto
