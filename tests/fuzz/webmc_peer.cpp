// What another web manager, or anything answering on a probed address and port, can make
// moxwebmc read: a reply through the HTTP head and entity reader over a socket pair, and the
// cluster answer lines parsed into a cluster record. The first byte selects the reader and,
// for the socket, the receive buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    uint8_t sel = fuzz::take_byte(in);
    static const int kSizes[] = {12289, 2, 64, 1024};
    if (sel & 1) {
        std::string text(reinterpret_cast<const char*>(in.data()), in.size());
        CLUSTER_INFO rec;
        AnalyzeClusterInfo(text.c_str(), &rec);
    } else {
        reply(in, kSizes[(sel >> 1) % 4]);
    }
    return 0;
}
