// The daemon base: signals taken on one thread, the one end of a run, host and program
// names as every daemon reads them.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cs_daemon.h"
#include "cs_signals.h"
#include "testfile.h"
#include "testwait.h"

namespace {

pid_t thread_id() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// How many pages of [at, at + pages) the process has mapped (the page map's present bit).
int mapped_pages(const char* at, int pages) {
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const long size = sysconf(_SC_PAGESIZE);
    int present = 0;
    for (int i = 0; i < pages; ++i) {
        uint64_t entry = 0;
        const off_t slot = static_cast<off_t>((reinterpret_cast<uintptr_t>(at) / size + i) * 8);
        if (pread(fd, &entry, sizeof entry, slot) != sizeof entry) present = -1000;
        present += static_cast<int>(entry >> 63);
    }
    close(fd);
    return present;
}

TEST(CsSignalThread, HandlersRunOnTheSignalThreadAndUnhandledSignalsAreDropped) {
    ASSERT_EQ(cs::take_signals_in_one_thread({SIGUSR1, SIGUSR2, SIGTERM}), 0);
    EXPECT_EQ(cs::take_signals_in_one_thread({SIGUSR1}), EINVAL) << "one taker per process";

    // Threads started afterwards inherit the block, so none of them gets the signal.
    sigset_t seen;
    sigemptyset(&seen);
    std::thread([&seen] { pthread_sigmask(SIG_BLOCK, nullptr, &seen); }).join();
    for (int sig : {SIGUSR1, SIGUSR2, SIGTERM}) EXPECT_EQ(sigismember(&seen, sig), 1) << sig;

    std::atomic<int> counts[NSIG] = {};
    std::atomic<pid_t> handler_thread{0};
    auto count = [&](int sig) {
        handler_thread = thread_id();
        ++counts[sig];
    };
    // SIGUSR2 marks the end of each case: pending signals are taken lowest number first,
    // so once the marker is seen, the signal sent before it was taken (or dropped).
    cs::on_signal(SIGUSR2, count);
    struct Case {
        const char* name;
        int sig;
        bool handled;  // a handler is set while it arrives
        int expected;  // times it is counted, this case included
    };
    const Case cases[] = {
        {"readiness while a start waits for it", SIGUSR1, true, 1},
        {"readiness outside a start is dropped", SIGUSR1, false, 1},
        {"TERM reaches its handler, the process lives on", SIGTERM, true, 1},
        {"readiness of a later start", SIGUSR1, true, 2},
    };
    int markers = 0;
    for (const Case& c : cases) {
        cs::on_signal(c.sig, c.handled ? std::function<void(int)>(count) : nullptr);
        ASSERT_EQ(kill(getpid(), c.sig), 0) << c.name;
        ASSERT_EQ(kill(getpid(), SIGUSR2), 0) << c.name;
        ++markers;
        ASSERT_TRUE(testwait::eventually([&] { return counts[SIGUSR2] >= markers; })) << c.name;
        EXPECT_EQ(counts[c.sig].load(), c.expected) << c.name;
        EXPECT_NE(handler_thread.load(), thread_id()) << c.name;
    }

    // The sender is the process that sent it: a child's readiness is told from our own.
    std::atomic<pid_t> sender{-1};
    cs::on_signal_from(SIGUSR1, [&](int, pid_t from) { sender = from; });
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kill(getppid(), SIGUSR1);
        _exit(0);
    }
    ASSERT_TRUE(testwait::eventually([&] { return sender.load() != -1; }));
    EXPECT_EQ(sender.load(), child);
    EXPECT_EQ(counts[SIGUSR1].load(), 2) << "the new handler replaced the counting one";
    waitpid(child, nullptr, 0);
    sender = -1;
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    ASSERT_TRUE(testwait::eventually([&] { return sender.load() != -1; }));
    EXPECT_EQ(sender.load(), getpid());
    cs::on_signal(SIGUSR1, nullptr);

    cs::stop_signal_thread();
    EXPECT_EQ(cs::take_signals_in_one_thread({SIGUSR1}), 0) << "a stopped taker starts again";
    cs::stop_signal_thread();
}

TEST(CsFinish, StepsRunNewestFirstOnceAndMayTurnTheCode) {
    struct Case {
        const char* name;
        std::vector<char> steps;        // 'f': a release that fails
        std::vector<size_t> cancelled;  // indexes into steps
        int code;
        std::string ran;
        int exit_code;
    };
    const Case cases[] = {
        {"newest first", {'a', 'b', 'c'}, {}, 0, "cba", 0},
        {"a step released by the normal path does not run", {'a', 'b', 'c'}, {1}, 0, "ca", 0},
        {"a failed release fails the run", {'a', 'f'}, {}, 0, "fa", 1},
        {"a failure's own code is kept", {'a', 'f'}, {}, 7, "fa", 7},
        {"nothing registered", {}, {}, 3, "", 3},
    };
    for (const Case& c : cases) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(out[0]);
            std::vector<size_t> ids;
            for (char tag : c.steps) {
                ids.push_back(cs::at_finish([tag, fd = out[1]](int& code) {
                    (void)!write(fd, &tag, 1);
                    if (tag == 'f' && code == 0) code = 1;
                }));
            }
            for (size_t i : c.cancelled) cs::cancel_finish(ids[i]);
            cs::finish(c.code);
        }
        close(out[1]);
        std::string ran;
        char buf[16];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << c.name;
            ran.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid) << c.name;
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.name;
        EXPECT_EQ(ran, c.ran) << c.name;
    }
}

// The plug-in's exports (cs_pages_module.cpp).
struct PagesModule {
    const unsigned char* table = nullptr;  // 16 pages of constants, byte i = i * 7 + 1
    const unsigned char* const* refs =
        nullptr;  // 1024 relocated pointers, the i-th to table + 64 i
};

PagesModule load_pages_module() {
    const char* build = std::getenv("MOX_BUILD_DIR");
    const std::string path = std::string(build ? build : ".") + "/test-bin/cs_pages_module.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return {};
    return {static_cast<const unsigned char*>(dlsym(lib, "cs_pages_table")),
            static_cast<const unsigned char* const*>(dlsym(lib, "cs_pages_refs"))};
}

TEST(CsStartUpPages, OnlyCleanPagesOfLoadedObjectsAreLetGo) {
    const PagesModule module = load_pages_module();
    ASSERT_NE(module.table, nullptr) << dlerror();
    ASSERT_NE(module.refs, nullptr);
    const long page = sysconf(_SC_PAGESIZE);
    constexpr int kPages = 16;
    const size_t size = static_cast<size_t>(page) * kPages;
    std::string table(size, '\0');
    for (size_t i = 0; i < size; ++i) table[i] = static_cast<char>(i * 7 + 1);
    testfile::write_file("/tmp/pages.bin", table);

    struct Case {
        const char* name;
        const char* kind;  // "module": the plug-in's constants; "file": a file mapped here;
                           // "anon": anonymous memory written, then made read-only
        bool dropped;
    };
    const Case cases[] = {
        {"constants of a loaded object", "module", true},
        {"a file the program mapped itself stays its own", "file", false},
        {"anonymous memory made read-only", "anon", false},
    };
    for (const Case& c : cases) {
        const std::string kind = c.kind;
        const char* at = reinterpret_cast<const char*>(module.table);
        void* map = nullptr;
        std::string expected = table;
        if (kind != "module") {
            const int fd = kind == "file" ? open("/tmp/pages.bin", O_RDONLY | O_CLOEXEC) : -1;
            map = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | (fd < 0 ? MAP_ANONYMOUS : 0), fd, 0);
            if (fd >= 0) close(fd);
            ASSERT_NE(map, MAP_FAILED) << c.name;
            if (kind == "anon") std::memcpy(map, table.data(), size);
            ASSERT_EQ(mprotect(map, size, PROT_READ), 0) << c.name;
            at = static_cast<const char*>(map);
        }
        // Every page read, so each is mapped whichever way the kernel maps around a fault.
        ASSERT_EQ(std::string(at, size), expected) << c.name;
        ASSERT_EQ(mapped_pages(at, kPages), kPages) << c.name;

        cs::release_start_up_pages();
        EXPECT_EQ(mapped_pages(at, kPages), c.dropped ? 0 : kPages) << c.name;
        EXPECT_EQ(std::string(at, size), expected) << c.name;
        if (map != nullptr) munmap(map, size);
    }
    // The relocated pointers are private copies in a read-only mapping of the object.
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(module.refs[i], module.table + i * 64) << "relocated pointer " << i;
}

TEST(CsDaemonNames, ShortHostNameAndProgramName) {
    // The sandbox has a host name of its own.
    struct HostCase {
        const char* set;
        size_t buffer;
        bool ok;
        const char* expected;
    };
    const HostCase hosts[] = {
        {"node1.cluster.example", 256, true, "node1"},
        {"plain", 256, true, "plain"},
        {"trailing.", 256, true, "trailing"},
        {"node2", 4, false, ""},  // does not fit: refused, never cut
    };
    for (const HostCase& c : hosts) {
        ASSERT_EQ(sethostname(c.set, std::strlen(c.set)), 0) << c.set;
        std::vector<char> out(c.buffer, 'x');
        EXPECT_EQ(cs::short_host_name(out), c.ok) << c.set;
        EXPECT_STREQ(out.data(), c.expected) << c.set;
        EXPECT_EQ(out.back(), '\0') << c.set;
    }

    struct NameCase {
        const char* path;
        const char* expected;
    };
    const NameCase names[] = {
        {"/opt/vek/kestravion/bin/moxnm", "moxnm"},
        {"moxnm", "moxnm"},
        {"./moxpm", "moxpm"},
        {"bin/", ""},
        {"", ""},
    };
    for (const NameCase& c : names) EXPECT_STREQ(cs::program_name(c.path), c.expected) << c.path;
}

}  // namespace
