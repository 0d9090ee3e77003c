// A peer's bytes on the mirror driver's connections: the first byte picks the connection
// (data, ACK2, HB server, HB client, or with bit 4 an ICMP packet of the echo check, bit 5
// IPv6) and how the stream ends (closed, reset, or the thread told to stop); the rest is
// what the peer sent. Each reader runs until it ends the connection, as its thread would;
// a write it takes (plain or compressed vectors) must keep the receive limits, and a
// recovery range (plain or compressed parts) gives the disk only sectors of its range.
#include <cstdlib>
#include <memory>
#include <span>

#include "mirkern_recovery.h"
#include "mirkern_user.h"
#include "mirkern_wire.h"

namespace {

void check_limits(const mirkern_recv_write& w) {
    const head_part& h = w.head;
    if (h.cmd == MK_CMD_SYNC_OLD) {
        if (h.data_size > MIRKERN_PAGE_SIZE) std::abort();
        return;
    }
    if (h.vec_cnt < 1 || h.vec_cnt > MIRKERN_MAX_VEC || h.vec_idx >= h.vec_cnt) std::abort();
    uint64_t carried = 0;
    for (unsigned i = 0; i < h.vec_cnt; i++) {
        if (uint64_t{w.vec_offset[i]} + w.vec_size[i] > MIRKERN_PAGE_SIZE) std::abort();
        if (i >= h.vec_idx) carried += w.vec_size[i];
    }
    if (carried != h.data_size || h.data_size % 512) std::abort();
}

// A part the recovery reader hands to the disk: inside the range its head announced, one
// part long at most, its length its sectors'.
int check_part(void* ctx, const mirkern_recovery_part* p) {
    const head_part& h = *static_cast<const head_part*>(ctx);
    if (p->first < h.start_sector || p->last > h.end_sector || p->first > p->last ||
        p->last - p->first >= MIRKERN_RECOVERY_PART_SECTORS ||
        p->len != (p->last - p->first + 1) * 512)
        std::abort();
    return MIRKERN_RECOVERY_OK;
}

constexpr uint64_t kNmpSectors = 1 << 20;

void data_connection(mirkern_rx* rx) {
    if (!mirkern_read_negotiation(5, rx)) return;
    auto w = std::make_unique<mirkern_recv_write>();
    while (mirkern_read_data_head(5, rx, &w->head, w->raw)) {
        const uint32_t cmd = w->head.cmd;
        if (cmd == MK_CMD_RECOVERY || cmd == MK_CMD_RECOVERY_OLD) {
            if (mirkern_read_recovery(5, rx, &w->head, kNmpSectors, check_part, &w->head) != 0)
                return;
            continue;
        }
        if (cmd != MK_CMD_SYNC && cmd != MK_CMD_SYNC_Z && cmd != MK_CMD_SYNC_OLD) continue;
        const bool taken =
            mirkern_sync_head_ok(5, &w->head) && mirkern_recv_write_payload(5, rx, w.get());
        if (taken) check_limits(*w);
        mirkern_recv_write_free(w.get());
        if (!taken) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 0x10) {  // an ICMP packet on the echo check's raw socket
        icmp_msg m{};
        mirkern_icmp_parse(data + 1, static_cast<int>(size - 1), data[0] & 0x20, &m);
        return 0;
    }
    static const int ends[] = {0, -104, MK_ERESTARTSYS, MK_ETIMEDOUT};
    mkuser::ByteRx source(std::span(data + 1, size - 1), ends[(data[0] >> 2) & 3]);
    mirkern_rx rx = source.rx();
    uint32_t id;
    switch (data[0] & 3) {
        case 0:
            data_connection(&rx);
            break;
        case 1:
            while (mirkern_read_ack2(5, &rx, &id)) {
            }
            break;
        case 2:
            while (mirkern_read_hb_request(5, &rx) == 1) {
            }
            break;
        default:
            short_head h;
            while (mirkern_read_hb_response(&rx, &h) == 1) {
            }
            break;
    }
    mkuser::log_clear();
    return 0;
}
