// Requests on the mirror driver simulator's socket: the frame header's check, then every
// request it lets through served by a loaded driver (NMP5 and NMP7, the global threads
// started by the first network initialisation), so each control call's record is read
// from the fuzzed bytes with the driver's own bounds. The caller is root with no
// descriptors; faults set by an input are cleared after it.
#include <cstdlib>
#include <cstring>
#include <span>

#include "sim_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Loaded at the first input: the layer's own globals are constructed by then.
    static const bool loaded = [] {
        if (mkuser::load({{5, 7}}) != 0) return false;
        // The driver's threads must end before the layer's globals go.
        std::atexit(mkuser::unload);
        return true;
    }();
    if (!loaded || size < sizeof(mksim::Header)) return 0;
    const auto header = mksim::parse_header({data, sizeof(mksim::Header)});
    // The simulator hangs up on a frame with descriptors it was not sent.
    if (!header || header->nfds != 0) return 0;
    std::span<const uint8_t> rest(data + sizeof(mksim::Header), size - sizeof(mksim::Header));
    if (rest.size() < header->len) return 0;
    std::vector<uint8_t> payload(rest.begin(), rest.begin() + header->len);
    mkuser::Caller caller;
    mksim::serve(*header, payload, caller);
    mkuser::clear_faults();
    mkuser::log_clear();
    return 0;
}
