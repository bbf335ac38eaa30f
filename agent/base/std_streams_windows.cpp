#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

#include "agent/base/std_streams.h"

namespace kelto {

// _setmode's result is ignored, so a failure on one stream leaves the others switched.
void UseBinaryStandardStreams() {
  for (FILE* stream : {stdin, stdout, stderr}) (void)::_setmode(::_fileno(stream), _O_BINARY);
}

}  // namespace kelto
