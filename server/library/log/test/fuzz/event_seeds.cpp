// Seeds of the event record target: records with the logging library's header, in its byte
// order.
#include <cstdio>
#include <cstring>
#include <string>

#include "log_internal.h"
#include "seed_writer.h"

namespace seeds {

namespace {

Bytes event_bytes(EVENTC_LOG_INFO rec) {
    log_conv_byteorder(&rec, 0);
    Bytes b;
    append(b, rec);
    return b;
}

}  // namespace

void event_seeds() {
    EVENTC_LOG_INFO line{};
    log_fill_header(&line, EVENTC_REQ_LOCAL, "rc");
    line.destinfo.local.loglevel = 4;
    std::strcpy(line.destinfo.local.msg, "line\n");
    put("event_record", "local", event_bytes(line));
    EVENTC_LOG_INFO init{};
    log_fill_header(&init, EVENTC_REQ_INITIALIZE, "rc");
    init.destinfo.init.loglevel = 4;
    init.destinfo.init.logsize = 1000;
    std::strcpy(init.destinfo.init.dirpath, "log/../../x");
    put("event_record", "init_dotdot", event_bytes(init));
    for (const char* cmdtype : {"altexec", "pager", "down", "../../x"}) {
        EVENTC_LOG_INFO alert{};
        log_fill_header(&alert, EVENTC_REQ_ALERT, "rc");
        std::strcpy(alert.destinfo.alert.cmdtype, cmdtype);
        alert.destinfo.alert.eventid = 12;
        alert.destinfo.alert.loglevel = 1;
        std::strcpy(alert.destinfo.alert.msg, "logger 'disk a full' done");
        put("event_record", std::string("alert_") + (cmdtype[0] == '.' ? "climb" : cmdtype),
            event_bytes(alert));
    }
    EVENTC_LOG_INFO term{};
    log_fill_header(&term, EVENTC_REQ_TERMINATE, "..");
    put("event_record", "terminate_dotdot", event_bytes(term));
}

}  // namespace seeds
