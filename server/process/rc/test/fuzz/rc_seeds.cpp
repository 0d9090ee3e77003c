// Seeds of the control daemon's targets: talk records made ready for the wire by the daemon's
// own converter, and API requests.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "api.h"
#include "seed_writer.h"

namespace seeds {

namespace {

// A talk request in host order made ready for the wire by the daemon's own converter.
Bytes talk_request(int code, size_t size, const std::string& name = "", size_t at = 4) {
    Bytes b(size, 0);
    std::memcpy(b.data() + at, name.data(), std::min(name.size(), size - at));
    rc_api_convert_rctalk_idata(code, b.data(), 1);
    const uint32_t wire = htonl(static_cast<uint32_t>(code));
    std::memcpy(b.data(), &wire, 4);
    return b;
}

// A talk reply in host order turned into network order by the same converter.
Bytes talk_reply(int code, Bytes host) {
    Bytes b{1, static_cast<uint8_t>(code)};
    rc_api_convert_rctalk_odata(code, host.data(), static_cast<int>(host.size()), 1);
    b.insert(b.end(), host.begin(), host.end());
    return b;
}

}  // namespace

void rc_seeds() {
    // rc_talk: mode byte (0 request, 2 request without reply, 1 reply), then the record.
    for (int code = 0; code < RC_TALK_NUM; ++code) {
        const size_t size = static_cast<size_t>(rc_api_talkctl_callbacks[code].idatasize);
        Bytes b{0};
        const Bytes rec = talk_request(code, size, size >= 36 ? "g1" : "");
        b.insert(b.end(), rec.begin(), rec.end());
        put("rc_talk", "request_" + std::to_string(code), b);
    }
    Bytes no_nul{0};
    const Bytes unterminated = talk_request(RC_TALK_GET_GRP_FLG, 36, std::string(32, 'g'));
    no_nul.insert(no_nul.end(), unterminated.begin(), unterminated.end());
    put("rc_talk", "name_without_nul", no_nul);
    Bytes no_reply{2};
    const Bytes stat = talk_request(RC_TALK_GET_GRP_STAT, 36, "g1");
    no_reply.insert(no_reply.end(), stat.begin(), stat.end());
    put("rc_talk", "reply_without_place", no_reply);
    Bytes shm2(4 + 2 * sizeof(RC_TALKDAT_GRPFLG), 0);
    shm2[0] = 2;
    std::memcpy(shm2.data() + 4, "g1", 2);
    put("rc_talk", "reply_shm2", talk_reply(RC_TALK_GET_SHM2, shm2));
    Bytes lying = talk_reply(RC_TALK_GET_SHM3, Bytes(4 + sizeof(RC_TALKDAT_RSCSRV), 0));
    lying[2] = 0xff;
    put("rc_talk", "reply_shm3_lying_count", lying);
    Bytes osm(4 + 432, 0);
    osm[0] = 1;
    put("rc_talk", "reply_shmosm", talk_reply(RC_TALK_GET_SHMOSM, osm));
    put("rc_talk", "reply_rsc_data", talk_reply(RC_TALK_GET_RSC_DATA, Bytes(40, 0x3f)));
    put("rc_talk", "reply_srv_flg", talk_reply(RC_TALK_GET_SRV_FLG, Bytes(16, 1)));

    // rc_request: callback code, then the request.
    auto request = [](uint8_t code, const std::string& name, size_t size) {
        Bytes b{code};
        b.resize(1 + size, 0);
        std::memcpy(b.data() + 1, name.data(), std::min(name.size(), size));
        return b;
    };
    put("rc_request", "enum_srv", request(11, "", 0));
    put("rc_request", "enum_rsc", request(13, "g1", 288));
    put("rc_request", "grp_info", request(19, "g1", 256));
    put("rc_request", "rsc_info", request(20, "r1", 256));
    put("rc_request", "rsc_prop", request(31, "exec@r1", 256));
    put("rc_request", "rsc_params", request(33, "r1", 388));
    put("rc_request", "srv_info_ex", request(35, "s1", 256));
    put("rc_request", "rsccom", request(46, "g1", 544));
    put("rc_request", "name_without_nul", request(19, std::string(256, 'g'), 256));
    Bytes talk = talk_request(RC_TALK_GET_VER_EX, 4);
    talk.insert(talk.begin(), 0);
    put("rc_request", "talk", talk);
}

}  // namespace seeds
