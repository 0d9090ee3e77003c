// The driver as installed: its status files under /proc.
#include "mdfunc_driver.h"
#include "mdfunc_driver_file.h"

namespace mdfunc::driver {

int read_status(const char* name, std::string& text, std::string& where) {
    where = std::string("/proc/") + name;
    return read_whole_file(where, text);
}

}  // namespace mdfunc::driver
