// Install path: the directory that "/usr/lib/libmoxxml.so.1.0" links into, up to its
// first "/lib"; the default when there is no such link.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cs_text.h"
#include "moxtrace.h"
#include "xml_store.h"

namespace xmlstore {

int get_inspath(char* buf, int size) {
    if (!buf || size <= 0) return 0;
    char target[1024] = {};
    const char* found = MOXXML_DEFAULT_INSTPATH;
    ssize_t n = readlink("/usr/lib/libmoxxml.so.1.0", target, sizeof target - 1);
    if (n < 0) {
        trace4(8, __FILE__, __LINE__, __func__, "readlink failed.(%d)", errno);
    } else if (char* lib = std::strstr(target, "/lib"); lib == nullptr) {
        trace4(2, __FILE__, __LINE__, __func__, "get installpath failed.");
    } else {
        *lib = '\0';
        found = target;
    }
    if (!cs::copy_field(buf, static_cast<size_t>(size), found))
        trace4(2, __FILE__, __LINE__, __func__, "installpath too long for the buffer, cut.");
    return 0;
}

}  // namespace xmlstore
