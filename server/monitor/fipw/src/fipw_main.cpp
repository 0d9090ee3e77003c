// moxfipw: reads the monitor's and its target's settings, runs the check in a thread of
// its own and waits for it in one-second steps up to (polling time-out - margin) x the
// cluster's timeout ratio, so that a hanging command cannot stretch the run.
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "chkutil.h"
#include "cs_text.h"
#include "fipw.h"
#include "monframe.h"
#include "moxxml.h"
#include "moxxml_read.h"
#include "tracersc.h"

// Runs one monitoring pass and turns its outcome into an exit code and a one-line text. main()
// opens the configuration and trace, run() checks the arguments and fills FIPW_INFO, and
// fipw_watch_start() starts the check thread and waits for it. The two threads share toflag,
// through which the check reports progress, and shmbuf, which holds the latest text and is written
// under text_lock. Once the main thread gives the check up, only its own texts still reach shmbuf,
// so the time-out message stays.
std::atomic<int> toflag{0};
// Set by the check thread from the target's address before it lists interfaces; 1 selects IPv6
// parsing and comparison.
int ipv6flag = 0;
char shmbuf[128] = "";

namespace {

// The text goes through "%s", so a percent sign in it is not taken as a format.
void frame_line(int level, const char* func, const char* text) {
    trace(level, __FILE__, __LINE__, func, "%s", text);
}

// Handed to the check thread by pointer. The main thread reads result only after joining.
struct CheckRun {
    const FIPW_INFO* info;
    std::chrono::steady_clock::time_point deadline;
    int result;
};

// Guards text_abandoned and the writing of shmbuf together, so no check text can slip in between
// the test and the write.
std::mutex text_lock;
bool text_abandoned = false;
// True only in the thread that entered check_thread(), which is how fipw_text() tells the two
// writers apart.
thread_local bool is_check = false;

void* check_thread(void* arg) {
    is_check = true;
    auto* run = static_cast<CheckRun*>(arg);
    run->result = fipw_monitor(run->info, run->deadline);
    return nullptr;
}

int get_hostname(char* buf, int size) {
    if (gethostname(buf, static_cast<size_t>(size)) != 0) return 1;
    // A name cut to fit the buffer may come back without a terminator. The domain part is then
    // dropped, so "node1.local" becomes "node1".
    buf[size - 1] = '\0';
    if (char* dot = std::strchr(buf, '.')) *dot = '\0';
    return 0;
}

std::string key(const char* fmt, const char* name) {
    return chk_fill_path(fmt, {name});
}

// Returns 0, 3 for a missing required value or 99 for an internal failure. The order matters: the
// target name is needed to build the fip keys, and the fipw policy is unloaded before fip is
// loaded.
int fipw_xml_get_config(FIPW_INFO* p) {
    char host[256] = "";
    if (get_hostname(host, sizeof host) != 0) {
        TR(1, "get_hostname() failed. (ret=%d)", 1);
        fipw_status(26);
        return 99;
    }
    if (xmllib_load_policy("fipw") != 0) {
        fipw_status(13);
        return 99;
    }
    const char* mon = p->rscname;
    // Defaults that stay when the settings cannot be read; that is traced but does not fail the
    // run.
    p->timeout = 10;
    p->margin = 1;
    std::string k = key("/root/monitor/fipw@%s/polling/timeout", mon);
    if (!moxxml::read_int(k.c_str(), p->timeout).ok())
        TR(2, "xmllib_get_value(%s) failed.", k.c_str());
    // Any value of 4 or less, zero and negatives included, becomes 5.
    if (p->timeout <= 4) p->timeout = 5;
    if (!moxxml::read_int("/root/monitor/fipw/margin", p->margin).ok())
        TR(2, "xmllib_get_value(%s) failed.", "/root/monitor/fipw/margin");
    // Shared exit for required values. It unloads the fipw policy, so it fits only while that
    // policy is loaded.
    auto missing = [&](const std::string& path, int r) {
        TR(1, "xmllib_get_value(%s) failed. (ret=%d)", path.c_str(), r);
        fipw_text("Failed to get the value from cluster configuration date.");
        xmllib_unload_policy("fipw");
        return 3;
    };
    k = key("/root/monitor/fipw@%s/target", mon);
    if (auto r = moxxml::read_text(k.c_str(), p->targetname); !r.ok()) return missing(k, r.code);
    k = key("/root/resource/fip@%s/parameters/ip", p->targetname);
    int size = sizeof p->address;
    if (int r = xmllib_get_srvsep_value(host, k.c_str(), MOXXML_VALUE_STRING, p->address, &size))
        return missing(k, r);
    k = key("/root/monitor/fipw@%s/parameters/monmii", mon);
    int32_t v = 0;
    // The size is passed by address, so it is set again for the new type before the call.
    size = sizeof v;
    if (int r = xmllib_get_srvsep_value(host, k.c_str(), MOXXML_VALUE_INT, &v, &size))
        return missing(k, r);
    p->isMiiw = v;
    k = key("/root/monitor/fipw@%s/parameters/defmethod", mon);
    if (auto r = moxxml::read_int(k.c_str(), p->miiw_method); !r.ok()) return missing(k, r.code);
    xmllib_unload_policy("fipw");
    if (xmllib_load_policy("fip") != 0) {
        fipw_status(13);
        return 99;
    }
    // Both settings are optional: without them the command is not asked for, and its time-out is
    // 60 seconds.
    p->ifconfuse = moxxml::int_or(
        key("/root/resource/fip@%s/parameters/ifconfig/use", p->targetname).c_str(), 0);
    p->ifconfout = moxxml::int_or(
        key("/root/resource/fip@%s/parameters/ifconfig/timeout", p->targetname).c_str(), 60);
    xmllib_unload_policy("fip");
    TR(4, "timeout value:%d", p->timeout);
    TR(4, "ip:%s", p->address);
    return 0;
}

// The check under a time-out of `seconds`; its result.
int fipw_watch_start(const FIPW_INFO* p, int seconds, bool& abandoned) {
    pthread_attr_t attr;
    if (int r = pthread_attr_init(&attr); r != 0) {
        TR(1, "pthread_attr_init() failed. (ret=%d) return(%d)", r, 99);
        fipw_status(17);
        return 99;
    }
    // Static: a check left to the process's exit may still write its result.
    static CheckRun run;
    const auto start = std::chrono::steady_clock::now();
    // Filled before the thread exists, since the thread reads it at once.
    run = {p, start + std::chrono::seconds(seconds), 99};
    pthread_t th;
    const int c = pthread_create(&th, &attr, check_thread, &run);
    pthread_attr_destroy(&attr);
    if (c != 0) {
        TR(1, "pthread_create failed. (ret=%d) return(%d)", c, 99);
        fipw_status(18);
        return 99;
    }
    int waited = 0;
    bool done = false;
    // Whole seconds from the start, so that the steps do not drift past the check's own
    // deadline.
    for (int k = 1; k <= seconds; ++k) {
        std::this_thread::sleep_until(start + std::chrono::seconds(k));
        if (toflag.load() == 16) {
            done = true;
            // Counts only full seconds before the finish was seen: a check found finished at the
            // first step is traced as 0.
            waited = k - 1;
            break;
        }
    }
    // Reads the flag once more, so a check that finished just after the last step still counts as
    // in time.
    if (done || toflag.load() == 16) {
        TR(4, "Not timeout(%d)", done ? waited : seconds);
        // The check sets toflag to 16 before its result is stored in run, so the join is what
        // makes run.result ready to read.
        if (int r = pthread_join(th, nullptr); r != 0) {
            TR(1, "pthread_join() failed. (ret=%d) return(%d).", r, 99);
            fipw_status(20);
            return 99;
        }
        return run.result;
    }
    // Taken before the wait below, during which the check may still move to 16 and hide that it
    // was working at the time-out.
    const int flag = toflag.load();
    abandoned = true;
    // Must come before the time-out text is written, or a late check could overwrite it.
    fipw_abandon_text();
    // The hanging command the check started ends a second or two past the deadline and the
    // check with it; without this wait the process could exit first and leave that command
    // running, holding our output. A check hanging in a kernel call is left to the process's
    // exit, which follows at once (its texts are dropped, its result is a static).
    timespec until{};
    // pthread_timedjoin_np() takes an absolute CLOCK_REALTIME time, not a duration. Three seconds
    // cover a command that ends up to two seconds past the deadline.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 3;
    if (pthread_timedjoin_np(th, nullptr, &until) != 0) {
        TR(2, "check thread still running.");
        pthread_detach(th);
    }
    if (flag == 1) {
        TR(1, "Timeout in ifconfig. (toflag=%d)", flag);
        fipw_text("Timeout occurred.");
        return 10;
    }
    TR(1, "Timeout in internal process. (toflag=%d)", flag);
    fipw_status(99);
    return 99;
}

int run(int argc, char** argv, FIPW_INFO* p, const monframe::Frame& frame, bool& abandoned) {
    if (geteuid() != 0) {
        TR(1, "Not root. (uid=%d)", static_cast<int>(geteuid()));
        fipw_text("User is not superuser.");
        return 1;
    }
    // The shortest valid call has four entries: program, --monitor, -n and the name.
    if (argc < 4) {
        TR(1, "Invalid option. (argc=%d)", argc);
        fipw_text("Parameter is invalid.");
        return 2;
    }
    if (strcasecmp(argv[1], "--monitor") != 0) {
        TR(1, "Invalid option. (argv[1]:%s)", argv[1]);
        fipw_text("Parameter is invalid.");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        if (strcasecmp(argv[i], "-n") != 0) {
            // Unknown options are traced and skipped, not refused.
            TR(2, "Invalid option. (argv[i]:%s)", argv[i]);
            continue;
        }
        // A resource name longer than the field is refused, never cut to another's.
        if (i + 1 >= argc || argv[i + 1][0] == '-' ||
            !cs::copy_field(p->rscname, std::string_view(argv[i + 1]))) {
            TR(1, "Invalid option. (-n ?)");
            fipw_text("Parameter is invalid.");
            return 2;
        }
        // Steps over the name just taken, so that it is not read as an option.
        ++i;
    }
    // Reached when no -n was given; the field is still zeroed from main().
    if (p->rscname[0] == '\0') {
        TR(1, "Invalid option.");
        fipw_text("Parameter is invalid.");
        return 2;
    }
    TR(4, "rsc:%s", p->rscname);
    const int r = fipw_xml_get_config(p);
    // Done on success and failure alike, as every setting the check needs is now in p.
    xmllib_unload_config();
    if (r != 0) {
        TR(1, "fipw_xml_get_config() failed. (ret=%d)", r);
        return r;
    }
    // With a time-out of 10, a margin of 1 and a ratio of 2, the check gets (10 - 1) x 2 = 18
    // seconds.
    return fipw_watch_start(p, (p->timeout - p->margin) * frame.ratio(), abandoned);
}

}  // namespace

// Each call replaces the previous text, so the last one is reported; longer texts are cut to 127
// characters.
void fipw_text(const char* fmt, ...) {
    const std::lock_guard<std::mutex> g(text_lock);
    if (is_check && text_abandoned) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(shmbuf, sizeof shmbuf, fmt, ap);
    va_end(ap);
}

// Waits for a text being written, so after it returns shmbuf no longer changes from the check
// thread.
void fipw_abandon_text() {
    const std::lock_guard<std::mutex> g(text_lock);
    text_abandoned = true;
}

// Polled by the check after its commands return, to stop early.
bool fipw_abandoned() {
    const std::lock_guard<std::mutex> g(text_lock);
    return text_abandoned;
}

void fipw_status(int status) {
    fipw_text("Internal error occurred. (status=%d)", status);
}

int main(int argc, char** argv) {
    // Failures up to the trace being opened give 99 with neither a trace line nor a text.
    if (xmllib_init("fipw") != 0 || xmllib_load_config() != 0) {
        xmllib_term();
        return 99;
    }
    if (xmllib_load_policy("fipw") != 0) {
        xmllib_term();
        return 99;
    }
    const int level = moxxml::int_or("/root/fipw/log/level", 4);
    const int size = moxxml::int_or("/root/fipw/log/size", 1000000);
    xmllib_unload_policy("fipw");
    traceopen("fipw", level, size, nullptr);
    monframe::Frame frame(frame_line, __func__);
    frame.attach("shmrm_attach() failed.", "shmcm_attach() failed.");
    // Static because an abandoned check may still read it through its pointer while main() is
    // returning.
    static FIPW_INFO info;
    std::memset(&info, 0, sizeof info);
    bool abandoned = false;
    const int ret = run(argc, argv, &info, frame, abandoned);
    // An empty shmbuf means that no step left a message, and the success text stands in.
    frame.describe("fipw", info.rscname, shmbuf[0] != '\0' ? shmbuf : "Command Succeeded.",
                   monframe::kTextSize);
    return frame.finish(
        ret, abandoned,
        {.abandon = {}, .release = [] { xmllib_term(); }, .close_trace = [] { traceclose(); }});
}
