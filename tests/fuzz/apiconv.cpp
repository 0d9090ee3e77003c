// Every record converter of the cluster API on fuzzed payloads, both directions: the
// first byte picks the converter and the direction, the rest is the payload, handed over
// in a buffer of exactly its size so that a converter reading past it is caught.
#include <cstdlib>
#include <cstring>

#include "apiconv.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    const auto all = apiconv::converters();
    const apiconv::Converter& c = all[(pick >> 1) % all.size()];
    const auto dir = pick & 1 ? apiconv::Dir::ntoh : apiconv::Dir::hton;
    void* payload = std::malloc(in.size() ? in.size() : 1);
    if (!in.empty()) std::memcpy(payload, in.data(), in.size());
    apiconv::convert(c, payload, in.size(), dir);
    std::free(payload);
    return 0;
}
