// Cluster API messages: one whole message read from a stream by recv_data under receive
// limits, then what each side does with it: the client converts a reply (api_ntoh and
// param_ntoh), the server runs the worker of the request code as its connection thread
// does. The bytes after the message are what the control daemon's callback answers, so
// the workers' checks of that output are fuzzed too.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "apicom.h"
#include "asv_internal.h"
#include "fuzz_support.h"

namespace {

std::vector<uint8_t> g_answer;

int callback(int, void*, int, void** out, int* outsize) {
    if (g_answer.empty()) return 0;
    *out = std::malloc(g_answer.size());
    std::memcpy(*out, g_answer.data(), g_answer.size());
    *outsize = static_cast<int>(g_answer.size());
    return 0;
}

void* copy_of(const void* msg, size_t size) {
    void* c = std::malloc(size);
    std::memcpy(c, msg, size);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    init_workers(callback, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SocketFeed feed({data, size});
    if (!feed.ok()) return 0;
    const APICOM_RECV_LIMITS limits{1u << 16, 1000};
    void* msg = nullptr;
    size_t n = 0;
    if (recv_data(feed.sock(), &msg, &n, AS_ERROR_BASE, &limits) != 0) return 0;
    g_answer.clear();
    uint8_t buf[4096];
    for (ssize_t got; (got = read(feed.sock(), buf, sizeof buf)) > 0;)
        g_answer.insert(g_answer.end(), buf, buf + got);

    void* reply = copy_of(msg, n);
    api_ntoh(reply);
    std::free(reply);
    for (uint32_t type : {0u, 1u}) {
        void* param = copy_of(msg, n);
        param_ntoh(param, type);
        std::free(param);
    }

    const auto* hdr = static_cast<const MOXAPI_HDR*>(msg);
    if (const AsvWorker* w = find_worker(static_cast<int32_t>(ntohl(hdr->code)))) {
        MOXAS_SOCKETS conn{};
        std::strcpy(conn.ipaddr, "127.0.0.1");
        void* out = nullptr;
        int outsize = 0;
        run_worker(*w, msg, &out, &outsize, 1, &conn);
        std::free(out);
    }
    std::free(msg);
    return 0;
}
