// The driver of a test build of the library: its status files are read from the directory
// that MDFUNC_STATUS_DIR names, where a test lays out malformed files or a FIFO that
// nobody ever writes (a driver that never answers). Its nodes are the installed driver's
// (driver_node.cpp).
#include <cstdlib>

#include "mdfunc_driver.h"
#include "mdfunc_driver_file.h"

namespace mdfunc::driver {

int read_status(const char* name, std::string& text, std::string& where) {
    const char* dir = std::getenv("MDFUNC_STATUS_DIR");
    where = std::string(dir != nullptr ? dir : "/nonexistent") + "/" + name;
    return read_whole_file(where, text);
}

}  // namespace mdfunc::driver
