// Event destinations: syslog entries and the programs of every other destination.
//
// A destination program is started with the event as its argument vector, never through a
// shell, and is not waited for: SIGCHLD reaps it.
#include <syslog.h>

#include <string>

#include "cs_child.h"
#include "cs_signals.h"
#include "event_config.h"

namespace {
// The child ends with this status when the program cannot be run.
constexpr int exec_failed_status = 2;
}  // namespace

int event_req_syslog(EVENTC_LOG_INFO* rec) {
    const EVENTC_LOG_ALERT& alert = rec->destinfo.alert;
    // The text comes from outside: it is an argument, never the format.
    ::syslog(alert.loglevel & LOG_PRIMASK, "%s", alert.msg);
    return EVENT_SUCCESS;
}

int event_req_alert(EVENTC_LOG_INFO* rec) {
    const EVENTC_LOG_ALERT& alert = rec->destinfo.alert;
    std::string relative;
    if (event_policy_path(alert.cmdtype, relative) != EVENT_SUCCESS) return EVENT_ERROR;

    cs::ChildSpec spec;
    spec.path = g_event.instpath + relative;
    spec.argv = {spec.path, "--event",
                 "-t",      rec->type,
                 "-s",      alert.srcsv,
                 "-i",      std::to_string(alert.eventid),
                 "-l",      std::to_string(alert.loglevel),
                 "-d",      alert.date,
                 "-m",      alert.msg};
    spec.exec_failed_status = exec_failed_status;
    auto child = cs::Child::start(spec);
    if (!child) return EVENT_ERROR;
    child->detach();
    return EVENT_SUCCESS;
}

void event_reap_children() {
    cs::reap_ended_children();
}
