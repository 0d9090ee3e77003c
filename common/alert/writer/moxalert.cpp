// moxalert: the event daemon's program for the destination "alert". It appends the event
// to this server's alert input file, from which moxaltd numbers, stores and distributes it.
//
//   moxalert --event -t MODULE -s SERVER -i EVENT-ID -l LEVEL -d DATE -m TEXT
//
// The record is always filed under this host's name: a differing -s is logged, not used, so
// that a forged event cannot file alerts under another server's name and ids. It raises no
// event itself (one about a failed alert would start it again).
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cs.h"
#include "cs_text.h"
#include "moxalertlog.h"
#include "moxlog.h"

#define WRITER_LOG(level, ...) \
    log_write(alt_log_handle, (level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

void set(char* dst, size_t size, const std::string& v) {
    if (!cs::copy_field(dst, size, v)) WRITER_LOG(4, "text too long, cut.(%s)", v.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const option longs[] = {{"event", no_argument, nullptr, 'e'}, {nullptr, 0, nullptr, 0}};
    std::string module, server, id, level, date, text;
    bool have_id = false, have_text = false;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "t:s:i:l:d:m:", longs, nullptr)) != -1;) {
        switch (c) {
            case 't':
                module = optarg;
                break;
            case 's':
                server = optarg;
                break;
            case 'i':
                id = optarg;
                have_id = true;
                break;
            case 'l':
                level = optarg;
                break;
            case 'd':
                date = optarg;
                break;
            case 'm':
                text = optarg;
                have_text = true;
                break;
            default:
                break;
        }
    }
    tckconf = 100;
    const int init = alert_log_lib_init(nullptr);
    if (init == -2) {
        alert_log_lib_term();
        return 0;
    }
    if (init != 0) return 1;
    if (!have_id || !have_text) {
        WRITER_LOG(1, "event id or text missing");
        alert_log_lib_term();
        return 1;
    }
    char host[256] = {};
    if (cs_gethostname(host, sizeof host, 1, alt_log_handle) != 0 || host[0] == '\0') {
        WRITER_LOG(1, "host name unknown");
        alert_log_lib_term();
        return 1;
    }
    if (!server.empty() && server != host)
        WRITER_LOG(2, "event of server %s filed as this server %s", server.c_str(), host);
    ALERT_RECORD_INFO rec{};
    set(rec.szModType, sizeof rec.szModType, module);
    set(rec.szEventID, sizeof rec.szEventID, id);
    set(rec.szLevel, sizeof rec.szLevel, level);
    set(rec.szServer, sizeof rec.szServer, host);
    if (date.empty()) {
        get_current_localtime(rec.szServerTime, sizeof rec.szServerTime);
    } else {
        set(rec.szServerTime, sizeof rec.szServerTime, date);
    }
    set(rec.szAlertMessage, sizeof rec.szAlertMessage, text);
    const int rc = alert_log_lib_write(&rec);
    if (rc != 0) WRITER_LOG(1, "alert_log_lib_write failed");
    alert_log_lib_term();
    return rc == 0 ? 0 : 1;
}
