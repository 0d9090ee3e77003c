// Throughput of delivery and collection of a directory of 100 MB (log-like text) against
// the same work done by hand over the same loopback: `tar czf - DIR` through a socket
// copier into a file, and the archive through a socket copier into `tar xzf -`. nc is
// not installed here, so the copier is this program's own (a thread per side, 64 KiB
// reads). Then multi-node operations: three nodes answering after different delays take
// about the slowest node's time, not the sum.
//
//   tests/tools/mox-sandbox build/ci/bin/trncl_transfer_bench [MB]
//
// The stand-in transaction server (test-bin/trnsv-fake) serves and stores the archives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "moxtrncl.h"
#include "testfile.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kInst = "/opt/vek/kestravion";
const std::string kRoot = "/tmp/trncl-bench";

void write_file(const std::string& path, const std::string& text) {
    testfile::write_file(path[0] == '/' ? path : kInst + "/" + path, text);
}

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Log-like lines: compressible the way collected logs are.
void make_data(const std::string& dir, int mb) {
    std::mt19937 mt(7);
    auto gen = [&mt] { return static_cast<unsigned>(mt()); };
    for (int f = 0; f < mb; ++f) {
        std::string text;
        text.reserve(1 << 20);
        while (text.size() < (1u << 20)) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "2024/05/%02u %02u:%02u:%02u.%03u srv%u moxrc[%u]: group failover%u "
                          "state %u, resource fip%u checked (value=%08x)\n",
                          gen() % 28 + 1, gen() % 24, gen() % 60, gen() % 60, gen() % 1000,
                          gen() % 4, gen() % 30000, gen() % 8, gen() % 5, gen() % 16, gen());
            text += line;
        }
        text.resize(1u << 20);
        write_file(dir + "/log" + std::to_string(f / 10) + "/part" + std::to_string(f) + ".log",
                   text);
    }
}

// Runs argv with out_fd (or /dev/null) as standard output and in_fd as standard input.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int in_fd = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        if (in_fd >= 0) dup2(in_fd, 0);
        if (out_fd >= 0) dup2(out_fd, 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (out_fd < 0) dup2(null, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int finish(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string fake_path() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "test-bin" /
           "trnsv-fake";
}

// The stand-in on addr:port with a script; waits until it accepts.
pid_t start_fake(const std::string& addr, int port, const std::string& script) {
    static int n = 0;
    const std::string path = kRoot + "/fake" + std::to_string(++n) + ".scr";
    write_file(path, script);
    pid_t pid = spawn({fake_path(), "-l", addr, "-p", std::to_string(port), "-s", path}, -1);
    for (int i = 0; i < 500; ++i) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(s);
        if (ok) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
}

void stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// MB the last baseline moved over the loopback; shown with its line.
double g_moved = 0;

// Copies everything from in_fd to out_fd; the socket copier of the baselines. Returns the
// bytes moved.
size_t copy_fd(int in_fd, int out_fd) {
    std::vector<char> buf(65536);
    size_t moved = 0;
    for (;;) {
        ssize_t n = read(in_fd, buf.data(), buf.size());
        if (n <= 0) break;
        moved += static_cast<size_t>(n);
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out_fd, buf.data() + off, static_cast<size_t>(n - off));
            if (w <= 0) return moved;
            off += w;
        }
    }
    return moved;
}

// Sends what source writes into a pipe over a loopback connection; the receiving side
// writes it into the file sink_file, or into the standard input of sink_cmd. Both copiers
// are threads of this program.
double loopback_copy(const std::function<pid_t(int)>& source, const std::string& sink_file,
                     const std::vector<std::string>& sink_cmd = {}) {
    int lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    bind(lsock, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(lsock, 1);
    socklen_t len = sizeof sa;
    getsockname(lsock, reinterpret_cast<sockaddr*>(&sa), &len);
    auto t0 = Clock::now();
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return -1.0;
    pid_t src = source(out_pipe[1]);
    close(out_pipe[1]);
    int sink_fd = -1;
    pid_t snk = -1;
    if (sink_cmd.empty()) {
        sink_fd = open(sink_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } else {
        int in_pipe[2];
        if (pipe2(in_pipe, O_CLOEXEC) != 0) return -1.0;
        snk = spawn(sink_cmd, -1, in_pipe[0]);
        close(in_pipe[0]);
        sink_fd = in_pipe[1];
    }
    size_t moved = 0;
    std::thread receiver([&] {
        int c = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
        moved = copy_fd(c, sink_fd);
        close(sink_fd);
        close(c);
    });
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    copy_fd(out_pipe[0], s);
    shutdown(s, SHUT_WR);
    receiver.join();
    close(s);
    close(out_pipe[0]);
    if (src > 0) finish(src);
    if (snk > 0) finish(snk);
    double t = since(t0);
    close(lsock);
    g_moved = static_cast<double>(moved) / 1e6;
    return t;
}

pid_t cat_file(const std::string& path, int out) {
    return spawn({"/bin/cat", path}, out);
}

// A connection to addrs on port.
struct Conn {
    std::vector<char> list;
    void* hdl = nullptr;
    Conn(const std::vector<std::string>& addrs, int port) {
        std::vector<char> ips(addrs.size() * TRNCL_IP_LEN, 0);
        auto* ip = reinterpret_cast<char(*)[TRNCL_IP_LEN]>(ips.data());
        for (size_t i = 0; i < addrs.size(); ++i) addrs[i].copy(ip[i], TRNCL_IP_LEN - 1);
        int size = 0;
        trncl_createnodelist(static_cast<int>(addrs.size()), nullptr, ip, &size);
        list.assign(static_cast<size_t>(size), 0);
        trncl_createnodelist(static_cast<int>(addrs.size()), nodes(), ip, &size);
        if (trncl_connect(nodes(), port, &hdl) != 0) std::fprintf(stderr, "connect failed\n");
    }
    ~Conn() {
        if (hdl != nullptr) trncl_disconnect(hdl, nodes());
    }
    PTRNCL_NODE_INFO nodes() { return reinterpret_cast<PTRNCL_NODE_INFO>(list.data()); }
    std::vector<PTRNCL_CONNECTION_INFO> conns() {
        std::vector<PTRNCL_CONNECTION_INFO> out;
        for (auto* c = static_cast<PTRNCL_CONNECTION_INFO>(hdl); c != nullptr; c = c->next)
            out.push_back(c);
        return out;
    }
};

void report(const char* what, double secs, double mb) {
    if (g_moved > 0)
        std::printf("%-58s %7.2f s  %7.1f MB/s  (%.1f MB sent)\n", what, secs, mb / secs, g_moved);
    else
        std::printf("%-58s %7.2f s  %7.1f MB/s\n", what, secs, mb / secs);
    g_moved = 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int mb = argc > 1 ? std::atoi(argv[1]) : 100;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fs::remove_all(kRoot);
    write_file("etc/policy/all.pol",
               "<root><all><charset>ASCII</charset><path>" + kInst +
                   "</path><edition>X</edition><version>1</version></all></root>");
    write_file("etc/policy/log.pol",
               "<root><log><log><level>4</level><size>1000000</size></log></log></root>");
    write_file("etc/policy/cluster.pol",
               "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>");
    write_file("etc/policy/trnsv.pol",
               "<root><trnsv><transfile><scr1><id>log</id><arname>log.tar</arname><timeout>"
               "<comm>60</comm></timeout></scr1><scr2><id>conf</id><arname>conf.tar</arname>"
               "<timeout><comm>60</comm></timeout></scr2></transfile><execcmd><cmd1><id>start"
               "</id><timeout><comm>10</comm></timeout></cmd1></execcmd></trnsv></root>");
    write_file("etc/policy/trncl.pol",
               "<root><trncl><type>trncl</type><version>1.0.0</version><log><level>1</level>"
               "<size>1000000</size></log><packet><recv>65536</recv><send>65536</send>"
               "<max>500076</max></packet><communication><connect><retry>0</retry><timeout>5"
               "</timeout></connect><response><retry>0</retry><timeout>60</timeout></response>"
               "</communication><usedns>0</usedns></trncl></root>");
    write_file("etc/mox.conf", "<root><cluster><trns><port>29301</port></trns></cluster></root>");
    if (trncl_initialize() != 0) {
        std::fprintf(stderr, "trncl_initialize failed\n");
        return 1;
    }
    const std::string data = kRoot + "/data";
    make_data(data, mb);
    const std::string archive = kRoot + "/data.tgz";
    finish(spawn({"/usr/bin/tar", "-czf", archive, "-C", data, "."}, -1));
    const double armb = static_cast<double>(fs::file_size(archive)) / 1e6;
    std::printf("data: %d files of 1 MiB (%.1f MB), gzip archive %.1f MB; 64 KiB pieces\n\n", mb,
                mb * 1.048576, armb);
    const double datamb = mb * 1.048576;

    // Delivery against tar czf - | copier.
    fs::create_directories(kRoot + "/recv");
    pid_t fake = start_fake("127.0.0.1", 29301,
                            "on 16 store dir=" + kRoot + "/recv\non 18 store dir=" + kRoot +
                                "/recv\non 12 collect chunk=65460 file=" + archive +
                                "\non 14 collect chunk=65460 file=" + archive + "\n");
    {
        Conn c({"127.0.0.1"}, 29301);
        auto* cn = c.conns().at(0);
        std::string path = data + "/*";
        char* paths[] = {path.data()};
        std::strcpy(cn->datainfo.delivery.id, "conf");
        cn->datainfo.delivery.fpath = paths;
        cn->datainfo.delivery.pathnum = 1;
        auto t0 = Clock::now();
        int rc = trncl_deliveryfile_sync(cn);
        report(rc == 0 ? "delivery (tar, gzip, chunked send)" : "delivery FAILED", since(t0),
               datamb);
        const std::string out = kRoot + "/baseline.tgz";
        double t = loopback_copy(
            [&](int w) {
                return spawn({"/usr/bin/tar", "czf", "-", "-C", data, "."}, w);
            },
            out);
        report("baseline: tar czf - DIR | socket copier > file", t, datamb);

        // Collection: transfer of the archive, then with unpacking.
        fs::create_directories(kRoot + "/coll");
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        std::strcpy(cn->datainfo.collect.req.id, "log");
        std::strcpy(cn->datainfo.collect.fpath, (kRoot + "/coll/log.tgz").c_str());
        t0 = Clock::now();
        rc = trncl_collectfile_sync(cn);
        report(rc == 0 ? "collection of the archive (chunked)" : "collection FAILED", since(t0),
               armb);
        const std::string copy = kRoot + "/copy.tgz";
        t = loopback_copy([&](int w) { return cat_file(archive, w); }, copy);
        report("baseline: archive | socket copier > file", t, armb);
        fs::remove(kRoot + "/coll/log.tgz");
        cn->datainfo.collect.unzipflg = TRANS_FLAG_ON;
        t0 = Clock::now();
        rc = trncl_collectfile_sync(cn);
        report(rc == 0 ? "collection with unpacking" : "collection with unpacking FAILED",
               since(t0), datamb);
        fs::create_directories(kRoot + "/untar");
        t = loopback_copy([&](int w) { return cat_file(archive, w); }, "",
                          {"/usr/bin/tar", "xzf", "-", "-C", kRoot + "/untar"});
        report("baseline: archive | socket copier | tar xzf -", t, datamb);
    }
    stop(fake);

    // Multi-node: three nodes answering after 300, 600 and 900 ms.
    std::printf("\n");
    std::vector<pid_t> fakes;
    const int delays[] = {300, 600, 900};
    for (int i = 0; i < 3; ++i)
        fakes.push_back(start_fake("127.0.0." + std::to_string(i + 1), 29302,
                                   "on 26 reply data=00000000 delay=" + std::to_string(delays[i]) +
                                       "\non 16 store dir=" + kRoot +
                                       "/recv\non 18 store dir=" + kRoot + "/recv\n"));
    {
        Conn c({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, 29302);
        for (auto* cn : c.conns()) std::strcpy(cn->datainfo.execcmd.req.id, "start");
        auto t0 = Clock::now();
        int rc = trncl_multi_execcmd(c.hdl);
        std::printf("%-58s %7.2f s  (slowest 0.90 s, sum 1.80 s)%s\n",
                    "multi execcmd, nodes answering after 0.3/0.6/0.9 s", since(t0),
                    rc == 0 ? "" : " FAILED");

        const std::string part = kRoot + "/data/log0";
        std::string path = part + "/*";
        char* paths[] = {path.data()};
        auto deliver_to = [&](std::vector<PTRNCL_CONNECTION_INFO> conns) {
            for (auto* cn : conns) {
                std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
                std::strcpy(cn->datainfo.delivery.id, "conf");
                cn->datainfo.delivery.fpath = paths;
                cn->datainfo.delivery.pathnum = 1;
            }
        };
        deliver_to({c.conns().at(0)});
        t0 = Clock::now();
        rc = trncl_deliveryfile_sync(c.conns().at(0));
        const double one = since(t0);
        std::printf("%-58s %7.2f s%s\n", "delivery of 10 MiB to one node", one,
                    rc == 0 ? "" : " FAILED");
        deliver_to(c.conns());
        t0 = Clock::now();
        rc = trncl_multi_deliveryfile_sync(c.hdl);
        std::printf("%-58s %7.2f s  (%.1f x one node)%s\n", "delivery of 10 MiB to three nodes",
                    since(t0), since(t0) / one, rc == 0 ? "" : " FAILED");
    }
    for (pid_t p : fakes) stop(p);
    trncl_terminate();
    fs::remove_all(kRoot);
    return 0;
}
