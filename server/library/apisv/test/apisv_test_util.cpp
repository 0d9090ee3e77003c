/*
 * Drives the API server for the tests along two routes. TestServer starts it on a loopback port
 * and TestClient exchanges framed messages with it over TCP, while run_request skips the network
 * and calls a worker directly. On both routes the request header is put in wire order and the
 * reply is copied into a vector, so callers own no raw buffers. The scripted callback is shared by
 * the process, so its rules must be loaded before a server starts.
 */
#include "apisv_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "script.h"

const char* const BASE_SCRIPT = "11 0 names node1 node2\n";

TestServer::TestServer(const std::string& script, unsigned maxsv, const char* allow,
                       APICOM_RECV_LIMITS limits, unsigned myindex, int idle_ms) {
    // The base rules come first, and the first matching rule answers, so a script cannot override
    // the server names given there.
    std::string err = api_script().load(std::string(BASE_SCRIPT) + script);
    EXPECT_EQ(err, "");
    AsvSettings s;
    s.info.lstn = TEST_PORT;
    s.info.maxsv = maxsv;
    // Four connections per server with a floor of 16: maxsv 2 gives 8 and is raised to 16, maxsv 5
    // gives 20.
    s.info.maxcon = maxsv * 4 < 16 ? 16 : maxsv * 4;
    s.info.myindex = myindex;
    s.info.termtout = 5000;
    s.limits = limits;
    s.idle_ms = idle_ms;
    s.allow.add_loopback();
    s.allow.add_list(allow);
    started = asv_start(s, api_script_callback);
    EXPECT_EQ(started, 0);
}

TestServer::~TestServer() {
    if (started == 0) {
        EXPECT_EQ(asv_stop(), 0);
    }
}

TestClient::~TestClient() {
    if (fd >= 0) close(fd);
}

bool TestClient::connect_to(const char* addr, const char* bind_addr) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks one; just the source address is fixed.
    if (bind_addr != nullptr) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        inet_pton(AF_INET, bind_addr, &b.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof(b)) != 0) return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(TEST_PORT);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

bool TestClient::send_raw(const void* p, size_t n) {
    return tcp_send(fd, p, n, AC_ERROR_BASE) == 0;
}

bool TestClient::send_request(int32_t code, const void* payload, size_t n, const char* type) {
    MOXAPI_HDR h{};
    std::memcpy(h.magicwd, "mox", 3);
    std::memcpy(h.version, "1.0", 3);
    // The header is zeroed and the last byte is left out of the copy, so a type that is too long
    // is cut but stays terminated.
    std::strncpy(h.clsinfo.type, type, sizeof(h.clsinfo.type) - 1);
    h.code = static_cast<int32_t>(htonl(static_cast<uint32_t>(code)));
    // Both lengths count the payload alone, without the header.
    h.size = h.allsize = htonl(static_cast<uint32_t>(n));
    std::vector<uint8_t> msg(MOXAPI_HDR_SIZE + n, 0);
    std::memcpy(msg.data(), &h, MOXAPI_HDR_SIZE);
    if (n != 0) std::memcpy(msg.data() + MOXAPI_HDR_SIZE, payload, n);
    return send_raw(msg.data(), msg.size());
}

bool TestClient::receive(std::vector<uint8_t>& reply, int timeout_ms) {
    APICOM_RECV_LIMITS lim{64u << 20, timeout_ms};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    void* msg = nullptr;
    size_t size = 0;
    if (recv_data(fd, &msg, &size, AC_ERROR_BASE, &lim) != 0) return false;
    api_ntoh(msg);
    reply.assign(static_cast<uint8_t*>(msg), static_cast<uint8_t*>(msg) + size);
    std::free(msg);
    return true;
}

bool TestClient::closed_without_reply(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char c;
    // Zero from recv means an orderly close. Arriving data, a reset or a timeout gives false.
    return recv(fd, &c, 1, 0) == 0;
}

const MOXAPI_HDR& hdr_of(const std::vector<uint8_t>& msg) {
    return *reinterpret_cast<const MOXAPI_HDR*>(msg.data());
}

int run_request(int32_t code, const void* payload, size_t n, std::vector<uint8_t>& reply,
                bool convert) {
    auto* req = static_cast<uint8_t*>(std::malloc(MOXAPI_HDR_SIZE + n));
    std::memset(req, 0, MOXAPI_HDR_SIZE);
    make_hdr(code, 0, static_cast<int>(n), reinterpret_cast<MOXAPI_HDR*>(req));
    std::strcpy(reinterpret_cast<MOXAPI_HDR*>(req)->clsinfo.type, "grp");
    // The header is converted before the payload is copied in, so the payload reaches the worker
    // exactly as the caller wrote it; its integers must already be in wire order.
    api_hton(req);
    if (n != 0) std::memcpy(req + MOXAPI_HDR_SIZE, payload, n);
    const AsvWorker* w = find_worker(code);
    if (w == nullptr) {
        std::free(req);
        return -1;
    }
    MOXAS_SOCKETS conn{};
    std::strcpy(conn.ipaddr, "127.0.0.1");
    void* out = nullptr;
    int size = 0;
    int rc = run_worker(*w, req, &out, &size, convert ? 1 : 0, &conn);
    std::free(req);
    // Cleared first, so a worker without output leaves an empty reply and not the previous one.
    reply.clear();
    if (out != nullptr) {
        reply.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size);
        std::free(out);
    }
    return rc;
}
