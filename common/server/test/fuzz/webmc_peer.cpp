// What another web manager, or anything answering on a probed address and port, can make
// moxwebmc read: a reply through the HTTP head and entity reader over a socket pair, and the
// cluster answer lines parsed into a cluster record; and what a management client sends
// outside HTTP requests: the registry's version and port values, a push registration and
// the heartbeats of a push connection. The first byte selects the reader and, for the
// socket, the receive buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "realtime.h"
#include "registry.h"
#include "search.h"

namespace {

void reply(std::span<const uint8_t> in, int bufsize) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    // Within the pair's buffer, so the write never waits; the closed end ends any read.
    size_t n = std::min<size_t>(in.size(), 100000);
    ssize_t w = n ? write(sv[0], in.data(), n) : 0;
    (void)w;
    shutdown(sv[0], SHUT_WR);
    std::vector<char> buf(static_cast<size_t>(bufsize));
    int len = bufsize;
    if (recv_http_entity(sv[1], buf.data(), &len) == 0 && len > 0) {
        CLUSTER_INFO rec;
        AnalyzeClusterInfo(buf.data(), &rec);
    }
    close(sv[0]);
    close(sv[1]);
}

// The input as a socket's unread bytes (at most the pair's buffer), the writing end closed.
bool pair_with(std::span<const uint8_t> in, int sv[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return false;
    size_t n = std::min<size_t>(in.size(), 100000);
    ssize_t w = n ? write(sv[0], in.data(), n) : 0;
    (void)w;
    shutdown(sv[0], SHUT_WR);
    return true;
}

void registry_values(std::span<const uint8_t> in) {
    std::string text(reinterpret_cast<const char*>(in.data()), in.size());
    PARAMLIST list;
    getGetParameter(text.c_str(), &list);
    if (const char* v = getParamVal(&list, "ClientVersion")) client_version_code(v);
    if (const char* v = getParamVal(&list, "ClientPort")) client_port_number(v);
    client_version_code(text.c_str());
}

void push(std::span<const uint8_t> in, bool registration) {
    int sv[2];
    if (!pair_with(in, sv)) return;
    if (registration) {
        // Refused after its first read (update method 0), as no realtime thread runs here.
        connection cn{};
        std::snprintf(cn.ip, sizeof cn.ip, "198.18.1.9");
        cn.sock_type = AF_INET;
        g_conf.update_method = 0;
        create_realtime_update_connect(&cn, sv[1]);
    } else {
        read_push_heartbeats(sv[1], "198.18.1.9");
        close(sv[1]);
    }
    close(sv[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    uint8_t sel = fuzz::take_byte(in);
    static const int kSizes[] = {12289, 2, 64, 1024};
    switch (sel % 5) {
        case 0:
            reply(in, kSizes[(sel / 5) % 4]);
            break;
        case 1: {
            std::string text(reinterpret_cast<const char*>(in.data()), in.size());
            CLUSTER_INFO rec;
            AnalyzeClusterInfo(text.c_str(), &rec);
            break;
        }
        case 2:
            registry_values(in);
            break;
        default:
            push(in, sel % 5 == 3);
            break;
    }
    return 0;
}
