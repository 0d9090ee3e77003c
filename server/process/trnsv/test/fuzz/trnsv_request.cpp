// Requests to the transaction server as one connection sends them: the header in either
// form (three magic words, the Windows peer's longer header), the packet check, the
// payload, then the request's handler through the dispatch table, request after request
// until the stream ends or the server would drop the connection. The settings name a
// command whose program does not exist and the status plug-in types, so the handlers'
// payload checks are reached while nothing is ever run.
#include <signal.h>

#include <cstring>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "trnsv.h"

namespace {

template <size_t N>
void set(char (&field)[N], const char* text) {
    std::strncpy(field, text, N - 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::stay_on_one_cpu();
    signal(SIGPIPE, SIG_IGN);
    TRNSV_SETTINGS settings;
    set(settings.pol.type, "trnsv");
    set(settings.pol.version, "1.0");
    settings.pol.recv_packet_size = 4096;
    settings.pol.send_packet_size = 65536;
    settings.pol.max_packet_size = TRANS_HEADER_SIZE + TRANS_MAX_PAYLOAD;
    settings.pol.recv_timeout = 1;
    settings.pol.send_timeout = 1;
    TRNSV_COMMAND_INFO cmd{};
    set(cmd.id, "fuzzcmd");
    set(cmd.cmd, "bin/fuzz-no-such-program");
    cmd.timeout_exec = 1;
    cmd.timeout_comm = 1;
    settings.pol.cmdinfo.push_back(cmd);
    for (const char* id : {"moxgetsvcstat", "moxgetgrpstat"}) {
        TRNSV_DLL_INFO d{};
        set(d.id, id);
        set(d.path, "lib/fuzz-no-such-plugin.so");
        settings.pol.dllinfo.push_back(d);
    }
    for (const char* id : {"moxexecnotice", "moxexecclear", "moxexecgrpfo"}) {
        TRNSV_EXPAR_INFO e{};
        set(e.id, id);
        settings.pol.exparinfo.push_back(e);
    }
    set(settings.allpol.instpath, "/tmp/fuzz-trnsv/");
    settings.maxclt = 4;
    trnsv_publish_settings(std::move(settings));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SocketFeed feed({data, size});
    if (!feed.ok()) return 0;
    TRNSV_CONNECT_INFO cn;
    cn.sock = feed.sock();
    set(cn.szhost, "198.18.0.9");
    for (;;) {
        std::vector<unsigned char> packet;
        if (trnsv_request(cn, &packet) != 0) break;
        cn.preq = std::move(packet);
        const bool go_on = trnsv_serve_request(cn);
        feed.drain();
        if (!go_on) break;
    }
    trnsv_release_all_locks(cn);
    return 0;
}
