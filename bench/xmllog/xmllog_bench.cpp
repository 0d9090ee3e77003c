// Measures (1) lookups per second on a configuration of about 200 KB, every lookup parsing
// its path anew, against xmllint --xpath doing the same lookups, and (2) log lines per
// second through each event transport with a receiver draining them.
// Writes its own install tree: run it only inside a sandbox (bench/xmllog/run.sh).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "event_transport.h"
#include "moxlog.h"
#include "moxxml.h"
#include "testfile.h"

namespace {

// The root is the library's own default path, so the files written below are the ones it finds
// without being told of another place.
const std::string kInst = MOXXML_DEFAULT_INSTPATH;
using Clock = std::chrono::steady_clock;

void write_file(const std::string& rel, const std::string& text) {
    testfile::write_file(kInst + "/" + rel, text);
}

// Called at the start of each benchmark, since the event policy differs per transport. Files of an
// earlier run are simply written over.
void write_tree(int method) {
    std::filesystem::create_directories(kInst + "/tmp");
    std::filesystem::create_directories(kInst + "/work");
    write_file("etc/policy/all.pol",
               "<root><all><charset>ASCII</charset><path>" + kInst + "</path></all></root>");
    write_file("etc/policy/log.pol",
               "<root><log><log><level>4</level><size>1</size></log></log></root>");
    write_file("etc/policy/cluster.pol",
               "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>");
    // Port and method repeat what bench_transport puts into its EVENT_CONFIG_INFO. Change them in
    // both places, or the policy and the receiver name different endpoints.
    write_file("etc/policy/event.pol",
               "<root><cluster><event><method>" + std::to_string(method) +
                   "</method><port>29301</port><msq><opt>0</opt></msq></event></cluster>"
                   "<event><path>bin/moxevent</path></event></root>");
}

// About 200 KB: 300 resources with parameters and per-server overrides.
std::string big_config(int resources) {
    std::string s = "<?xml version=\"1.0\"?>\n<root>\n<cluster><name>bench</name></cluster>\n";
    // Servers node0 to node3, with the number as priority. Of these, only node1 is given an
    // override in the resources below.
    for (int n = 0; n < 4; ++n)
        s += "<server name=\"node" + std::to_string(n) + "\"><priority>" + std::to_string(n) +
             "</priority></server>\n";
    s += "<resource>\n";
    for (int r = 0; r < resources; ++r) {
        std::string id = std::to_string(r);
        s += "  <fip name=\"fip" + id + "\">\n    <comment>floating address number " + id +
             "</comment>\n    <parameters><ip>10.0." + std::to_string(r / 250) + "." +
             std::to_string(r % 250) +
             "</ip><ping><timeout>10</timeout><retry>3</retry></ping>"
             "<arp><count>3</count></arp></parameters>\n"
             "    <server name=\"node1\"><parameters><ip>10.1.0." +
             std::to_string(r % 250) +
             "</ip></parameters></server>\n"
             "    <act><retry>0</retry><timeout>180</timeout></act>\n"
             "    <deact><retry>0</retry><timeout>180</timeout></deact>\n  </fip>\n";
    }
    s += "</resource>\n</root>\n";
    return s;
}

// Returns lookups per second over all rounds, or 0 at the first failed lookup, so that a broken
// path cannot pass as a fast one.
double run_xmllib(const std::vector<std::string>& paths, int rounds) {
    char buf[256];
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        for (const auto& p : paths) {
            // Passed by address, so it is set back to the full buffer size before each call.
            int size = sizeof buf;
            if (xmllib_get_value(p.c_str(), MOXXML_VALUE_STRING, buf, &size) != 0) {
                std::fprintf(stderr, "lookup failed: %s\n", p.c_str());
                return 0;
            }
        }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return double(paths.size()) * rounds / secs;
}

// Runs the lookups one after the other, each in its own process, so the rate includes fork, exec
// and a new parse of the file. Any child that does not exit with 0 makes the result 0.
double run_xmllint(const std::vector<std::string>& xpaths, const std::string& file) {
    auto start = Clock::now();
    for (const auto& xp : xpaths) {
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            // The answers are thrown away, which keeps them out of the report printed on the same
            // stdout.
            dup2(devnull, 1);
            execlp("xmllint", "xmllint", "--xpath", xp.c_str(), file.c_str(), nullptr);
            // Reached only when exec fails, for instance without xmllint installed; the parent
            // then returns 0. _exit leaves alone the stdio buffer copied from the parent, which
            // exit would print a second time.
            _exit(127);
        }
        int status;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return double(xpaths.size()) / secs;
}

void bench_lookups() {
    write_tree(0);
    const int resources = 500;
    std::string conf = big_config(resources);
    write_file("etc/mox.conf", conf);
    std::printf("configuration: %zu bytes, %d resources\n", conf.size(), resources);
    xmllib_init("bench");
    xmllib_load_config();
    std::vector<std::string> paths, xpaths;
    // Steps of 7 spread the lookups over the whole file: resources 0, 7, up to 497 make 72, with
    // two values each, so 144 paths. At 200 rounds the library does 28,800 lookups, xmllint 144.
    for (int r = 0; r < resources; r += 7) {
        std::string id = std::to_string(r);
        paths.push_back("/root/resource/fip@fip" + id + "/parameters/ip");
        paths.push_back("/root/resource/fip@fip" + id + "/act/timeout");
        // The same node as in paths, in XPath syntax: fip@fip7 becomes fip[@name='fip7']. Both
        // lists must be extended together to stay comparable.
        xpaths.push_back("string(/root/resource/fip[@name='fip" + id + "']/parameters/ip)");
        xpaths.push_back("string(/root/resource/fip[@name='fip" + id + "']/act/timeout)");
    }
    double lib = run_xmllib(paths, 200);
    double lint = run_xmllint(xpaths, kInst + "/etc/mox.conf");
    std::printf("xmllib_get_value : %10.0f lookups/s\n", lib);
    std::printf("xmllint --xpath  : %10.1f lookups/s (one process per lookup)\n", lint);
    // Unloaded here because the transport runs replace etc/mox.conf with an empty root.
    xmllib_unload_config();
    xmllib_term();
}

void bench_transport(int method, const char* name, int lines) {
    write_tree(method);
    write_file("etc/mox.conf", "<root/>");
    EVENT_CONFIG_INFO conf{29301, method, 8, 0600, 0, 0};
    event_set_config(&conf, kInst.c_str());
    if (method == EVENTC_METHOD_MQ) {
        // Raises the limit to 16 MiB (16777216 bytes). A System V queue takes its limit from this
        // setting when it is created, so the write has to come before the queue is made.
        std::ofstream("/proc/sys/kernel/msgmnb") << (16 << 20);
        event_cre_msqkey("work/ipc", "msgq.key", 0755, 0644);
    }
    int fd;
    if (event_createsocket(&fd, conf.port) != 0) {
        std::printf("%-8s: transport cannot be opened\n", name);
        return;
    }
    // Both are shared between the threads: rx counts up received, this thread sets stop.
    std::atomic<int> received{0};
    std::atomic<bool> stop{false};
    std::thread rx([&] {
        EVENTC_LOG_INFO rec;
        // The flag is looked at only between two receives, so the shutdown below depends on the
        // receive coming back.
        while (!stop) {
            if (event_request(fd, &rec, sizeof rec) == 0) ++received;
        }
    });
    LOGLIB_OBJ* h = nullptr;
    if (log_init("bench", &h, 4, 0, nullptr) != 0) {
        std::printf("%-8s: log_init failed\n", name);
    } else {
        auto start = Clock::now();
        int failed = 0;
        // A send that fails is counted and the loop goes on, so the rate covers all attempts.
        for (int i = 0; i < lines; ++i)
            if (log_write(h, 4, 0, __FILE__, __LINE__, __func__, "line %d of the benchmark", i))
                ++failed;
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        log_term(h);
        // The rate is already fixed by now; this only lets the receiver catch up. The limit of 5
        // seconds is needed because a datagram lost on the way would otherwise keep the loop
        // waiting forever.
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (received < lines && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::printf("%-8s: %10.0f lines/s sent, %d received, %d failed sends\n", name, lines / secs,
                    received.load() - 3, failed);
    }
    // Also reached when log_init failed: the thread must be joined on that way too, since
    // destroying a joinable std::thread ends the program.
    stop = true;
    if (method == EVENTC_METHOD_MQ) event_closesocket(fd);  // wakes the waiting receive
    rx.join();
    // Here the receive has to return by itself before the join can finish. Closing afterwards
    // keeps the descriptor valid for as long as the thread uses it.
    if (method != EVENTC_METHOD_MQ) event_closesocket(fd);
}

}  // namespace

int main() {
    // Checked before anything is written, because write_tree would replace the configuration and
    // policies of a real installation.
    if (std::filesystem::exists(kInst + "/bin") || std::filesystem::exists(kInst + "/lib")) {
        std::fprintf(stderr, "xmllog_bench: %s holds an installation; run bench/xmllog/run.sh\n",
                     kInst.c_str());
        return 2;
    }
    bench_lookups();
    bench_transport(EVENTC_METHOD_UNIX, "unix", 100000);
    bench_transport(EVENTC_METHOD_UDP, "udp", 100000);
    bench_transport(EVENTC_METHOD_MQ, "msgqueue", 100000);
    return 0;
}
