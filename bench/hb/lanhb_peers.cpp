// Synthetic LAN heartbeat peers and the bare receive loop they are measured against.
//
//   lanhb_peers send [-p PORT] [-r ROUNDS] [-g GAP_US] SRC,NODEPRI,RSCPRI,DEST ...
//       every round sends one heartbeat datagram per peer (from SRC, a local address, to
//       DEST) and then waits GAP_US microseconds; prints "sent N"
//   lanhb_peers sink [-p PORT] [-i IDLE_MS]
//       receives datagrams on PORT (IPv6 socket, IPv4-mapped included) until none came
//       for IDLE_MS; prints "received N cpu_us U" (its own user + system time)
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cs_fd.h"
#include "lanhb_packet.h"

namespace {

// Produces or absorbs a stream of equally sized datagrams, with maxnode fixing the size for both
// modes. The sender prepares a bound socket and a complete packet per peer, so that a round only
// stamps the time and sends. The sink prints "ready" once it is bound; start the sender after
// that, since datagrams for an unbound port are lost.
constexpr int maxnode = 32;

// Each peer has its own socket because bind sets the source address; the packet is built once and
// reused in every round.
struct Peer {
    cs::UniqueFd fd;
    sockaddr_storage dest{};
    socklen_t destlen = 0;
    std::vector<uint8_t> packet;
};

bool resolve(const std::string& host, const char* port, sockaddr_storage* out, socklen_t* len) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    // Numeric addresses only, so no name lookup can delay or alter a run; a host name makes the
    // call fail with the outputs untouched.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port, &hints, &res) != 0) return false;
    std::memcpy(out, res->ai_addr, res->ai_addrlen);
    *len = res->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

// "SRC,NODEPRI,RSCPRI,DEST"
bool make_peer(const char* spec, const char* port, Peer* p) {
    std::string s(spec);
    std::vector<std::string> f;
    for (size_t at = 0;;) {
        size_t comma = s.find(',', at);
        // For the last field comma is npos, and substr cuts the huge length down to the rest of
        // the string. "a,1,2,b" gives four fields; "a,1,2" gives three and is refused.
        f.push_back(s.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    if (f.size() != 4) return false;
    sockaddr_storage src{};
    socklen_t srclen = 0;
    // Port "0" lets the kernel pick the source port. The socket takes the family of SRC, so DEST
    // must be of the same one.
    if (!resolve(f[0], "0", &src, &srclen) || !resolve(f[3], port, &p->dest, &p->destlen))
        return false;
    p->fd = cs::UniqueFd(socket(src.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!p->fd || bind(p->fd.get(), reinterpret_cast<sockaddr*>(&src), srclen) != 0) {
        std::perror(f[0].c_str());
        return false;
    }
    p->packet.resize(lanhb_packet_len(maxnode));
    lanhb_packet_init(p->packet, false, "standard", "1.0.0", std::atoi(f[1].c_str()), maxnode);
    lanhb_packet_set_rsc(p->packet, std::atoi(f[2].c_str()), 0);
    return true;
}

int send_mode(int argc, char** argv, const char* port, long rounds, long gap_us) {
    std::vector<Peer> peers(static_cast<size_t>(argc));
    // All peers are set up before the first send, so one bad argument ends the run with nothing
    // sent.
    for (int i = 0; i < argc; ++i) {
        if (!make_peer(argv[i], port, &peers[static_cast<size_t>(i)])) {
            std::fprintf(stderr, "lanhb_peers: bad peer %s\n", argv[i]);
            return 2;
        }
    }
    long sent = 0;
    for (long r = 0; r < rounds; ++r) {
        for (Peer& p : peers) {
            // The round number serves as the time, so a peer's packet differs from round to round.
            lanhb_packet_set_time(p.packet, static_cast<int32_t>(r));
            // Counts datagrams the kernel accepted; a failed send is skipped and the round goes
            // on.
            if (sendto(p.fd.get(), p.packet.data(), p.packet.size(), 0,
                       reinterpret_cast<sockaddr*>(&p.dest), p.destlen) > 0)
                ++sent;
        }
        // The pause follows the whole burst, so a round lasts the gap plus the sending time: 1,000
        // rounds of 1,000 us take at least 1 s.
        if (gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
    }
    std::printf("sent %ld\n", sent);
    return 0;
}

long cpu_us() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec +
           ru.ru_stime.tv_usec;
}

int sink_mode(const char* port, int idle_ms) {
    cs::UniqueFd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int off = 0;
    // Has to come before bind; with it off, the one IPv6 socket also receives IPv4 datagrams.
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(static_cast<uint16_t>(std::atoi(port)));
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        std::perror("bind");
        return 1;
    }
    std::printf("ready\n");
    // Output to a pipe is buffered, so without the flush a waiting script would see "ready" only
    // at exit.
    std::fflush(stdout);
    // The same work per datagram as the daemon's receiver: one recvfrom with the source.
    std::vector<uint8_t> buf(lanhb_packet_len(maxnode) + 1);
    long received = 0;
    // -1 means no datagram yet; 0 would be a possible CPU time.
    long start = -1;
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        // Waits without limit for the first datagram, so the sender may start late; the idle limit
        // applies only after that.
        if (poll(&p, 1, received == 0 ? -1 : idle_ms) <= 0) break;
        sockaddr_storage from{};
        socklen_t fromlen = sizeof from;
        if (recvfrom(fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     &fromlen) > 0) {
            // Read after the first datagram has arrived, which leaves process start and socket
            // setup out of the CPU figure.
            if (start < 0) start = cpu_us();
            ++received;
        }
    }
    std::printf("received %ld cpu_us %ld\n", received, start < 0 ? 0 : cpu_us() - start);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    const char* port = "29002";
    long rounds = 1000, gap_us = 1000;
    int idle_ms = 1000;
    int opt;
    // argv[1] is the mode word, so option parsing begins after it; what remains from optind on are
    // the peers.
    optind = 2;
    while ((opt = getopt(argc, argv, "p:r:g:i:")) != -1) {
        switch (opt) {
            case 'p':
                port = optarg;
                break;
            case 'r':
                rounds = std::atol(optarg);
                break;
            case 'g':
                gap_us = std::atol(optarg);
                break;
            case 'i':
                idle_ms = std::atoi(optarg);
                break;
            default:
                return 2;
        }
    }
    if (mode == "send") return send_mode(argc - optind, argv + optind, port, rounds, gap_us);
    if (mode == "sink") return sink_mode(port, idle_ms);
    std::fprintf(stderr, "usage: lanhb_peers send|sink ...\n");
    return 2;
}
