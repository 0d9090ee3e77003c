// What the volume-manager tools print, as the operations read it: the first byte picks the
// reader (vgs attribute listing for three groups, a failed zpool import's holder, a zpool
// health listing), the rest is the output. Readers must stay inside the text and give only
// what they may give.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "volmgr_func.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    const std::string text(reinterpret_cast<const char*>(in.data()), in.size());
    switch (pick % 3) {
        case 0: {
            LVM_VGINFO nodes[3] = {};
            const char* names[] = {"vg1", "vg10", "x.vg-1"};
            for (int i = 0; i < 3; ++i) {
                std::strcpy(nodes[i].name, names[i]);
                nodes[i].next = i < 2 ? &nodes[i + 1] : nullptr;
            }
            static LVM_PARAM p;
            p.vginfolist = nodes;
            const unsigned int r = lvm_parse_vgs(&p, text.c_str());
            if (r != 0 && (r & ~0x87ffu) != 0) __builtin_trap();
            for (const LVM_VGINFO& n : nodes)
                if ((n.status & ~0x87ffu) != 0) __builtin_trap();
            p.vginfolist = nullptr;
            break;
        }
        case 1: {
            char host[64];
            zpool_holder(text.c_str(), host, sizeof host);
            const size_t len = std::strlen(host);
            if (len >= sizeof host || std::strchr(host, ' ') != nullptr) __builtin_trap();
            if (len > 0 && text.find(std::string(host) + " (hostid: ") == std::string::npos &&
                len < sizeof host - 1)
                __builtin_trap();
            break;
        }
        default: {
            const int h = zpool_health_of(text.c_str());
            if (h != -1 && (h < 0x41 || h > 0x46)) __builtin_trap();
        }
    }
    return 0;
}
