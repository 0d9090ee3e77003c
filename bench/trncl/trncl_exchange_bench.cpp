// One request and its reply on an open transaction connection (communication thread, wait
// on its completion flag, join) against the same bytes sent and received directly on a
// loopback socket, for several payload sizes. Both talk to the same in-process echo server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testfile.h"
#include "trncl_int.h"

namespace {

constexpr const char* kInst = "/opt/vek/kestravion";

void write_file(const std::string& rel, const std::string& text) {
    testfile::write_file(std::string(kInst) + "/" + rel, text);
}

bool read_all(int fd, void* buf, size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    for (size_t got = 0; got < len;) {
        ssize_t n = recv(fd, p + got, len - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void* buf, size_t len) {
    auto* p = static_cast<const unsigned char*>(buf);
    for (size_t sent = 0; sent < len;) {
        ssize_t n = send(fd, p + sent, len - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Answers every request with code + 1 and a payload of the request's size.
void echo(int fd) {
    std::vector<unsigned char> buf;
    for (;;) {
        TRANS_PACKET_HEADER_INFO h;
        if (!read_all(fd, &h, sizeof h)) break;
        uint32_t size = ntohl(h.size);
        buf.resize(sizeof h + size);
        if (size > 0 && !read_all(fd, buf.data() + sizeof h, size)) break;
        h.ncode = static_cast<int32_t>(htonl(ntohl(static_cast<uint32_t>(h.ncode)) + 1));
        std::memcpy(buf.data(), &h, sizeof h);
        if (!write_all(fd, buf.data(), buf.size())) break;
    }
    close(fd);
}

int start_server() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(s, 16);
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    std::thread([s] {
        for (;;) {
            int fd = accept(s, nullptr, nullptr);
            if (fd < 0) return;
            std::thread(echo, fd).detach();
        }
    }).detach();
    return ntohs(sa.sin_port);
}

double per_second(int count, std::chrono::steady_clock::time_point t0) {
    return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    write_file("etc/policy/all.pol",
               "<root><all><charset>ASCII</charset><path>/opt/vek/kestravion</path>"
               "<edition>X</edition><version>1</version></all></root>");
    write_file("etc/policy/log.pol",
               "<root><log><log><level>4</level><size>1000</size></log></log></root>");
    write_file("etc/policy/cluster.pol",
               "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>");
    write_file("etc/policy/trnsv.pol", "<root><trnsv/></root>");
    write_file(
        "etc/policy/trncl.pol",
        "<root><trncl><type>trncl</type><version>1.0.0</version><log><level>4</level>"
        "<size>1000</size></log><packet><recv>65536</recv><send>65536</send><max>500076</max>"
        "</packet><communication><connect><retry>0</retry><timeout>5</timeout></connect>"
        "<response><retry>0</retry><timeout>10</timeout></response></communication>"
        "</trncl></root>");
    write_file("etc/mox.conf", "<root><cluster><trns><port>1</port></trns></cluster></root>");
    if (trncl_initialize() != 0) {
        std::fprintf(stderr, "trncl_initialize failed\n");
        return 1;
    }
    const int port = start_server();
    char ip[1][TRNCL_IP_LEN] = {"127.0.0.1"};
    int size = 0;
    trncl_createnodelist(1, nullptr, ip, &size);
    std::vector<char> nodes(static_cast<size_t>(size));
    trncl_createnodelist(1, reinterpret_cast<PTRNCL_NODE_INFO>(nodes.data()), ip, &size);
    void* hdl = nullptr;
    if (trncl_connect(reinterpret_cast<PTRNCL_NODE_INFO>(nodes.data()), port, &hdl) != 0) {
        std::fprintf(stderr, "trncl_connect failed\n");
        return 1;
    }
    auto* cn = static_cast<PTRNCL_CONNECTION_INFO>(hdl);

    int raw = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(raw, reinterpret_cast<sockaddr*>(&sa), sizeof sa);

    std::printf("%-10s %16s %16s %8s\n", "payload", "exchange/s", "raw loopback/s", "ratio");
    for (uint32_t payload : {0u, 64u, 4096u, 65536u, 500000u}) {
        const int n = payload >= 65536 ? count / 10 : count;
        std::vector<unsigned char> packet(sizeof(TRANS_PACKET_HEADER_INFO) + payload, 'p');
        auto t0 = std::chrono::steady_clock::now();
        int done = 0;
        for (; done < n; ++done) {
            void* req = std::malloc(packet.size());
            std::memcpy(req, packet.data(), packet.size());
            trncl_make_packet(static_cast<TRANS_PACKET_HEADER_INFO*>(req), TRANS_REQ_GET_PARAM, 1,
                              0, payload, payload);
            cn->tdinfo.comm.preq = req;
            cn->tdinfo.comm.reqsize = static_cast<int>(packet.size());
            int thret = 0;
            bool ok = trncl_exchange(cn, 10, &thret) == TRNCL_XCHG_OK;
            trncl_exchange_free(cn);
            if (!ok) break;
        }
        const double xrate = per_second(done, t0);

        std::vector<unsigned char> reply(packet.size());
        trncl_make_packet(reinterpret_cast<TRANS_PACKET_HEADER_INFO*>(packet.data()),
                          TRANS_REQ_GET_PARAM, 1, 0, payload, payload);
        trncl_conv_byteorder(packet.data(), TRNCL_CONV_REQ_HEAD);
        t0 = std::chrono::steady_clock::now();
        int rdone = 0;
        for (; rdone < n; ++rdone)
            if (!write_all(raw, packet.data(), packet.size()) ||
                !read_all(raw, reply.data(), reply.size()))
                break;
        const double rrate = per_second(rdone, t0);
        std::printf("%-10u %16.0f %16.0f %8.2f\n", payload, xrate, rrate, xrate / rrate);
        if (done < n || rdone < n)
            std::printf("  (stopped early: %d/%d exchanges, %d/%d raw)\n", done, n, rdone, n);
    }
    close(raw);
    trncl_disconnect(hdl, reinterpret_cast<PTRNCL_NODE_INFO>(nodes.data()));
    trncl_terminate();
    return 0;
}
