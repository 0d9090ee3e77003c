// Password texts and the scramble setting of the password packing library: the first
// byte picks the reader. Unpacking runs with every output size from 0 to 300, as callers
// size their buffers; the two setting parsers read the text as the policy holds it.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mci_setting.h"
#include "moxmci.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    const std::string text(in.begin(), in.end());
    switch (pick % 3) {
        case 0:
            for (int32_t n = 0; n <= 300; ++n) {
                // Exactly n bytes (malloc(0) too), so that one byte too many is caught.
                char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(n)));
                mci_unpack_pwd(text.c_str(), buf, n);
                std::free(buf);
            }
            break;
        case 1: {
            mci::Scramble s = mci::default_scramble();
            mci::parse_table(std::string_view(text), s);
            break;
        }
        default: {
            mci::Scramble s = mci::default_scramble();
            mci::parse_rotate(std::string_view(text), s);
            break;
        }
    }
    return 0;
}
