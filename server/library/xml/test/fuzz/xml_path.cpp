// Paths given to the configuration library's look-ups, against a loaded configuration
// and policy: the path parser and the tree walk of xmllib_get_value (text and integer,
// with a fuzzed capacity), xmllib_enum_value and the per-server variant. The first byte
// picks the call, the second the capacity; the rest is the path.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "xml_fuzz_fixture.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::xml_fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    int capacity = fuzz::take_byte(in) * 5;
    const std::string path(in.begin(), in.end());
    // Exactly the capacity given, so that writing one byte more is caught.
    void* buf = std::malloc(static_cast<size_t>(capacity));
    switch (pick % 4) {
        case 0:
            xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, buf, &capacity);
            break;
        case 1:
            xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, buf, &capacity);
            break;
        case 2:
            xmllib_enum_value(path.c_str(), static_cast<char*>(buf), &capacity);
            break;
        default:
            xmllib_get_srvsep_value("s2", path.c_str(), MOXXML_VALUE_STRING, buf, &capacity);
            break;
    }
    std::free(buf);
    return 0;
}
