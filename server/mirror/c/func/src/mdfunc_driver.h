// The one way the library reaches the mirror driver. The installed library reads the
// driver's own files; a test build of the library (same file name and soname) links
// another implementation of this interface in its place.
#pragma once

#include <string>

namespace mdfunc::driver {

// The text of the driver's status file `name` ("mirkerninner", ...) and, for messages, the
// path it was read from. MDFUNC_OK, or 0x32002D when the file cannot be opened. May block
// for as long as the driver does: call it from a timed thread.
int read_status(const char* name, std::string& text, std::string& where);

}  // namespace mdfunc::driver
