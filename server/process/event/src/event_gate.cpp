// The gate every received record passes after its magic and byte order were checked.
//
// The daemon runs as root and acts on what records name: a file path, a policy, a command
// line. So names must be plain (no "/", not "." or ".."), a log directory is taken only
// from root and never with "..", and from anyone else a destination is taken only when it
// is an event destination (every daemon has a policy naming its program), and a command
// line for "altexec" only when it is one of the commands configured for that module and
// event.
#include <strings.h>

#include <cstring>
#include <string_view>

#include "cs_text.h"
#include "event.h"
#include "event_altexec.h"

namespace {

template <size_t N>
void terminate(char (&field)[N]) {
    field[N - 1] = '\0';
}

}  // namespace

bool event_plain_name(const char* name) {
    return cs::plain_file_name(name);
}

bool event_accept(EVENTC_LOG_INFO* rec, const event_sender& sender) {
    terminate(rec->type);
    if (!event_plain_name(rec->type)) return false;
    switch (rec->dest) {
        case EVENTC_REQ_INITIALIZE:
        case EVENTC_REQ_REINITIALIZE:
        case EVENTC_REQ_RELOGLVL:
        case EVENTC_REQ_RELOGSZ: {
            EVENTC_LOG_INIT& init = rec->destinfo.init;
            terminate(init.dirpath);
            terminate(init.header);
            if (init.dirpath[0] == '\0') return true;
            return sender.privileged() && !cs::has_parent_step(init.dirpath);
        }
        case EVENTC_REQ_LOCAL:
            terminate(rec->destinfo.local.msg);
            return true;
        case EVENTC_REQ_SYSLOG:
        case EVENTC_REQ_ALERT: {
            EVENTC_LOG_ALERT& alert = rec->destinfo.alert;
            terminate(alert.cmdtype);
            terminate(alert.srcsv);
            terminate(alert.date);
            terminate(alert.msg);
            if (rec->dest == EVENTC_REQ_SYSLOG) return true;
            if (!event_plain_name(alert.cmdtype)) return false;
            if (sender.privileged()) return true;
            if (strcasecmp(alert.cmdtype, "altexec") != 0)
                return event_destination_listed(alert.cmdtype);
            return event_altexec_configured(rec->type, alert.eventid, alert.msg);
        }
        case EVENTC_REQ_TERMINATE:
            return true;
        default:
            return false;
    }
}
