// mirkern-peer: a scripted other end for a mirror driver, speaking the drivers' protocol
// with its own encoder (so that a fault shared by the driver's codec and a test's
// expectations cannot hide). It runs the steps of its command line in order, prints what
// it receives, one line each, and ends with status 1 at the first step that fails.
//
//   mirkern-peer --own IP --other IP [--port N] [--ack2port N] [--from-port N] STEP...
//     (its connections leave from port N; by default, as a driver's do, from a free port
//     below 1024, which a driver requires; 0: any port the system picks)
//     listen           listen on own:port for the driver's data connection -> "listening"
//     accept MS        take that connection and its negotiation     -> "negotiated"
//                      (a connection from port 1024 or above fails the step: a driver's
//                      leaves from below, as the peer driver admits no other)
//     read-write MS    one write head and its payload from it        -> "write cmd=C id=I
//                      sector=S bytes=B" (command 14's vectors and data, command 0's data)
//     read-head MS     one head from it                              -> "head cmd=C id=I
//                      result=R"
//     read-range MS    a recovery range (command 12) and its parts    -> "range start=S end=E
//                      parts=P", then per part "part cmd=C start=S end=E bytes=B"
//     connect          a data connection from own to other:port, negotiated
//     open             the same connection without the negotiation
//     ack1 RESULT      ACK1 of the last write or head read, on that connection
//     ack4 RESULT      command 4 for the last range read (its head copied), on that
//                      connection
//     ack2             ACK2 of the last write or head read, on an ACK2 connection to
//                      other:ack2port
//     raw HEX          bytes on the data connection as they stand (the driver may end it
//                      before they are all sent)
//     expect-end MS    the driver ends the data connection within MS -> "ended"
//     read-short MS    an 8-byte head from the connection of open    -> "short magic=M cmd=C"
//     expect-quiet MS  nothing more arrives on the accepted connection within MS -> "quiet"
//     drop             end the accepted connection (a receiver refusing what it read)
//     sleep MS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cs_fd.h"
#include "cs_io.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

constexpr uint32_t kMagic = 0x25609513;

struct Head {  // head part, host order
    uint32_t magic = kMagic, cmd = 0;
    uint64_t start = 0, end = 0, id = 0;
    uint32_t result = 0, size = 0;
    uint16_t vec_cnt = 0, vec_idx = 0;
};

void put(Bytes& b, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; i++) v = (v << 8) | p[i];
    return v;
}

Bytes encode(const Head& h) {
    Bytes b;
    put(b, h.magic, 4);
    put(b, h.cmd, 4);
    put(b, h.start, 8);
    put(b, h.end, 8);
    put(b, h.id, 8);
    put(b, h.result, 4);
    put(b, h.size, 4);
    put(b, h.vec_cnt, 2);
    put(b, h.vec_idx, 2);
    return b;
}

Head decode(const uint8_t* p) {
    return {static_cast<uint32_t>(get(p, 4)),
            static_cast<uint32_t>(get(p + 4, 4)),
            get(p + 8, 8),
            get(p + 16, 8),
            get(p + 24, 8),
            static_cast<uint32_t>(get(p + 32, 4)),
            static_cast<uint32_t>(get(p + 36, 4)),
            static_cast<uint16_t>(get(p + 40, 2)),
            static_cast<uint16_t>(get(p + 42, 2))};
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "mirkern-peer: %s\n", what.c_str());
    std::fflush(stdout);
    std::exit(1);
}

struct Peer {
    in_addr own{}, other{};
    uint16_t port = 29051, ack2port = 29071;
    int from_port = -1;  // -1: the first free one below 1024
    cs::UniqueFd listener, accepted, data, ack2;
    Head last;

    sockaddr_in addr(in_addr ip, uint16_t p) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = ip;
        a.sin_port = htons(p);
        return a;
    }

    bool bind_own(int fd) const {
        for (int at = from_port < 0 ? 1023 : from_port; at >= (from_port < 0 ? 512 : from_port);
             at--) {
            const sockaddr_in from = addr(own, static_cast<uint16_t>(at));
            if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0) return true;
            if (errno != EADDRINUSE) return false;
        }
        return false;
    }

    cs::UniqueFd connect_from_own(uint16_t p) const {
        cs::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in to = addr(other, p);
        if (!fd || !bind_own(fd.get()) ||
            connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            fail("connect to port " + std::to_string(p) + ": " + std::strerror(errno));
        return fd;
    }

    void send(int fd, const Bytes& b, const char* what) const {
        if (!cs::write_all(fd, b.data(), b.size(), {cs::deadline_in(milliseconds(10000))}).ok())
            fail(std::string("send ") + what);
    }

    Bytes recv(int fd, size_t n, int ms, const char* what) const {
        Bytes b(n);
        if (n && !cs::read_exact(fd, b.data(), n, {cs::deadline_in(milliseconds(ms))}).ok())
            fail(std::string("receive ") + what);
        return b;
    }

    void listen_data() {
        listener = cs::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        const sockaddr_in a = addr(own, port);
        setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener.get(), 4) != 0)
            fail(std::string("listen: ") + std::strerror(errno));
        std::printf("listening\n");
    }

    void accept_data(int ms) {
        if (!listener) fail("accept without listen");
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        accepted = cs::UniqueFd(
            accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
        if (!accepted) fail("accept");
        if (ntohs(from.sin_port) >= 1024)
            fail("the driver connected from port " + std::to_string(ntohs(from.sin_port)));
        const Bytes n = recv(accepted.get(), 8, ms, "negotiation");
        if (get(n.data(), 4) != kMagic || get(n.data() + 4, 4) != 8) fail("bad negotiation");
        std::printf("negotiated\n");
    }

    Head read_head(int ms) {
        if (!accepted) fail("read without accept");
        const Bytes b = recv(accepted.get(), 44, ms, "head part");
        return decode(b.data());
    }

    void read_write(int ms) {
        last = read_head(ms);
        if (last.cmd == 14) {
            const Bytes words = recv(accepted.get(), 8u * last.vec_cnt, ms, "vectors");
            for (unsigned i = last.vec_idx; i < last.vec_cnt; i++)
                recv(accepted.get(), get(words.data() + 4 * i, 4), ms, "vector data");
        } else if (last.cmd == 0) {
            recv(accepted.get(), last.size, ms, "data");
        } else {
            fail("not a write: command " + std::to_string(last.cmd));
        }
        std::printf("write cmd=%u id=%#llx sector=%llu bytes=%u\n", last.cmd,
                    static_cast<unsigned long long>(last.id),
                    static_cast<unsigned long long>(last.start), last.size);
    }

    void read_range(int ms) {
        last = read_head(ms);
        if (last.cmd != 12) fail("not a recovery range: command " + std::to_string(last.cmd));
        std::printf("range start=%llu end=%llu parts=%u\n",
                    static_cast<unsigned long long>(last.start),
                    static_cast<unsigned long long>(last.end), last.size);
        for (uint32_t k = 0; k < last.size; k++) {
            const Head part = read_head(ms);
            if (part.cmd == 13) {
                recv(accepted.get(), part.size, ms, "part data");
            } else if (part.cmd == 15) {
                for (unsigned c = 0; c < part.vec_cnt; c++) {
                    const Bytes len = recv(accepted.get(), 4, ms, "chunk length");
                    recv(accepted.get(), get(len.data(), 4), ms, "chunk");
                }
            } else {
                fail("not a part: command " + std::to_string(part.cmd));
            }
            std::printf("part cmd=%u start=%llu end=%llu bytes=%u\n", part.cmd,
                        static_cast<unsigned long long>(part.start),
                        static_cast<unsigned long long>(part.end), part.size);
        }
    }

    void ack4(uint32_t result) {
        if (!data) connect_data();
        Head h = last;
        h.cmd = 4;
        h.result = result;
        send(data.get(), encode(h), "command 4");
    }

    void connect_data() {
        data = connect_from_own(port);
        Bytes b;
        put(b, kMagic, 4);
        put(b, 8, 4);
        send(data.get(), b, "negotiation");
    }

    void ack1(uint32_t result) {
        if (!data) connect_data();
        Head h;
        h.cmd = 1;
        h.start = last.start;
        h.id = last.id;
        h.result = result;
        send(data.get(), encode(h), "ACK1");
    }

    void send_ack2() {
        if (!ack2) ack2 = connect_from_own(ack2port);
        Head h;
        h.cmd = 2;
        h.id = last.id & 0xFFFFFFFFu;
        send(ack2.get(), encode(h), "ACK2");
    }

    void raw(const std::string& hex) {
        if (!data) fail("raw without connect");
        Bytes b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        // the driver may end the connection before it read them all
        cs::write_all(data.get(), b.data(), b.size(), {cs::deadline_in(milliseconds(10000))});
    }

    void read_short(int ms) {
        if (!data) fail("read-short without open");
        const Bytes b = recv(data.get(), 8, ms, "short head");
        std::printf("short magic=%#x cmd=%u\n", static_cast<unsigned>(get(b.data(), 4)),
                    static_cast<unsigned>(get(b.data() + 4, 4)));
    }

    void expect_end(int ms) {
        if (!data) fail("expect-end without connect");
        uint8_t byte;
        const cs::IoOutcome o =
            cs::read_exact(data.get(), &byte, 1, {cs::deadline_in(milliseconds(ms))});
        if (o.result == cs::IoResult::TimedOut) fail("connection still open");
        if (o.ok()) fail("the driver sent on its receive connection");
        data.reset();
        std::printf("ended\n");
    }

    void expect_quiet(int ms) {
        if (!accepted) fail("expect-quiet without accept");
        uint8_t byte;
        const cs::IoOutcome o =
            cs::read_exact(accepted.get(), &byte, 1, {cs::deadline_in(milliseconds(ms))});
        if (o.result != cs::IoResult::TimedOut) fail("the driver sent more");
        std::printf("quiet\n");
    }
};

int number(char** argv, int& i, int argc) {
    if (i + 1 >= argc) fail(std::string(argv[i]) + " needs a number");
    return std::atoi(argv[++i]);
}

}  // namespace

int main(int argc, char** argv) {
    // ends with whoever started it (a test's nsenter), so that no peer outlives its case
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 1;
    Peer p;
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--own")
            inet_pton(AF_INET, argv[i + 1], &p.own);
        else if (opt == "--other")
            inet_pton(AF_INET, argv[i + 1], &p.other);
        else if (opt == "--port")
            p.port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
        else if (opt == "--ack2port")
            p.ack2port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
        else if (opt == "--from-port")
            p.from_port = std::atoi(argv[i + 1]) & 0xffff;
        else
            fail("unknown option " + opt);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (; i < argc; i++) {
        const std::string step = argv[i];
        if (step == "listen") {
            p.listen_data();
        } else if (step == "accept") {
            p.accept_data(number(argv, i, argc));
        } else if (step == "read-write") {
            p.read_write(number(argv, i, argc));
        } else if (step == "read-head") {
            const Head h = p.last = p.read_head(number(argv, i, argc));
            std::printf("head cmd=%u id=%#llx result=%u\n", h.cmd,
                        static_cast<unsigned long long>(h.id), h.result);
        } else if (step == "read-range") {
            p.read_range(number(argv, i, argc));
        } else if (step == "ack4") {
            p.ack4(static_cast<uint32_t>(number(argv, i, argc)));
        } else if (step == "connect") {
            p.connect_data();
        } else if (step == "open") {
            p.data = p.connect_from_own(p.port);
        } else if (step == "ack1") {
            p.ack1(static_cast<uint32_t>(number(argv, i, argc)));
        } else if (step == "ack2") {
            p.send_ack2();
        } else if (step == "raw") {
            if (i + 1 >= argc) fail("raw needs bytes");
            p.raw(argv[++i]);
        } else if (step == "expect-end") {
            p.expect_end(number(argv, i, argc));
        } else if (step == "read-short") {
            p.read_short(number(argv, i, argc));
        } else if (step == "expect-quiet") {
            p.expect_quiet(number(argv, i, argc));
        } else if (step == "drop") {
            if (!p.accepted) fail("drop without accept");
            p.accepted.reset();
        } else if (step == "sleep") {
            std::this_thread::sleep_for(milliseconds(number(argv, i, argc)));
        } else {
            fail("unknown step " + step);
        }
    }
    return 0;
}
