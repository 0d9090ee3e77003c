// Password texts and the scramble setting of the password packing library: the first
// byte picks the reader. Unpacking runs with every output size from 0 to 300, as callers
// size their buffers; the two setting parsers read the text as the policy holds it.
// The process holds the configuration library and the policy "mci" (with the setting),
// as a daemon does: unpacking then reads the setting from the loaded policy instead of
// bringing the whole library up and down for each of its 301 calls.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mci_setting.h"
#include "moxmci.h"
#include "moxxml.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string inst = MOXXML_DEFAULT_INSTPATH;
    fuzz::install_file("etc/policy/all.pol", "<root><all><charset>ASCII</charset><path>" + inst +
                                                 "</path></all></root>\n");
    fuzz::install_file("etc/policy/log.pol",
                       "<root><log><log><level>4</level><size>1000000</size></log></log></root>\n");
    fuzz::install_file("etc/policy/cluster.pol",
                       "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>\n");
    // The built-in scramble written out as the setting, so that the seeds still unpack.
    fuzz::install_file("etc/policy/mci.pol",
                       "<root><mci><scramble><table>2413 3142 4321 1342 2143 3421 4132 1423 "
                       "2341 3214 4213 1243 2431 3124 4312 1432</table>"
                       "<rotate>13,3,5,2,7</rotate></scramble></mci></root>\n");
    fuzz::install_file("etc/mox.conf", "<root><cluster><name>c1</name></cluster></root>\n");
    if (xmllib_init("mci") != 0 || xmllib_load_policy("mci") != 0) {
        std::fprintf(stderr, "fuzz: the configuration library could not be started\n");
        std::abort();
    }
    return 0;
}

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
