// Byte order of 64-bit values on the wire: most significant byte first.
#include <arpa/inet.h>

#include <cstring>

#include "mdfunc.h"

namespace {

// Swaps the two 32-bit halves as stored and converts each: the same both ways.
uint64_t swap64(uint64_t value) {
    uint32_t halves[2];
    std::memcpy(halves, &value, sizeof halves);
    const uint32_t swapped[2] = {htonl(halves[1]), htonl(halves[0])};
    uint64_t out = 0;
    std::memcpy(&out, swapped, sizeof out);
    return out;
}

}  // namespace

extern "C" {

uint64_t htonll(uint64_t hostlonglong) {
    if (htonl(1) == 1) return hostlonglong;
    return swap64(hostlonglong);
}

uint64_t ntohll(uint64_t netlonglong) {
    if (htonl(1) == 1) return netlonglong;
    return swap64(netlonglong);
}

}  // extern "C"
