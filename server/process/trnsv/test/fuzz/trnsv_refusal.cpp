// What a peer the transaction server refuses can make it read: the bytes of one connection
// gathered by the refusal thread's step (magic, either header form, never a payload), the
// header check and the status-28 answer, until the step says the connection is done.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "fuzz_support.h"
#include "trnsv.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    TRNSV_SETTINGS settings;
    std::strncpy(settings.pol.type, "trnsv", sizeof settings.pol.type - 1);
    std::strncpy(settings.pol.version, "1.0", sizeof settings.pol.version - 1);
    settings.pol.recv_packet_size = 4096;
    settings.pol.send_packet_size = 65536;
    std::strncpy(settings.allpol.instpath, "/tmp/fuzz-trnsv/", sizeof settings.allpol.instpath - 1);
    trnsv_publish_settings(std::move(settings));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SocketFeed feed({data, size});
    if (!feed.ok()) return 0;
    TRNSV_REFUSAL r;
    r.cn.sock = feed.sock();
    std::strncpy(r.cn.szhost, "198.18.0.9", sizeof r.cn.szhost - 1);
    r.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Every byte is there and the stream then ends: each step reads or sees the end.
    while (!trnsv_refusal_step(r)) {
    }
    feed.drain();
    return 0;
}
