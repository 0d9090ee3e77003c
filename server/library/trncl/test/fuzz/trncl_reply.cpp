// Replies of the transaction servers as the transaction client library reads them: a
// reply packet from a stream by trncl_recv (header byte order, the packet check, the
// payload in pieces), and the node list the node-list requests return, rebuilt into a
// caller's buffer of a fuzzed capacity. The first byte picks the reader.
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "trncl_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    if (pick % 2 == 0) {
        // Small pieces, so that a payload spans several reads.
        gtrnclpol.recv_packet_size = 1 + pick % 64;
        fuzz::SocketFeed feed(in);
        if (!feed.ok()) return 0;
        void* reply = nullptr;
        trncl_recv(feed.sock(), &reply);
        std::free(reply);
        return 0;
    }
    const int capacity = (pick >> 1) * 64;
    std::vector<unsigned char> list(in.begin(), in.end());
    auto* nodes = static_cast<PTRNCL_NODE_INFO>(std::malloc(capacity ? capacity : 1));
    int num = 0;
    int used = 0;
    trncl_build_list(list, nodes, capacity, &num, &used, "fuzz");
    std::free(nodes);
    return 0;
}
