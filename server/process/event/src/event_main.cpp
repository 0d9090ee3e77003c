// moxevent start-up, main loop and end (the design is in event.h).
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "cs.h"
#include "cs_daemon.h"
#include "cs_run.h"
#include "event_config.h"
#include "event_modlist.h"
#include "event_recv.h"
#include "event_take.h"
#include "event_transport.h"
#include "shmlog.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t counters_requested = 0;

struct event_counters {
    uint32_t count = 0;  // records received, dropped ones included
    uint32_t loop = 0;   // wraps of count
};

using event_handler = int (*)(EVENTC_LOG_INFO*);
struct EVENT_PROCFUNC_INFO {
    int dest;
    event_handler normal;
    event_handler opcl;
};

constexpr EVENT_PROCFUNC_INFO dispatch_table[] = {
    {EVENTC_REQ_INITIALIZE, event_req_init, event_req_init_opcl},
    {EVENTC_REQ_TERMINATE, event_req_term, event_req_term_opcl},
    {EVENTC_REQ_LOCAL, event_req_local, event_req_local_opcl},
    {EVENTC_REQ_SYSLOG, event_req_syslog, event_req_syslog},
    {EVENTC_REQ_ALERT, event_req_alert, event_req_alert},
    {EVENTC_REQ_REINITIALIZE, event_req_reinit, event_req_reinit},
    {EVENTC_REQ_RELOGLVL, event_req_reloglvl, event_req_reloglvl},
    {EVENTC_REQ_RELOGSZ, event_req_relogsz, event_req_relogsz},
};

void event_sighandler(int sig) {
    switch (sig) {
        case SIGUSR1:
            stop_requested = 1;
            break;
        case SIGUSR2:
            counters_requested = 1;
            break;
        case SIGCHLD:
            event_reap_children();
            break;
        default:
            break;
    }
}

void handle(int sig) {
    struct sigaction action {};
    action.sa_handler = event_sighandler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a waiting queue receive must return so the loop sees the flags.
    action.sa_flags = sig == SIGCHLD ? SA_NOCLDSTOP : 0;
    ::sigaction(sig, &action, nullptr);
}

// 0 none, 3 another instance, 4 the process table could not be read.
int event_previnstance(const std::string& program) {
    auto others = cs::pids_running(program);
    if (!others) return 4;
    return others->empty() ? 0 : 3;
}

void event_writefile(const event_counters& counters) {
    std::string dir = g_event.instpath + "work/event";
    cs_mkdir(dir.c_str(), nullptr);
    std::string path = dir + "/event.cnt";
    FILE* file = std::fopen(path.c_str(), "we");
    if (file == nullptr) return;
    std::fprintf(file, "loop:%u count:%u\n", counters.loop, counters.count);
    std::fclose(file);
}

void dispatch(EVENTC_LOG_INFO* rec) {
    for (const auto& entry : dispatch_table) {
        if (entry.dest == rec->dest) {
            (g_event.opcl ? entry.opcl : entry.normal)(rec);
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The receive loop takes every signal: the handlers only set flags, and the stop signal
    // must interrupt the blocking receive, which a signal thread could not. The starter of
    // destination programs (event_alert) runs with all of them blocked.
    handle(SIGCHLD);
    event_counters counters;

    if (!cs::running_as_root()) {
        std::fprintf(stderr, "%s : permission denied.\n", "event");
        return EVENT_EXIT_NOTROOT;
    }
    event_param_info param;
    for (int i = 1; i < argc; ++i) {
        if (strcasecmp(argv[i], "--OPCL") == 0) param.nfctrl = 1;
        if (strcasecmp(argv[i], "--DEBUG") == 0) param.bdebug = -1;
    }
    g_event.opcl = param.nfctrl == 1;
    const pid_t parent = ::getppid();

    event_transport_config transport;
    if (event_getconfig(g_event, transport) != EVENT_EXIT_OK) {
        std::fprintf(stderr, "event : invalid config.\n");
        return EVENT_EXIT_CONFIG;
    }
    ::umask(static_cast<mode_t>(g_event.policy.umask));
    g_event.flush_when_idle =
        g_event.method == EVENTC_METHOD_UNIX || g_event.method == EVENTC_METHOD_UDP;

    int prev = event_previnstance(g_event.instpath + g_event.policy.path);
    if (prev == 3) {
        std::fprintf(stderr, "%s : already started. (ret=%d)\n", "event", 3);
        return EVENT_EXIT_PREVINSTANCE;
    }
    if (prev != 0) {
        std::fprintf(stderr, "%s : event_previnstance() failed. (ret=%d)\n", "event", 4);
        return EVENT_EXIT_PROCSEARCH;
    }

    handle(SIGUSR1);
    handle(SIGUSR2);

    int fd = -1;
    if (event_createsocket(&fd, transport.conf.port) != EVENT_TP_SUCCESS ||
        event_prepare_receiver(fd, g_event.method) != EVENT_TP_SUCCESS)
        return EVENT_EXIT_TRANSPORT;
    // Closed at the end; the socket file stays until the next start, the queue is removed.
    cs::at_finish([fd](int&) { event_closesocket(fd); });
    std::string bare = g_event.instpath.substr(0, g_event.instpath.size() - 1);
    if (shmlog_create(nullptr, bare.c_str()) != SHMLOG_SUCCESS) cs::finish(EVENT_EXIT_SHMLOG);
    cs::at_finish([](int&) {
        event_free_modules();
        shmlog_detach();
    });
    if (event_shmlog_init() != EVENT_SUCCESS) cs::finish(EVENT_EXIT_REREGISTER);
    ::openlog(g_event.policy.syslogident, 0, g_event.policy.syslogficility);
    cs::at_finish([](int&) { ::closelog(); });
    auto process = [&counters](EVENTC_LOG_INFO& rec, const event_sender& sender) {
        if (++counters.count == 0) ++counters.loop;
        if (event_conv_byteorder(&rec, 0) != 0 || event_chkrequest(&rec) != 0 ||
            event_conv_byteorder(&rec, 1) != 0)
            return;
        if (!event_accept(&rec, sender)) return;
        dispatch(&rec);
    };
    // Senders that found the socket full spooled instead of waiting. The watch is in
    // place before the parent is told the daemon is ready; files left from before are
    // taken on the first turn.
    event_spool spool;
    if (spool.open(g_event.instpath)) event_set_wake_fd(spool.wake_fd());
    if (param.bdebug == 0 && parent > 0) ::kill(parent, SIGUSR1);

    cs::release_start_up_pages();
    const int queue_bound = event_socket_queue_bound();
    event_set_queue_bound(queue_bound);
    EVENTC_LOG_INFO rec;
    event_sender sender;
    while (stop_requested == 0) {
        if (counters_requested != 0) {
            counters_requested = 0;
            event_writefile(counters);
        }
        // A file taken earlier whose sender was still in its write comes before anything
        // else: that sender may have gone back to the socket since.
        spool.retry(process);
        if (spool.due()) {
            // What a spool's sender put on the socket before it spooled is still queued:
            // the queue is read as far as it can reach before the files are taken.
            std::vector<std::string> names = spool.list();
            for (int i = 0; i < queue_bound; ++i) {
                std::memset(&rec, 0, sizeof rec);
                int got = event_receive_queued(fd, g_event.method, &rec, &sender);
                if (got == EVENT_TP_QUIET) break;
                if (got == EVENT_TP_SUCCESS) process(rec, sender);
            }
            spool.take(names, process);
        }
        std::memset(&rec, 0, sizeof rec);
        if (event_receive(fd, g_event.method, &rec, &sender) != EVENT_TP_SUCCESS) continue;
        process(rec, sender);
    }
    cs::finish(EVENT_EXIT_OK);
}
