// Configuration reads both heartbeat daemons make for their lists.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hb_list.h"
#include "moxxml.h"

namespace hb {

int rsc_device_id(const char* type, const char* rsc) {
    char path[300];
    std::snprintf(path, sizeof path, "/root/heartbeat/%s@%s/device", type, rsc);
    int32_t id = -1;
    int size = sizeof id;
    return xmllib_get_value(path, MOXXML_VALUE_INT, &id, &size) == 0 ? id : -1;
}

int server_device_info(const char* server, int devid, char* buf, int size) {
    char path[400];
    std::snprintf(path, sizeof path, "/root/server@%s/device@%d/info", server, devid);
    std::memset(buf, 0, static_cast<size_t>(size));
    return xmllib_get_value(path, MOXXML_VALUE_STRING, buf, &size);
}

}  // namespace hb
