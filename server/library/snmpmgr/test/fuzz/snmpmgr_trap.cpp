// A received datagram through the trap listener's sender check: the first byte picks the
// configured community ("public", "s3cret", none, or two entries for the address), the
// rest is the datagram. Nothing is read outside it, and a community that is found lies
// inside it and is taken exactly when its bytes are the configured ones.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "snmpmgr_community.h"
#include "snmpmgr_senders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 512) return 0;
    const size_t n = size - 1;
    // A buffer of the datagram's own size, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n > 0 ? n : 1]);
    if (n > 0) std::memcpy(buf.get(), data + 1, n);
    const std::span<const uint8_t> datagram(buf.get(), n);
    constexpr uint32_t kBmc = 0x0201a8c0;
    std::vector<SnmpSender> senders;
    switch (data[0] & 3) {
        case 0:
            senders = {{kBmc, true, "public"}};
            break;
        case 1:
            senders = {{kBmc, true, "s3cret"}};
            break;
        case 2:
            senders = {{kBmc, false, {}}};
            break;
        default:
            senders = {{kBmc, true, "s3cret"}, {kBmc, true, "public"}};
            break;
    }
    const auto community = snmpmgr_community(datagram);
    if (community) {
        if (community->data() < datagram.data() ||
            community->data() + community->size() > datagram.data() + datagram.size())
            std::abort();
    }
    const auto is = [&](const char* text) {
        return community && community->size() == std::strlen(text) &&
               std::memcmp(community->data(), text, community->size()) == 0;
    };
    bool want = false;
    switch (data[0] & 3) {
        case 0:
            want = is("public");
            break;
        case 1:
            want = is("s3cret");
            break;
        case 2:
            want = true;
            break;
        default:
            want = is("s3cret") || is("public");
            break;
    }
    if ((snmpmgr_sender_check(senders, kBmc, datagram) == SnmpRefusal::none) != want) std::abort();
    // an address no entry has is refused whatever the datagram holds
    if (snmpmgr_sender_check(senders, kBmc + 1, datagram) != SnmpRefusal::sender) std::abort();
    return 0;
}
