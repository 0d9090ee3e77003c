// Reading the entries of an enumeration of the configuration library in a process where
// another thread may reload the configuration. Header-only, so that the libraries below the
// shared base (the log library) read lists the same way as the daemons.
#pragma once

#include <vector>

#include "moxxml.h"

namespace cs {

// The second call of an enumeration: reads the entries a path names into `buf`, `*size`
// holding the size the first call told. A reload by another thread (an upload while the
// cluster runs) may grow the list between the two calls; the read is then made again with
// the size the library tells anew. A list that shrank is read whole as well, so the
// entries are `*size` bytes, never the size first told. The library's code;
// std::bad_alloc when the buffer cannot be had.
inline int read_enumeration(const char* path, std::vector<char>* buf, int* size) {
    int ret = MOX_XMLERR_NOTENOUGH_SIZE;
    for (int tries = 0; ret == MOX_XMLERR_NOTENOUGH_SIZE && tries < 5; ++tries) {
        buf->resize(static_cast<size_t>(*size > 0 ? *size : 0));
        ret = xmllib_enum_value(path, buf->data(), size);
    }
    return ret;
}

}  // namespace cs
