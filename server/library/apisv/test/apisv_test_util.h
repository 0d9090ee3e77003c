// Helpers of the server tests: a server started in-process on loopback with a scripted
// callback, and a plain API client over TCP.
#pragma once

#include <string>
#include <vector>

#include "asv_internal.h"

constexpr uint16_t TEST_PORT = 29101;

// Rules every server needs: the server enumeration run at start.
extern const char* const BASE_SCRIPT;

struct TestServer {
    explicit TestServer(const std::string& script, unsigned maxsv = 2, const char* allow = "",
                        APICOM_RECV_LIMITS limits = {1u << 20, 2000}, unsigned myindex = 0,
                        int idle_ms = ASV_DEFAULT_IDLE_MS);
    ~TestServer();
    int started = -1;
};

struct TestClient {
    int fd = -1;
    ~TestClient();
    // bind_addr: local address to connect from (null: any).
    bool connect_to(const char* addr = "127.0.0.1", const char* bind_addr = nullptr);
    bool send_raw(const void* p, size_t n);
    bool send_request(int32_t code, const void* payload, size_t n, const char* type = "test");
    // Receives one reply and converts it to host order; false when the connection ended.
    bool receive(std::vector<uint8_t>& reply, int timeout_ms = 5000);
    // True when the server closed the connection without sending anything.
    bool closed_without_reply(int timeout_ms = 5000);
};

const MOXAPI_HDR& hdr_of(const std::vector<uint8_t>& msg);

// Runs a worker in-process as the dispatch does, on a request buffer of exactly the given
// size; returns the worker's result and the reply (host order, or wire order with convert).
int run_request(int32_t code, const void* payload, size_t n, std::vector<uint8_t>& reply,
                bool convert = false);
