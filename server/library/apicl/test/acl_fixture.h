// An install tree with two servers of two API interconnects each on loopback addresses, a
// scripted API peer that records what reaches it, and the node-manager segment for the
// interconnect statuses.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apicl.h"

namespace acltest {

inline const std::string kInstPath = "/opt/vek/kestravion";

void write_file(const std::string& rel, const std::string& text);

struct Server {
    std::string name;
    int priority;
    std::vector<std::pair<std::string, std::string>> devices;  // id text, address
};

struct Conf {
    std::string myname = "s1";
    int port = 0;
    int tout = 2;
    std::vector<Server> servers;
    int timeinfo = 1;
    int recv_maxsize = 0;   // "/root/apisv/recv/maxsize"; 0 leaves it out
    int hbr = 4;            // "/root/all/num/hbr": the most interconnects
    std::string heartbeat;  // the "<heartbeat>" element; empty: the three of two_servers
};

// s1 and s2: lanhb1 (priority 1, device 0) and lanhb2 (priority 2, device 1), both API
// interconnects, and comhb1 (priority 0, device 2) which the API may not use.
Conf two_servers(int port);

// Writes the policies and mox.conf and sets this sandbox's host name.
void write_tree(const Conf& c);

// What the peer does with one request.
struct Answer {
    bool silent = false;  // never answer (keep the connection)
    int32_t status = 0;
    std::vector<uint8_t> payload;  // host order; converted by the reply code
    bool param = false;            // convert as a parameter reply of param_type
    uint32_t param_type = 0;
    bool raw = false;  // payload already in wire order
    bool bad_magic = false;

    static Answer quiet() {
        Answer a;
        a.silent = true;
        return a;
    }
    static Answer with(int32_t st, std::vector<uint8_t> p = {}) {
        Answer a;
        a.status = st;
        a.payload = std::move(p);
        return a;
    }
    Answer& as_param(uint32_t type) {
        param = true;
        param_type = type;
        return *this;
    }
    Answer& as_raw() {
        raw = true;
        return *this;
    }
};

struct Received {
    std::string peer;          // client address
    std::string local;         // address the client connected to
    std::vector<uint8_t> msg;  // the request as sent (network order)
    int32_t code() const;
};

// A scripted API peer on all addresses of the sandbox.
class Peer {
  public:
    using Script = std::function<Answer(const Received&)>;
    Peer();
    ~Peer();
    int port() const { return port_; }
    void script(Script s);
    std::vector<Received> received();
    std::vector<std::string> connections();  // "peer>local" per accepted connection
    void clear();

  private:
    void run();
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    Script script_;
    std::vector<Received> got_;
    std::vector<std::string> conns_;
    std::thread thread_;
};

// Node-manager segment with s1 (slot 0) and s2 (slot 1) and the three interconnects, all up.
void nm_create();
void nm_set(const char* type, const char* name, int svid, int stat);
void nm_delete();

// The two servers with the scripted peer on their API port; ends with the library
// uninitialised and the node-manager segment deleted.
class TwoServerTest : public ::testing::Test {
  protected:
    void SetUp() override { write_tree(two_servers(peer.port())); }
    void TearDown() override {
        while (apicl_term("t") == 0) {
        }
        nm_delete();
    }
    Peer peer;
};

// A stand-in transaction server (trnsv-fake) on the given addresses and the configured
// transaction port, answering by its script; stopped when destroyed.
class FakeTrn {
  public:
    FakeTrn(const std::string& script, const std::vector<std::string>& addrs);
    ~FakeTrn();
    bool listening() const { return port_ > 0; }

  private:
    int pid_ = -1;
    int port_ = 0;
    int out_ = -1;
};

// Payload of a plug-in reply (request 32): rts, size, then the output, all as given.
std::string plugin_reply_hex(uint32_t rts, const std::vector<uint32_t>& words);

// Runs one (disabled) test of this binary in a new process and returns its exit status:
// 0 when it passed, -1 when it did not end within 60 seconds.
int run_alone(const std::string& test);

// Waits up to 10 seconds for cond.
bool eventually(const std::function<bool()>& cond);

template <class T>
std::vector<uint8_t> bytes_of(const T& v) {
    auto* p = reinterpret_cast<const uint8_t*>(&v);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

}  // namespace acltest
