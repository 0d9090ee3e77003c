// Exact reads and whole writes over real socket pairs and pipes: what arrives, what the
// peer's close, a passed deadline and the stop flag make of a transfer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cs_fd.h"
#include "cs_io.h"

namespace {

using namespace std::chrono_literals;

struct Pair {
    cs::UniqueFd a, b;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

struct ReadCase {
    const char* name;
    std::string sent;  // what the peer writes before it does `then`
    enum { Close, Hold, Stop } then;
    size_t ask;
    size_t piece;
    cs::IoResult result;
    size_t done;
};

const ReadCase kReads[] = {
    {"all_there", "0123456789", ReadCase::Hold, 10, 0, cs::IoResult::Done, 10},
    {"in_small_pieces", "0123456789", ReadCase::Hold, 10, 3, cs::IoResult::Done, 10},
    {"peer_closes_early", "0123", ReadCase::Close, 10, 0, cs::IoResult::Closed, 4},
    {"peer_closes_before_any", "", ReadCase::Close, 4, 0, cs::IoResult::Closed, 0},
    {"deadline_passes", "01", ReadCase::Hold, 10, 0, cs::IoResult::TimedOut, 2},
    {"stop_flag", "012", ReadCase::Stop, 10, 0, cs::IoResult::Stopped, 3},
    {"nothing_asked", "", ReadCase::Hold, 0, 0, cs::IoResult::Done, 0},
};

TEST(CsIo, ReadExact) {
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_EQ(write(p.b.get(), c.sent.data(), c.sent.size()),
                  static_cast<ssize_t>(c.sent.size()));
        if (c.then == ReadCase::Close) p.b.reset();
        std::atomic<bool> stop{c.then == ReadCase::Stop};
        cs::IoLimits limits;
        limits.piece = c.piece;
        if (c.then == ReadCase::Hold) limits.deadline = cs::deadline_in(300ms);
        if (c.then == ReadCase::Stop) limits.stop = &stop;
        std::vector<char> buf(c.ask + 1, 0);
        const cs::IoOutcome out = cs::read_exact(p.a.get(), buf.data(), c.ask, limits);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.done, c.done);
        EXPECT_EQ(std::string(buf.data(), out.done), c.sent.substr(0, out.done));
    }
}

// Data that trickles in is gathered across many waits; an elapsed deadline is what ends it.
TEST(CsIo, ReadGathersATrickleUntilTheDeadline) {
    Pair p;
    std::thread sender([fd = p.b.get()] {
        for (char ch : std::string("abcdef")) {
            std::this_thread::sleep_for(20ms);
            ASSERT_EQ(write(fd, &ch, 1), 1);
        }
    });
    char buf[6];
    cs::IoLimits limits;
    limits.deadline = cs::deadline_in(10s);
    const cs::IoOutcome out = cs::read_exact(p.a.get(), buf, sizeof buf, limits);
    sender.join();
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(std::string(buf, 6), "abcdef");
}

// A peer that sends more often than once a second never leaves a whole wait idle: the
// stop is still seen at the first moment nothing has arrived, long before the peer ends.
TEST(CsIo, StopEndsAReadWhileThePeerKeepsSending) {
    Pair p;
    std::atomic<bool> stop{false}, returned{false};
    constexpr int kMost = 200;  // bytes the peer sends at most, one per 50 ms
    std::thread sender([&, fd = p.b.get()] {
        for (int i = 0; i < kMost && !returned; ++i) {
            if (i == 5) stop = true;
            ASSERT_EQ(write(fd, "x", 1), 1);
            std::this_thread::sleep_for(50ms);
        }
    });
    char buf[kMost + 1];
    cs::IoLimits limits;
    limits.stop = &stop;
    const cs::IoOutcome out = cs::read_exact(p.a.get(), buf, sizeof buf, limits);
    returned = true;
    sender.join();
    EXPECT_EQ(out.result, cs::IoResult::Stopped);
    EXPECT_GE(out.done, 5u);
    EXPECT_LT(out.done, static_cast<size_t>(kMost));
}

TEST(CsIo, WriteAll) {
    signal(SIGPIPE, SIG_DFL);  // a write to a gone peer must not raise it
    {
        SCOPED_TRACE("socket_in_pieces");
        Pair p;
        const std::string text(100000, 'x');
        std::string got;
        std::thread reader([&] {
            char buf[4096];
            ssize_t n;
            while ((n = read(p.b.get(), buf, sizeof buf)) > 0) got.append(buf, n);
        });
        cs::IoLimits limits;
        limits.piece = 999;
        const cs::IoOutcome out = cs::write_all(p.a.get(), text.data(), text.size(), limits);
        shutdown(p.a.get(), SHUT_WR);
        reader.join();
        EXPECT_TRUE(out.ok());
        EXPECT_EQ(got, text);
    }
    {
        SCOPED_TRACE("pipe");
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        cs::UniqueFd r(fds[0]), w(fds[1]);
        const cs::IoOutcome out = cs::write_all(w.get(), "pipe", 4);
        char buf[4];
        ASSERT_EQ(read(r.get(), buf, 4), 4);
        EXPECT_TRUE(out.ok());
        EXPECT_EQ(std::string(buf, 4), "pipe");
    }
    {
        SCOPED_TRACE("peer_gone");
        Pair p;
        p.b.reset();
        const cs::IoOutcome out = cs::write_all(p.a.get(), "abc", 3);
        EXPECT_EQ(out.result, cs::IoResult::Closed);
    }
    {
        SCOPED_TRACE("peer_never_reads");
        Pair p;
        fcntl(p.a.get(), F_SETFL, O_NONBLOCK);
        const std::string text(8 << 20, 'y');  // far beyond the socket buffers
        cs::IoLimits limits;
        limits.deadline = cs::deadline_in(300ms);
        const cs::IoOutcome out = cs::write_all(p.a.get(), text.data(), text.size(), limits);
        EXPECT_EQ(out.result, cs::IoResult::TimedOut);
        EXPECT_GT(out.done, 0u);
        EXPECT_LT(out.done, text.size());
    }
}

// Positioned transfers on an anonymous file: the end of the file, a descriptor that cannot
// do it, and the file position, which neither moves.
TEST(CsIo, PositionedReadAndWrite) {
    cs::UniqueFd f(memfd_create("cs_io_test", MFD_CLOEXEC));
    ASSERT_TRUE(f);
    ASSERT_EQ(lseek(f.get(), 3, SEEK_SET), 3);
    ASSERT_TRUE(cs::pwrite_all(f.get(), "0123456789", 10, 0).ok());
    struct Case {
        const char* name;
        off_t at;
        size_t ask;
        cs::IoResult result;
        std::string got;
    };
    const Case reads[] = {
        {"whole", 0, 10, cs::IoResult::Done, "0123456789"},
        {"inside", 4, 3, cs::IoResult::Done, "456"},
        {"ends_at_the_end", 7, 3, cs::IoResult::Done, "789"},
        {"short_at_the_end", 6, 10, cs::IoResult::Closed, "6789"},
        {"past_the_end", 12, 2, cs::IoResult::Closed, ""},
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(c.name);
        char buf[16] = {};
        const cs::IoOutcome out = cs::pread_exact(f.get(), buf, c.ask, c.at);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.error, 0);
        EXPECT_EQ(std::string(buf, out.done), c.got);
    }
    ASSERT_TRUE(cs::pwrite_all(f.get(), "ab", 2, 12).ok());  // beyond the end: a hole of zeros
    char buf[14];
    ASSERT_TRUE(cs::pread_exact(f.get(), buf, sizeof buf, 0).ok());
    EXPECT_EQ(std::string(buf, sizeof buf), std::string("0123456789\0\0ab", 14));
    EXPECT_EQ(lseek(f.get(), 0, SEEK_CUR), 3);

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    cs::UniqueFd r(fds[0]), w(fds[1]);
    const cs::IoOutcome unseekable = cs::pread_exact(r.get(), buf, 1, 0);
    EXPECT_EQ(unseekable.result, cs::IoResult::Failed);
    EXPECT_EQ(unseekable.error, ESPIPE);
    cs::UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    const cs::IoOutcome no_room = cs::pwrite_all(full.get(), "x", 1, 0);
    EXPECT_EQ(no_room.result, cs::IoResult::Failed);
    EXPECT_EQ(no_room.error, ENOSPC);
    const cs::IoOutcome read_only = cs::pwrite_all(r.get(), "x", 1, 0);
    EXPECT_EQ(read_only.error, ESPIPE);
}

// A write that crosses the file-size limit is cut short by the kernel: the rest is asked
// for again, and the refusal of that is what ends the transfer, with the bytes that went.
TEST(CsIo, PositionedWriteGoesOnAfterAShortWrite) {
    cs::UniqueFd f(memfd_create("cs_io_test", MFD_CLOEXEC));
    ASSERT_TRUE(f);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit low = before;
    low.rlim_cur = 4096;
    const auto old_xfsz = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const std::string text(6000, 'z');
    const cs::IoOutcome out = cs::pwrite_all(f.get(), text.data(), text.size(), 1000);
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, old_xfsz);
    EXPECT_EQ(out.result, cs::IoResult::Failed);
    EXPECT_EQ(out.error, EFBIG);
    EXPECT_EQ(out.done, 3096u);
    std::string back(3096, '\0');
    EXPECT_TRUE(cs::pread_exact(f.get(), back.data(), back.size(), 1000).ok());
    EXPECT_EQ(back, text.substr(0, 3096));
}

// A loopback listener whose accept queue is full: the next connect's handshake is never
// answered, as with a peer that went down with its address still known.
struct Listener {
    cs::UniqueFd fd;
    sockaddr_in addr{};
    std::vector<cs::UniqueFd> fillers;
    explicit Listener(bool full) {
        fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(listen(fd.get(), 0), 0);
        EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
        if (!full) return;
        // Connections until one is left in progress: the queue holds what was accepted by
        // the kernel and nobody took.
        for (int i = 0; i < 8; ++i) {
            cs::UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            const bool in_progress =
                connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                errno == EINPROGRESS;
            pollfd p{c.get(), POLLOUT, 0};
            const bool answered = !in_progress || poll(&p, 1, 200) == 1;
            fillers.push_back(std::move(c));
            if (!answered) return;
        }
        ADD_FAILURE() << "the listener's queue never filled";
    }
};

TEST(CsIo, ConnectWithinEndsByItsDeadlineOrStopAndTellsARefusal) {
    enum class Peer { listening, unanswered, closed };
    struct Case {
        const char* name;
        Peer peer;
        bool stop_after_a_while;
        cs::IoResult result;
        int error;
        bool late = false;   // the deadline passed before the call
        bool woken = false;  // a wake-up descriptor becomes readable while it waits
    };
    const Case cases[] = {
        {"a listening peer", Peer::listening, false, cs::IoResult::Done, 0},
        {"a peer that never answers", Peer::unanswered, false, cs::IoResult::TimedOut, ETIMEDOUT},
        {"stopped while waiting", Peer::unanswered, true, cs::IoResult::Stopped, 0},
        {"woken while waiting", Peer::unanswered, false, cs::IoResult::Stopped, 0, false, true},
        {"a port nobody listens on", Peer::closed, false, cs::IoResult::Failed, ECONNREFUSED},
        {"a listening peer, the caller late", Peer::listening, false, cs::IoResult::Done, 0, true},
        {"a peer that never answers, the caller late", Peer::unanswered, false,
         cs::IoResult::TimedOut, ETIMEDOUT, true},
    };
    constexpr auto limit = 300ms;
    for (const Case& c : cases) {
        Listener listener(c.peer == Peer::unanswered);
        sockaddr_in to = listener.addr;
        if (c.peer == Peer::closed) listener.fd.reset();  // the port is free again
        cs::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        cs::ConnectLimits limits;
        const auto t0 = std::chrono::steady_clock::now();
        const bool long_wait = c.stop_after_a_while || c.woken;
        limits.deadline = c.late ? t0 - 1s : t0 + (long_wait ? 60s : limit);
        int wake[2] = {-1, -1};
        std::thread waker;
        if (c.woken) {
            ASSERT_EQ(pipe2(wake, O_CLOEXEC), 0);
            limits.wake_fd = wake[0];
            limits.slice = 60s;
            waker = std::thread([fd = wake[1]] {
                std::this_thread::sleep_for(100ms);
                [[maybe_unused]] ssize_t n = write(fd, "x", 1);
            });
        }
        if (c.stop_after_a_while) {
            limits.slice = 20ms;
            limits.stopped = [t0] { return std::chrono::steady_clock::now() - t0 > 100ms; };
        }
        const cs::ConnectOutcome out =
            cs::connect_within(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to, limits);
        const auto took = std::chrono::steady_clock::now() - t0;
        if (waker.joinable()) waker.join();
        for (int fd : wake)
            if (fd >= 0) close(fd);
        EXPECT_EQ(out.result, c.result) << c.name;
        EXPECT_EQ(out.error, c.error) << c.name;
        EXPECT_EQ(fcntl(s.get(), F_GETFL) & O_NONBLOCK, 0) << c.name << ": left non-blocking";
        if (c.result == cs::IoResult::TimedOut && !c.late) {
            EXPECT_GE(took, limit) << c.name;
        }
        if (c.peer == Peer::unanswered) {
            EXPECT_TRUE(out.waited) << c.name;
        }
    }
}

}  // namespace
