// The one way the library reaches the mirror driver. The installed library opens the NMP
// nodes, issues the control calls on them and reads the driver's own status files; a test
// build of the library (same file name and soname) links another implementation of this
// interface in its place.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "cs_fd.h"

namespace mdfunc::driver {

// The text of the driver's status file `name` ("mirkerninner", ...) and, for messages, the
// path it was read from. MDFUNC_OK, or 0x32002D when the file cannot be opened. May block
// for as long as the driver does: call it from a timed thread.
int read_status(const char* name, std::string& text, std::string& where);

// An NMP node opened for control calls; closed by its owner.
struct Device {
    cs::UniqueFd fd;
    int minor = -1;  // from the path's name, for a driver that is not reached through the node
};

// Opens `path` read-write: false with errno set when it cannot be opened.
bool open_device(const char* path, Device& device);

// Control call `cmd` with the record at `record` (`size` bytes, in and out): the system
// call's result, -1 with errno set. `fds` are the descriptors whose numbers the record
// carries (the partitions of call 102), for a driver in another process.
int control(const Device& device, unsigned cmd, void* record, size_t size,
            std::span<const int> fds = {});

// Control call `cmd` on a node the caller opened and keeps (call 10's transfers), as
// `control` makes it.
int control_fd(int fd, unsigned cmd, void* record, size_t size);

}  // namespace mdfunc::driver
