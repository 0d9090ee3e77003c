// An interface listing as the mirror function library searches it for an address: the
// first byte picks the listing type and the address asked for, the rest is the listing.
// The search must stay inside the text and answer only 0 or -1.
#include <string_view>

#include "fuzz_support.h"
#include "mdfunc_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    static const char* const kAddresses[] = {"10.0.0.1", "198.18.5.10", "2001:db8::7", "::1", ""};
    const char* ip = kAddresses[(pick >> 2) % 5];
    const std::string_view listing(reinterpret_cast<const char*>(in.data()), in.size());
    const int r = mdfunc::address_in_listing(listing, ip, pick % 3);
    if (r != 0 && r != -1) __builtin_trap();
    return 0;
}
