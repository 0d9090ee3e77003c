// Answers of older agents to requests 50, 37 and 57 carry 32-bit sizes; the requester widens
// them in place to the 64-bit sizes of the current records, within the bytes it has.
#include <arpa/inet.h>

#include <cstring>

#include "agt_proto.h"

namespace agt {
namespace {

// A 32-bit size in network order becomes the 64-bit one (most significant byte first).
void widen(const uint8_t* from, uint8_t* to) {
    uint8_t four[4];
    std::memcpy(four, from, 4);
    std::memset(to, 0, 4);
    std::memcpy(to + 4, four, 4);
}

}  // namespace

uint64_t read_size(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

bool widen_old_result(int request, std::span<uint8_t> res) {
    if (res.size() < sizeof(AGENT_RESULT)) return false;
    uint32_t raw = 0;
    std::memcpy(&raw, res.data(), sizeof(raw));
    const auto data_size = static_cast<int32_t>(ntohl(raw));
    uint8_t* r = res.data();
    if (request == 50 &&
        data_size == static_cast<int32_t>(sizeof(AGENT_RESULT_GET_NMP_DETAIL_OLD)) &&
        res.size() >= sizeof(AGENT_RESULT_GET_NMP_DETAIL)) {
        uint8_t nmp[4];
        std::memcpy(nmp, r + 20, 4);
        widen(r + 16, r + 16);
        widen(nmp, r + 24);
        return true;
    }
    if (request == 37 && data_size == 12 && res.size() >= sizeof(AGENT_RESULT_GET_DEVICE_SIZE)) {
        widen(r + 8, r + 8);
        return true;
    }
    if (request == 57 && data_size == 180 && res.size() >= 188) {
        uint8_t nmp[4];
        uint8_t now[4];
        std::memcpy(nmp, r + 172, 4);
        std::memcpy(now, r + 176, 4);
        widen(r + 168, r + 168);
        widen(nmp, r + 176);
        std::memcpy(r + 184, now, 4);
        return true;
    }
    return false;
}

}  // namespace agt
