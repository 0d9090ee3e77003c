// mox-lanhb-gen: sends crafted LAN heartbeat datagrams from inside a server.
//
//   mox-lanhb-gen [-s SRC] [-S SPORT] [-p PORT] [-l LEN] [-m MAGIC] [-n NODEPRI] [-r RSCPRI]
//                 [-v VERSION] [-e EDITION] [-c COUNT] DEST
//
// The datagram is a heartbeat for 32 server slots, cut or zero-padded to LEN bytes;
// SRC binds the source address (IPv4 or IPv6), SPORT the source port (else one the
// system chooses). Exit status 0 when every send worked.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lanhb_packet.h"

int main(int argc, char** argv) {
    std::string src, sport, port = "29002", magic = "lanhb", version = "1.0.0",
                            edition = "standard";
    int len = 576, nodepri = 0, rscpri = 0, count = 1;
    int opt;
    while ((opt = getopt(argc, argv, "s:S:p:l:m:n:r:v:e:c:")) != -1) {
        switch (opt) {
            case 's':
                src = optarg;
                break;
            case 'S':
                sport = optarg;
                break;
            case 'p':
                port = optarg;
                break;
            case 'l':
                len = std::atoi(optarg);
                break;
            case 'm':
                magic = optarg;
                break;
            case 'n':
                nodepri = std::atoi(optarg);
                break;
            case 'r':
                rscpri = std::atoi(optarg);
                break;
            case 'v':
                version = optarg;
                break;
            case 'e':
                edition = optarg;
                break;
            case 'c':
                count = std::atoi(optarg);
                break;
            default:
                return 2;
        }
    }
    if (optind + 1 != argc || len < 0 || len > 65000) {
        std::fprintf(stderr, "usage: mox-lanhb-gen [options] DEST\n");
        return 2;
    }
    std::vector<uint8_t> buf(std::max<size_t>(lanhb_packet_len(32), static_cast<size_t>(len)));
    lanhb_packet_init(std::span(buf.data(), lanhb_packet_len(32)), false, edition.c_str(),
                      version.c_str(), nodepri, 32);
    std::memset(buf.data(), 0, 8);
    std::memcpy(buf.data(), magic.data(), std::min<size_t>(magic.size(), 8));
    lanhb_packet_set_rsc(buf, rscpri, 0);
    buf.resize(static_cast<size_t>(len));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* dst = nullptr;
    if (getaddrinfo(argv[optind], port.c_str(), &hints, &dst) != 0) return 1;
    int fd = socket(dst->ai_family, SOCK_DGRAM, 0);
    if (fd < 0) return 1;
    if (!src.empty() || !sport.empty()) {
        addrinfo* local = nullptr;
        hints.ai_family = dst->ai_family;
        hints.ai_flags = AI_PASSIVE;
        if (getaddrinfo(src.empty() ? nullptr : src.c_str(),
                        sport.empty() ? nullptr : sport.c_str(), &hints, &local) != 0 ||
            bind(fd, local->ai_addr, local->ai_addrlen) != 0) {
            std::perror("bind");
            return 1;
        }
        freeaddrinfo(local);
    }
    int status = 0;
    for (int i = 0; i < count; ++i)
        if (sendto(fd, buf.data(), buf.size(), 0, dst->ai_addr, dst->ai_addrlen) < 0) status = 1;
    close(fd);
    freeaddrinfo(dst);
    return status;
}
