// Configuration reads both heartbeat daemons make for their lists and their logs.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "hb_list.h"
#include "moxxml.h"
#include "moxxml_settings.h"

namespace hb {

// The path is cut at 299 characters. The call's result decides, not the preset: a failed read
// gives -1 whatever it left in id.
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
    // Clearing before the read keeps a previous server's text out of buf when the read fails. A
    // negative size would become a huge length in the cast.
    std::memset(buf, 0, static_cast<size_t>(size));
    return xmllib_get_value(path, MOXXML_VALUE_STRING, buf, &size);
}

LogSettings log_settings(const char* type) {
    // clang-format off
    static constexpr moxxml::Setting<LogSettings> kLog[] = {
        {"/log/level", moxxml::Type::integer, 4, INT_MIN, INT_MAX, false,
         moxxml::at<&LogSettings::level>},
        {"/log/size", moxxml::Type::integer, 1000000, INT_MIN, INT_MAX, false,
         moxxml::at<&LogSettings::size>},
    };
    // clang-format on
    LogSettings s;
    // Swallows each failure, since the log that would report it is not open yet.
    const auto unsaid = [](const moxxml::Failure&) {};
    moxxml::read(kLog, s, unsaid, std::string("/root/") + type);
    return s;
}

}  // namespace hb
