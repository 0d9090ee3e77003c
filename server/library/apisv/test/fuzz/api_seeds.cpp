// Seeds of the cluster API targets: requests with the server's own header, and records for
// every converter.
#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "apiconv.h"
#include "asv_internal.h"
#include "seed_writer.h"

namespace seeds {

namespace {

// An API request on the wire, then what the callback answers.
Bytes api_request(int32_t code, const Bytes& payload, const Bytes& answer = {}) {
    MOXAPI_HDR h{};
    // The size covers the payload alone. A receiver therefore stops there, and the answer appended
    // below stays in the stream as separate data.
    make_hdr(code, 0, static_cast<int>(payload.size()), &h);
    std::strcpy(h.clsinfo.type, "fuzz");
    api_hton(&h);
    Bytes b;
    append(b, h);
    b.insert(b.end(), payload.begin(), payload.end());
    b.insert(b.end(), answer.begin(), answer.end());
    return b;
}

}  // namespace

void api_seeds() {
    Bytes name(256, 0);
    std::memcpy(name.data(), "g1", 2);
    Bytes start = name;
    // Adds a zero 4-byte option behind the 256-byte name.
    start.resize(260);
    put("api_message", "grp_start", api_request(MOXAPI_GRP_START, start));
    Bytes names(4 + 2 * sizeof(MOX_NAME), 0);
    // Sets the low byte of a little-endian count, which matches the two entries in the buffer.
    names[0] = 2;
    put("api_message", "srv_enum", api_request(MOXAPI_SRV_ENUM, {}, names));
    Bytes lying = names;
    // The count now claims 255 entries while two are present.
    lying[0] = 0xff;
    put("api_message", "srv_enum_lying_count", api_request(MOXAPI_SRV_ENUM, {}, lying));
    Bytes param = name;
    param.resize(264);
    // Last byte of the big-endian word at 256, so the type reads 1 and the value is converted as
    // an integer.
    param[256 + 3] = 1;
    put("api_message", "rscparam_get", api_request(MOXAPI_RSCPARAM_GET, param, Bytes(40, 7)));
    put("api_message", "rc_talk", api_request(MOXAPI_RC_TALK, text("talk"), text("back")));
    put("api_message", "srvstat_get", api_request(MOXAPI_SRVSTAT_GET, name, Bytes(600, 1)));
    put("api_message", "rscinfo_get", api_request(MOXAPI_RSCINFO_GET, name, Bytes(1700, 2)));
    Bytes cut = api_request(MOXAPI_GRP_START, start);
    // Keeps the 76-byte header and 24 of the 260 payload bytes it announces.
    cut.resize(100);
    put("api_message", "cut_payload", cut);

    // Converter seeds: selector byte (index * 2 + direction), then a record.
    const auto all = apiconv::converters();
    for (size_t i = 0; i < all.size(); ++i) {
        const apiconv::Converter& c = all[i];
        // Room for the head and two entries; a converter may lack either one.
        const size_t size = (c.head ? c.head->size : 0) + (c.entry ? 2 * c.entry->size : 0);
        Bytes b(1 + size, 0x11);
        // The + 1 sets the direction bit: converter 3 gives 7.
        b[0] = static_cast<uint8_t>(i * 2 + 1);
        put("apiconv", c.name, b);
        Bytes truncated(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(1 + size / 2));
        put("apiconv", std::string(c.name) + "_cut", truncated);
        // The count is overwritten just where all four of its bytes lie inside the record.
        if (c.tail == apiconv::Tail::paramnum && c.count_offset + 4 <= size) {
            Bytes lying = b;
            std::memset(lying.data() + 1 + c.count_offset, 0xff, 4);
            put("apiconv", std::string(c.name) + "_lying_count", lying);
        }
    }
    if (const apiconv::Converter* v = apiconv::find_converter("value")) {
        // Yields an index just when v points into the array behind all.
        size_t index = static_cast<size_t>(v - all.data());
        // In a record of 608 bytes, 304 leads to the second half, while -1 and 0x7fffffff lead
        // outside it.
        for (int32_t next : {-1, 0, 304, 0x7fffffff}) {
            Bytes b(1 + 608, 0);
            b[0] = static_cast<uint8_t>(index * 2 + 1);
            uint32_t type = htonl(MOX_VALUE_TYPE_ONOFF);
            uint32_t off = htonl(static_cast<uint32_t>(next));
            std::memcpy(b.data() + 1 + offsetof(MOX_VALUE, type), &type, 4);
            std::memcpy(b.data() + 1 + offsetof(MOX_VALUE, offset), &off, 4);
            put("apiconv", "value_chain_" + std::to_string(next), b);
        }
    }
}

}  // namespace seeds
