// Test probe: takes the event daemon's end of a transport and prints every record it
// accepts, decoded field by field (the daemon must not be running).
//   moxlogrecv [-m method] [-p port] [-n count] [-w seconds] [-i instpath]
// Without -m the method and port come from the configuration, as the daemon reads them.
// One line per record: "bytes=2156 dest=3 type=rc pid=.. tid=.. " and the body fields.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "event_transport.h"
#include "moxxml.h"

#include "cs_text.h"
namespace {

// Takes the receiving end of a transport, gates what arrives and prints what passes. main settles
// the settings, hands them to the transport code, which keeps them in its own globals, and then
// opens the transport. A record goes through header conversion, the magic and version check and
// body conversion before print sees it. The loop ends at the record count or the deadline,
// whichever comes first.
void print(const EVENTC_LOG_INFO& r) {
    std::printf("bytes=%zu dest=%d type=%s pid=%d tid=%d", sizeof r, r.dest, r.type, r.pid, r.tid);
    switch (r.dest) {
        case EVENTC_REQ_LOCAL:
            std::printf(" level=%d msg=%s", r.destinfo.local.loglevel, r.destinfo.local.msg);
            // The text may bring its own newline; one is added only when it has none.
            if (!std::strchr(r.destinfo.local.msg, '\n')) std::printf("\n");
            break;
        case EVENTC_REQ_SYSLOG:
        case EVENTC_REQ_ALERT:
            std::printf(" cmdtype=%s srcsv=%s eventid=%d level=%d date=%s msg=%s\n",
                        r.destinfo.alert.cmdtype, r.destinfo.alert.srcsv, r.destinfo.alert.eventid,
                        r.destinfo.alert.loglevel, r.destinfo.alert.date, r.destinfo.alert.msg);
            break;
        case EVENTC_REQ_TERMINATE:
            std::printf("\n");
            break;
        // main drops unknown request types before printing, so what lands here is one of the four
        // requests that carry log settings.
        default:
            std::printf(" level=%d size=%d startend=%d logtype=%d rotate=%d dirpath=%s\n",
                        r.destinfo.init.loglevel, r.destinfo.init.logsize,
                        r.destinfo.init.startendmsgflag, r.destinfo.init.logtype,
                        r.destinfo.init.rotate, r.destinfo.init.dirpath);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    EVENT_CONFIG_INFO conf{0, -1, 10, 0666, 1, 0};
    EVENT_MSQKEY_INFO msq{"work/ipc", "msgq.key", 0755, 0644};
    int count = -1, wait_seconds = 10;
    char inspath[1024];
    xmllib_get_installpath(inspath, sizeof inspath);
    int opt;
    while ((opt = getopt(argc, argv, "m:p:n:w:i:")) != -1) {
        switch (opt) {
            case 'm':
                conf.method = std::atoi(optarg);
                break;
            case 'p':
                conf.port = std::atoi(optarg);
                break;
            case 'n':
                count = std::atoi(optarg);
                break;
            case 'w':
                wait_seconds = std::atoi(optarg);
                break;
            case 'i':
                cs::copy_field(inspath, optarg);
                break;
            default:
                std::fprintf(stderr,
                             "usage: moxlogrecv [-m method] [-p port] [-n count] "
                             "[-w seconds] [-i instpath]\n");
                return 64;
        }
    }
    if (conf.method < 0) {
        // event_read_config zeroes conf, so a port given with -p is kept aside and put back
        // afterwards; 0 counts as not given.
        int port = conf.port;
        if (event_read_config(&conf, &msq) != 0) {
            std::fprintf(stderr, "moxlogrecv: cannot read the event transport settings\n");
            return 12;
        }
        if (port) conf.port = port;
    }
    // Must come before the key and the open: both work from the stored path and method.
    event_set_config(&conf, inspath);
    if (conf.method == EVENTC_METHOD_MQ &&
        event_cre_msqkey(msq.dir, msq.file, msq.dirmode, msq.filemode) != 0)
        return 15;
    int fd;
    if (event_createsocket(&fd, conf.port) != 0) {
        std::fprintf(stderr, "moxlogrecv: cannot open transport %d\n", conf.method);
        return 15;
    }
    std::fprintf(stderr, "moxlogrecv: listening (method %d)\n", conf.method);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    int got = 0;
    while (count < 0 || got < count) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        EVENTC_LOG_INFO rec;
        // An empty queue polled without waiting returns success and leaves rec untouched; zeroing
        // it keeps the previous record from passing the checks again.
        std::memset(&rec, 0, sizeof rec);
        if (event_request(fd, &rec, sizeof rec) != 0) continue;
        // Stage 0 puts dest into host order, which stage 1 needs to pick the body fields to
        // convert.
        if (event_conv_byteorder(&rec, 0) || event_chkrequest(&rec) ||
            event_conv_byteorder(&rec, 1))
            continue;
        print(rec);
        ++got;
    }
    event_closesocket(fd);
    // With -n 3 and two records accepted by the deadline the result is 1; without -n, reaching the
    // deadline is success.
    return count < 0 || got >= count ? 0 : 1;
}
