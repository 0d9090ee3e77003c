// The event as the event daemon hands it over: "--event" and six options, each but
// "--event" followed by its value. A value is taken whatever it looks like, so a message
// beginning with "-" stays a message.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "trap.h"

namespace {

int32_t decimal(const char* text) {
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    if (errno != 0 || value < INT32_MIN || value > INT32_MAX) return 0;
    return static_cast<int32_t>(value);
}

EVTRAP_EVENT_SEVERITY severity_of(const char* text) {
    switch (decimal(text)) {
        case 1:
            return EVTRAP_EVENT_SEVERITY_ERROR;
        case 2:
            return EVTRAP_EVENT_SEVERITY_WARNING;
        case 4:
            return EVTRAP_EVENT_SEVERITY_INFORMATION;
        default:
            return EVTRAP_EVENT_SEVERITY_UNKNOWN;
    }
}

std::string cut(const char* text, size_t size) {
    return std::string(text, strnlen(text, size - 1));
}

}  // namespace

int trap_get_args(int argc, char** argv, arginfo_t& args) {
    args = arginfo_t{};
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--event") == 0) continue;
        const bool known = std::strcmp(arg, "-t") == 0 || std::strcmp(arg, "-s") == 0 ||
                           std::strcmp(arg, "-i") == 0 || std::strcmp(arg, "-l") == 0 ||
                           std::strcmp(arg, "-d") == 0 || std::strcmp(arg, "-m") == 0;
        if (i == argc - 1) {
            TRAP_LOG("get_args", 2, "last arg%d:%s", i, arg);
            break;
        }
        if (!known) {
            TRAP_LOG("get_args", 2, "unknown arg%d:%s", i, arg);
            continue;
        }
        const char* value = argv[++i];
        switch (arg[1]) {
            case 't':
                args.modtype = cut(value, kModtypeSize);
                break;
            case 's':
                args.srchost = cut(value, kHostSize);
                break;
            case 'i':
                args.evtid = decimal(value);
                break;
            case 'l':
                args.level = severity_of(value);
                break;
            case 'd':
                args.timestamp = cut(value, kTimestampSize);
                break;
            default:
                if (args.has_message) {
                    TRAP_LOG("get_args", 2, "duplicate message option, ignore.(arg%d:%s)", i,
                             value);
                } else {
                    args.message = value;
                    args.has_message = true;
                }
        }
    }
    TRAP_LOG("get_args", 4, "type=%s,host=%s,id=%d,lv=%d,tms=%s,msg=%s", args.modtype.c_str(),
             args.srchost.c_str(), args.evtid, static_cast<int>(args.level), args.timestamp.c_str(),
             args.has_message ? args.message.c_str() : "(null)");
    if (args.modtype.empty() || args.srchost.empty() || args.timestamp.empty() || args.evtid == 0 ||
        args.level == EVTRAP_EVENT_SEVERITY_UNKNOWN || !args.has_message) {
        TRAP_LOG("get_args", 1, "missing some args");
        return -1;
    }
    return 0;
}
