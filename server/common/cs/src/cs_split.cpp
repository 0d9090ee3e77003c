#include "cs_split.h"

#include <cstdint>
#include <string>

#include "cs_conf.h"
#include "moxxml.h"

namespace cs {

bool split_unguarded() {
    int32_t use = 0;
    int size = sizeof use;
    if (xmllib_get_value("/root/cluster/forcestop/use", MOXXML_VALUE_INT, &use, &size) ==
            MOX_XMLERR_SUCCESS &&
        use == 1)
        return false;
    // A type listed without a resource of it resolves nothing.
    for (const std::string& type : names_of("/root/networkpartition/types"))
        if (!type.empty() && !names_of(("/root/networkpartition/" + type).c_str()).empty())
            return false;
    return true;
}

}  // namespace cs
