// 8 writers x 20,000 lines into moxevent over each transport, and the same lines through
// logger into an rsyslogd of its own, in one run. Reports records per second (from the
// first send until the last line is in the file) and lines lost.
//
// "event_bench stalled": log-library senders (processes of their own, as commands are)
// while moxevent runs and while it is stopped (SIGSTOP) for 10 s: how long each sender
// takes, and whether every line reaches the file, in order, once moxevent runs again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cs_child.h"
#include "event_test_util.h"

using namespace evtest;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// Puts the same fixed load through one transport after another and judges each run by polling the
// output files for marker words, not by asking the daemon. prepare_tree fills the kInst tree once;
// a moxevent run then writes its configuration, removes old logs, starts the daemon, sends from
// threads or child processes and waits until the files stop growing. These runs share the tree and
// the log names, so each has to end its daemon before the next begins. A rate of 0 stands for a
// failed or lossy run, and main turns it into the exit status.
constexpr int kWriters = 8;
constexpr int kLines = 20000;
constexpr int kUdpPort = 29871;

// getenv gives a null pointer for an unset variable, which std::string can't be built from, so the
// result is an empty string then.
std::string env(const char* name) {
    return std::getenv(name) ? std::getenv(name) : "";
}

// Works on its own copy, so the caller's record keeps host order. Apply it once per record: on a
// little-endian machine a second pass would swap the fields back. A pid of 4 leaves as the bytes
// 00 00 00 04.
EVENTC_LOG_INFO wire(EVENTC_LOG_INFO rec, int dest) {
    rec.dest = static_cast<int32_t>(htonl(static_cast<uint32_t>(dest)));
    rec.pid = static_cast<int32_t>(htonl(static_cast<uint32_t>(rec.pid)));
    rec.tid = static_cast<int32_t>(htonl(static_cast<uint32_t>(rec.tid)));
    // Only the part of destinfo that goes with dest is converted; a dest other than
    // EVENTC_REQ_LOCAL is handled as an initialize record.
    if (dest == EVENTC_REQ_LOCAL) {
        rec.destinfo.local.loglevel =
            static_cast<int32_t>(htonl(static_cast<uint32_t>(rec.destinfo.local.loglevel)));
    } else {
        auto& init = rec.destinfo.init;
        init.loglevel = static_cast<int32_t>(htonl(static_cast<uint32_t>(init.loglevel)));
        init.logsize = static_cast<int32_t>(htonl(static_cast<uint32_t>(init.logsize)));
    }
    return rec;
}

// One sender per writer, over the transport of `method`, like the log client.
class Sender {
  public:
    explicit Sender(int method) : method_(method) {
        if (method == EVENTC_METHOD_MQ) {
            key_t key = ::ftok((kInst + "work/ipc/msgq.key").c_str(), 'c');
            // Without IPC_CREAT the queue must already exist, so a Sender for this method can be
            // built only after the daemon is up. fd_ then holds a queue id, not a descriptor.
            fd_ = ::msgget(key, 0);
        } else {
            fd_ = ::socket(method == EVENTC_METHOD_UDP ? AF_INET : AF_UNIX,
                           SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
    }
    ~Sender() {
        // A queue id can equal the number of an unrelated open descriptor, so it must not reach
        // close.
        if (method_ != EVENTC_METHOD_MQ) ::close(fd_);
    }
    // True means the kernel took the record, not that it reached the file. With IPC_NOWAIT a full
    // message queue fails at once, a UNIX datagram send blocks while the receiver's queue is full,
    // and a UDP send can succeed although the datagram is dropped afterwards.
    bool send(const EVENTC_LOG_INFO& rec) {
        if (method_ == EVENTC_METHOD_MQ) {
            event_msg_buf msg{1, rec};
            // msgsnd wants the size of the payload without the leading message type, hence sizeof
            // rec and not sizeof msg.
            return ::msgsnd(fd_, &msg, sizeof rec, IPC_NOWAIT) == 0;
        }
        if (method_ == EVENTC_METHOD_UDP) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kUdpPort);
            return ::sendto(fd_, &rec, sizeof rec, 0, reinterpret_cast<sockaddr*>(&to),
                            sizeof to) == static_cast<ssize_t>(sizeof rec);
        }
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s", (kInst + "tmp/sockevent").c_str());
        return ::sendto(fd_, &rec, sizeof rec, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(sizeof rec);
    }

  private:
    int method_;
    int fd_ = -1;
};

std::string line_text(int writer, int i) {
    char text[160];
    std::snprintf(
        text, sizeof text,
        "I 26/01/02 03:04:05.678[%05d:     ]bench.cpp:0042  bench_write     benchline %d %06d\n",
        1000 + writer, writer, i);
    return text;
}

// Waits until `expected` lines are counted or nothing changed for 3 seconds.
size_t wait_for_lines(const std::function<size_t()>& counter, size_t expected,
                      clock_type::time_point& last_change) {
    size_t seen = 0;
    last_change = clock_type::now();
    while (seen < expected && clock_type::now() - last_change < 3s) {
        size_t now = counter();
        if (now != seen) {
            seen = now;
            // The caller ends its timing here, at the last growth seen, so the idle wait isn't
            // charged to the run: if the file stops growing at 1.2 s, the loop gives up at about
            // 4.2 s but last_change still says 1.2 s. The 20 ms sleep and the time to read the
            // files limit the precision.
            last_change = clock_type::now();
        }
        std::this_thread::sleep_for(20ms);
    }
    return seen;
}

size_t count_in_files(const std::vector<std::string>& files) {
    size_t n = 0;
    for (const auto& f : files) n += count(slurp(f), "benchline");
    return n;
}

// Records per second of the run, 0 when it lost lines.
double report(const char* name, size_t sent_ok, size_t seen, double seconds) {
    // Lost lines include those whose send failed. With 160,000 in total, 159,995 sent and 159,990
    // seen, it prints 10 lost and 5 sends failed, and returns 0 although a rate is printed. The
    // subtractions are unsigned, so neither count may exceed the total.
    const size_t total = static_cast<size_t>(kWriters) * kLines;
    std::printf("%-22s %10.0f records/s  %7zu of %zu lines arrived  %7zu lost (%zu sends failed)\n",
                name, seconds > 0 ? static_cast<double>(seen) / seconds : 0.0, seen, total,
                total - seen, total - sent_ok);
    return seen == total && seconds > 0 ? static_cast<double>(seen) / seconds : 0.0;
}

void prepare_tree() {
    for (const char* dir : {"log", "perf", "tmp", "work", "bin", "etc/policy"})
        std::filesystem::create_directories(kInst + dir);
    // Overwriting makes sure that a rebuilt daemon replaces the copy of an earlier run; a failed
    // copy throws and ends the benchmark.
    std::filesystem::copy_file(env("MOX_BUILD_DIR") + "/bin/moxevent", kInst + "bin/moxevent",
                               std::filesystem::copy_options::overwrite_existing);
    for (const auto& entry :
         std::filesystem::directory_iterator(env("MOX_SOURCE_DIR") + "/etc/policy"))
        if (entry.is_regular_file())
            std::filesystem::copy_file(entry.path(),
                                       kInst + "etc/policy/" + entry.path().filename().string(),
                                       std::filesystem::copy_options::overwrite_existing);
    const std::pair<const char*, const char*> base[] = {
        {"all.pol",
         "<root><all><charset>ASCII</charset><path>/opt/vek/kestravion</path></all></root>\n"},
        {"cluster.pol", "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>\n"},
        {"log.pol", "<root><log><log><level>4</level><size>1000000</size></log></log></root>\n"},
    };
    for (const auto& [name, text] : base) {
        // These are fallbacks: the copy from the source tree comes first, and a policy file that
        // is already there is left alone.
        if (!exists(kInst + "etc/policy/" + name)) write_file(kInst + "etc/policy/" + name, text);
    }
}

// moxevent started and ready: it signals readiness with SIGUSR1 to its parent.
std::optional<cs::Child> start_moxevent() {
    // SIGUSR1 has to be blocked before the daemon starts. Its default action would end this
    // process, while a blocked signal stays pending until sigtimedwait collects it, even if it
    // came before the call. It remains blocked afterwards, also in threads created later.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
    cs::ChildSpec spec;
    spec.path = kInst + "bin/moxevent";
    auto daemon = cs::Child::start(spec);
    timespec limit{20, 0};
    // Anything but SIGUSR1 within 20 s counts as a failed start. The child is killed and waited
    // for before the handle is dropped, and the caller gets an empty optional.
    if (daemon && ::sigtimedwait(&usr1, nullptr, &limit) != SIGUSR1) {
        daemon->kill(SIGKILL);
        daemon->wait(20s);
        daemon.reset();
    }
    return daemon;
}

double bench_moxevent(int method, const char* name) {
    if (method == EVENTC_METHOD_MQ) {
        // A queue of 10 MiB is above this IPC namespace's default limit, which only a
        // process with CAP_SYS_RESOURCE may pass; raise the limit of the sandbox's own.
        write_file("/proc/sys/kernel/msgmnb", "10485760\n");
    }
    // Method and port must be on disk before the daemon starts, and the port must be the one
    // Sender uses.
    write_file(kInst + "etc/mox.conf", "<root><cluster><event><method>" + std::to_string(method) +
                                           "</method><port>" + std::to_string(kUdpPort) +
                                           "</port></event></cluster></root>\n");
    // The transports write to the same file names. The 160,000 lines left by one run would
    // otherwise satisfy the next run's wait at once.
    for (int w = 0; w < kWriters; ++w)
        std::filesystem::remove(kInst + "log/bench" + std::to_string(w) + ".log.cur");
    auto daemon = start_moxevent();
    if (!daemon) {
        std::printf("%-22s moxevent did not start\n", name);
        return 0.0;
    }
    std::vector<std::string> files;
    {
        // One sender announces all eight types before the clock starts, so this setup isn't part
        // of the measured time.
        Sender sender(method);
        for (int w = 0; w < kWriters; ++w) {
            std::string type = "bench" + std::to_string(w);
            sender.send(wire(init_record(type.c_str(), 4, 100000000), EVENTC_REQ_INITIALIZE));
            // Only the .log.cur file is counted, so a writer's whole output, 20,000 x 87 bytes or
            // about 1.7 MB, must stay in it.
            files.push_back(kInst + "log/" + type + ".log.cur");
        }
    }
    std::atomic<size_t> sent_ok{0};
    const auto start = clock_type::now();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // Each thread has a socket of its own, so the writers share nothing but sent_ok. A
            // failed send isn't retried and shows up as a lost line.
            Sender sender(method);
            std::string type = "bench" + std::to_string(w);
            for (int i = 0; i < kLines; ++i) {
                if (sender.send(
                        wire(line_record(type.c_str(), 4, line_text(w, i)), EVENTC_REQ_LOCAL)))
                    ++sent_ok;
            }
        });
    }
    // Joining first makes sent_ok final and lets the 3 s idle limit begin only when nothing more
    // is being sent.
    for (auto& t : writers) t.join();
    clock_type::time_point last;
    size_t seen = wait_for_lines([&] { return count_in_files(files); },
                                 static_cast<size_t>(kWriters) * kLines, last);
    double rate = report(name, sent_ok, seen, std::chrono::duration<double>(last - start).count());
    // Here SIGUSR1 goes to the daemon as the request to end; the wait keeps it from overlapping
    // with the next transport's daemon.
    daemon->kill(SIGUSR1);
    daemon->wait(20s);
    return rate;
}

double bench_rsyslog() {
    const std::string dir = "/tmp/rsyslog-bench/";
    std::filesystem::create_directories(dir);
    // Interval 0 turns off imuxsock's rate limiting, which could otherwise discard part of the
    // load, and SysSock.Use="off" keeps this instance away from the system log socket.
    write_file(dir + "rsyslog.conf",
               "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
               "input(type=\"imuxsock\" Socket=\"" +
                   dir +
                   "sock\" RateLimit.Interval=\"0\")\n"
                   "global(workDirectory=\"" +
                   dir +
                   "\")\n"
                   "*.* action(type=\"omfile\" file=\"" +
                   dir + "bench.log\")\n");
    cs::ChildSpec spec;
    spec.path = "/usr/sbin/rsyslogd";
    // With -n rsyslogd stays in the foreground, so the child started here is the process that the
    // later kill and wait act on.
    spec.argv = {"rsyslogd", "-n", "-f", dir + "rsyslog.conf", "-i", dir + "rsyslogd.pid"};
    auto daemon = cs::Child::start(spec);
    if (!daemon || !eventually([&] { return exists(dir + "sock"); }, std::chrono::seconds(20))) {
        std::printf("%-22s rsyslogd did not start\n", "rsyslog via logger");
        return 0.0;
    }
    // The input files are written before the clock starts; the measured time covers starting
    // logger and reading them, not building the text.
    std::vector<std::string> inputs;
    for (int w = 0; w < kWriters; ++w) {
        std::string text;
        for (int i = 0; i < kLines; ++i) text += line_text(w, i);
        inputs.push_back(dir + "in" + std::to_string(w));
        write_file(inputs.back(), text);
    }
    const auto start = clock_type::now();
    std::vector<std::thread> writers;
    std::atomic<size_t> sent_ok{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // logger sends one message per input line.
            int in = ::open(inputs[w].c_str(), O_RDONLY | O_CLOEXEC);
            cs::ChildSpec logger;
            logger.path = "/usr/bin/logger";
            logger.argv = {"logger", "-u", dir + "sock", "-t", "bench"};
            logger.stdio[0] = in;
            // Success is known per logger process only, so failed sends are counted in steps of
            // 20,000.
            if (cs::run_child(logger).ok()) sent_ok += kLines;
            ::close(in);
        });
    }
    for (auto& t : writers) t.join();
    clock_type::time_point last;
    size_t seen = wait_for_lines([&] { return count(slurp(dir + "bench.log"), "benchline"); },
                                 static_cast<size_t>(kWriters) * kLines, last);
    double rate = report("rsyslog via logger", sent_ok, seen,
                         std::chrono::duration<double>(last - start).count());
    daemon->kill(SIGTERM);
    daemon->wait(20s);
    return rate;
}

// ----- Senders while moxevent is stopped --------------------------------------------

constexpr int kStallSenders = 20;
constexpr int kStallLines = 45;   // about what one status command sends
constexpr int kBusyLines = 5000;  // a daemon tracing through the stall
constexpr auto kStall = 10s;

// text is also the key by which report_arrival finds the sender's lines, so it must be unique per
// sender. report_times tells the busy sender from the others by lines alone, so kStallLines and
// kBusyLines must differ.
struct SenderRun {
    std::string text;
    int lines;
    double ms;
};

// One log-library sender in a process of its own, timed from start to exit.
SenderRun run_sender(const std::string& text, int lines) {
    cs::ChildSpec spec;
    spec.path = env("MOX_BUILD_DIR") + "/test-bin/moxlogsend";
    spec.argv = {spec.path, "-t", "stall", "-n", std::to_string(lines), "-i", text};
    // The time includes process start and exit, as a command would feel it. A sender that fails to
    // start still yields a run, and its lines are then counted as lost.
    const auto start = clock_type::now();
    auto child = cs::Child::start(spec);
    if (child) child->wait(120s);
    return {text, lines,
            std::chrono::duration<double, std::milli>(clock_type::now() - start).count()};
}

// Lines of every sender arrived, in each sender's order; prints the count.
void report_arrival(const char* name, const std::vector<SenderRun>& runs) {
    std::string log;
    // The .log.pre file goes first, so that lines moved there by a rollover stand before the newer
    // ones when the order is checked.
    for (const char* suffix : {".log.pre", ".log.cur"}) log += slurp(kInst + "log/stall" + suffix);
    size_t expected = 0, arrived = 0, out_of_order = 0;
    for (const auto& run : runs) {
        expected += static_cast<size_t>(run.lines);
        int next = 0;
        for (size_t at = log.find(run.text + " "); at != std::string::npos;
             at = log.find(run.text + " ", at + 1)) {
            ++arrived;
            // Numbers are expected from 0 and the expectation advances with each line found, so
            // one gap also marks the lines after it: 0, 1, 3, 4 counts two out of order.
            if (std::atoi(log.c_str() + at + run.text.size() + 1) != next++) ++out_of_order;
        }
    }
    std::printf("%-28s %zu of %zu lines arrived, %zu lost, %zu out of order\n", name, arrived,
                expected, expected - arrived, out_of_order);
}

void report_times(const char* name, std::vector<SenderRun> runs) {
    std::vector<double> ms;
    for (const auto& run : runs)
        if (run.lines == kStallLines) ms.push_back(run.ms);
    std::sort(ms.begin(), ms.end());
    // Needs at least one run of kStallLines lines. For 20 runs the median is ms[10], the upper of
    // the two middle values.
    std::printf("%-28s %d senders x %d lines: median %.1f ms, max %.1f ms\n", name,
                static_cast<int>(ms.size()), kStallLines, ms[ms.size() / 2], ms.back());
    for (const auto& run : runs)
        if (run.lines == kBusyLines)
            std::printf("%-28s 1 sender x %d lines: %.1f ms\n", name, kBusyLines, run.ms);
}

// Waits until the file holds `lines` lines of the senders or nothing changed for 3 s.
void wait_for_stall_lines(size_t lines) {
    clock_type::time_point last;
    wait_for_lines(
        [] {
            return count(slurp(kInst + "log/stall.log.pre"), "I s") +
                   count(slurp(kInst + "log/stall.log.cur"), "I s");
        },
        lines, last);
}

int bench_stalled() {
    write_file(kInst + "etc/mox.conf", "<root><cluster><name>bench</name></cluster></root>\n");
    for (const char* suffix : {".log.pre", ".log.cur", ".err.cur"})
        std::filesystem::remove(kInst + "log/stall" + suffix);
    auto daemon = start_moxevent();
    if (!daemon) {
        std::printf("moxevent did not start\n");
        return 1;
    }
    std::vector<SenderRun> running;
    for (int k = 0; k < kStallSenders; ++k)
        running.push_back(run_sender("I srun" + std::to_string(k), kStallLines));
    running.push_back(run_sender("I srunbusy", kBusyLines));
    // A sender's exit doesn't mean its lines are in the file. Waiting here also keeps lines of
    // this round from being caught by the stop below.
    wait_for_stall_lines(kStallSenders * kStallLines + kBusyLines);
    report_times("moxevent running", running);
    report_arrival("moxevent running", running);

    // The stop lasts kStall whatever the senders do; they run one after another in it.
    daemon->kill(SIGSTOP);
    const auto stopped_at = clock_type::now();
    // The main thread is busy running senders, which may block until the daemon runs again, so
    // SIGCONT has to come from another thread.
    std::thread resume([&] {
        std::this_thread::sleep_until(stopped_at + kStall);
        daemon->kill(SIGCONT);
    });
    std::vector<SenderRun> stalled;
    for (int k = 0; k < kStallSenders; ++k)
        stalled.push_back(run_sender("I sstop" + std::to_string(k), kStallLines));
    stalled.push_back(run_sender("I sstopbusy", kBusyLines));
    // Taken before the join, which lasts until the 10 s are over even if the senders finished
    // sooner.
    const double inside = std::chrono::duration<double>(clock_type::now() - stopped_at).count();
    // The daemon must be running again before the wait below, whose 3 s idle limit is shorter than
    // the stop.
    resume.join();
    // The count includes the first round: 2 x (20 x 45 + 5,000) = 11,800 lines.
    wait_for_stall_lines(2 * (kStallSenders * kStallLines + kBusyLines));
    report_times("moxevent stopped 10 s", stalled);
    std::printf("%-28s all senders done %.1f s after the stop\n", "moxevent stopped 10 s", inside);
    report_arrival("moxevent stopped 10 s", stalled);
    daemon->kill(SIGUSR1);
    daemon->wait(20s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Branches off before the rsyslog check, because this mode makes no comparison.
    if (argc > 1 && std::string(argv[1]) == "stalled") {
        prepare_tree();
        return bench_stalled();
    }
    // Without the comparison the numbers answer nothing: refuse before measuring.
    if (!exists("/usr/sbin/rsyslogd") || !exists("/usr/bin/logger")) {
        std::printf("rsyslogd or logger missing: install rsyslog (bench/event/run does)\n");
        return 2;
    }
    prepare_tree();
    std::printf("moxevent: %d writers x %d lines, one record per line\n", kWriters, kLines);
    const double unix_rate = bench_moxevent(EVENTC_METHOD_UNIX, "moxevent UNIX socket");
    bench_moxevent(EVENTC_METHOD_UDP, "moxevent UDP loopback");
    bench_moxevent(EVENTC_METHOD_MQ, "moxevent message queue");
    const double rsyslog_rate = bench_rsyslog();
    // Only the UNIX socket and rsyslog rates decide the exit status. A lossy run has rate 0, so no
    // ratio is printed and the status is 1; a ratio below 2 still exits with 0.
    if (unix_rate > 0 && rsyslog_rate > 0)
        std::printf("moxevent UNIX socket / rsyslog: %.2f (goal: at least 2, nothing lost)\n",
                    unix_rate / rsyslog_rate);
    return unix_rate > 0 && rsyslog_rate > 0 ? 0 : 1;
}
