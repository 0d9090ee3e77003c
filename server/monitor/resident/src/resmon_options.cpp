// The command line and the common settings. Settings are read once at start; a key that
// cannot be read takes its default, so reading never fails.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "cs_text.h"
#include "moxxml.h"
#include "resmon_state.h"

namespace resmon {

int get_option(int argc, char** argv) {
    State& s = state();
    if (argv == nullptr) {
        RESLOG(1, "invalid arguments.");
        return 1;
    }
    for (int i = 0; i < argc; ++i) RESLOG(8, "arg[%d] : %s", i, argv[i]);
    if (argc <= 1) {
        RESLOG(1, "invalid number of arguments. (argc=%d)", argc);
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcasecmp(arg, "--monitor") == 0) {
            s.monitor_option = true;
            RESLOG(4, "option : --monitor");
        } else if (strcasecmp(arg, "-n") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                RESLOG(1, "invalid option. must be specified monname.");
                return 64;
            }
            const char* name = argv[++i];
            if (!cs::copy_field(s.name, std::string_view(name))) {
                RESLOG(1, "invalid option. specified monname is too long.");
                return 64;
            }
            RESLOG(4, "option : -n %s", s.name);
        } else if (!s.m->take_option(arg)) {
            RESLOG(1, "invalid option.");
            return 64;
        }
    }
    if (s.m->monitor_option_required()) {
        if (!s.monitor_option) {
            RESLOG(1, "invalid option. must be specified --monitor.");
            return 64;
        }
        if (s.name[0] == '\0') {
            RESLOG(1, "invalid option. must be specified -n monname.");
            return 64;
        }
    }
    return 0;
}

namespace {

int read_int(const char* key, int fallback) {
    int32_t value = 0;
    int size = sizeof value;
    const int rc = xmllib_get_value(key, MOXXML_VALUE_INT, &value, &size);
    if (rc != 0) {
        RESLOG(2, "xmllib_get_value(%s) failed. default to %d. (ret=%#x size=%d)", key, fallback,
               static_cast<unsigned>(rc), size);
        return fallback;
    }
    return value;
}

}  // namespace

void get_config() {
    State& s = state();
    Config& c = s.config;
    const char* type = s.m->type();
    char key[256];
    c.delayrate = read_int("/root/cluster/delaywarn/monitor", 1);
    std::snprintf(key, sizeof key, "/root/%s/log/level", type);
    c.loglevel = read_int(key, 4);
    std::snprintf(key, sizeof key, "/root/%s/log/size", type);
    c.logsize = read_int(key, 1000000);
    std::snprintf(key, sizeof key, "/root/monitor/%s@%s/polling/interval", type, s.name);
    c.interval = read_int(key, 5);
    std::snprintf(key, sizeof key, "/root/monitor/%s@%s/polling/timeout", type, s.name);
    c.timeout = read_int(key, 60);
    std::snprintf(key, sizeof key, "/root/monitor/%s@%s/polling/reconfirmation", type, s.name);
    c.retry = read_int(key, 0);
    c.stacksize = read_int("/root/rm/thread/stacksize", 16384);
    // A smaller stack than a check thread needs is raised; 0 or less keeps the system's own.
    if (c.stacksize > 0 && c.stacksize < 16384) {
        RESLOG(2, "invalid stack size. (val=%d->%d)", c.stacksize, 16384);
        c.stacksize = 16384;
    }
}

}  // namespace resmon
