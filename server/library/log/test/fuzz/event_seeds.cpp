// Seeds of the event record target: records with the logging library's header, in its byte
// order.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "event_spool.h"
#include "log_internal.h"
#include "seed_writer.h"

namespace seeds {

namespace {

// Takes the record by value: the conversion works in place, and the callers go on using theirs in
// host order.
Bytes event_bytes(EVENTC_LOG_INFO rec) {
    log_conv_byteorder(&rec, 0);
    Bytes b;
    append(b, rec);
    return b;
}

// Builds a whole spool file in memory: one header, then a frame for each record in list order. The
// loss count goes into the header as given, and only the records are converted.
Bytes spool_bytes(uint32_t lost, std::initializer_list<EVENTC_LOG_INFO> records) {
    EVENTC_SPOOL_HEADER header{};
    std::memcpy(header.magic, kSpoolMagic, sizeof header.magic);
    header.version = kSpoolVersion;
    header.lost = lost;
    Bytes b;
    append(b, header);
    // A copy for each round, since the elements of an initializer_list are const and the
    // conversion changes the record.
    for (EVENTC_LOG_INFO rec : records) {
        EVENTC_SPOOL_FRAME frame{kSpoolFrameMagic, EVENTC_LOG_INFO_SIZE, {}};
        log_conv_byteorder(&rec, 0);
        frame.info = rec;
        append(b, frame);
    }
    return b;
}

// A module's registration and a line, as a sender spools them; with a loss count, and cut
// in its last frame.
void spool_seeds(const EVENTC_LOG_INFO& init, const EVENTC_LOG_INFO& line) {
    put("spool_file", "init_line", spool_bytes(0, {init, line}));
    put("spool_file", "init_line_lost", spool_bytes(3, {init, line}));
    Bytes cut = spool_bytes(0, {init, line, line});
    // Shorter than one frame, so the first two frames stay whole and only the third ends early.
    cut.resize(cut.size() - 100);
    put("spool_file", "cut_frame", cut);
}

}  // namespace

void event_seeds() {
    EVENTC_LOG_INFO line{};
    log_fill_header(&line, EVENTC_REQ_LOCAL, "rc");
    line.destinfo.local.loglevel = 4;
    std::strcpy(line.destinfo.local.msg, "line\n");
    put("event_record", "local", event_bytes(line));
    // Filled in host order like the line above, because both are handed to spool_seeds() at the
    // end and converted there again.
    EVENTC_LOG_INFO init{};
    log_fill_header(&init, EVENTC_REQ_INITIALIZE, "rc");
    init.destinfo.init.loglevel = 4;
    init.destinfo.init.logsize = 1000;
    std::strcpy(init.destinfo.init.dirpath, "log/../../x");
    put("event_record", "init_dotdot", event_bytes(init));
    // The last value is a path instead of a command name.
    for (const char* cmdtype : {"altexec", "pager", "down", "../../x"}) {
        EVENTC_LOG_INFO alert{};
        log_fill_header(&alert, EVENTC_REQ_ALERT, "rc");
        std::strcpy(alert.destinfo.alert.cmdtype, cmdtype);
        alert.destinfo.alert.eventid = 12;
        alert.destinfo.alert.loglevel = 1;
        std::strcpy(alert.destinfo.alert.msg, "logger 'disk a full' done");
        // The path would bring slashes into the seed's name, so it is stored as "alert_climb".
        put("event_record", std::string("alert_") + (cmdtype[0] == '.' ? "climb" : cmdtype),
            event_bytes(alert));
    }
    EVENTC_LOG_INFO term{};
    // Here the module type itself is "..", whereas the earlier seed has the dots in its directory
    // path.
    log_fill_header(&term, EVENTC_REQ_TERMINATE, "..");
    put("event_record", "terminate_dotdot", event_bytes(term));
    spool_seeds(init, line);
}

}  // namespace seeds
