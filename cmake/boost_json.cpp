// Boost.JSON's compiled part, for builds that have the headers but no library built for the
// target (the mingw-w64 cross build).
#include <boost/json/src.hpp>
