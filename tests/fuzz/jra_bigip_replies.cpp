// What moxjra_bigip reads from outside: the load balancer's answer to get_statistics
// (libxml2's reader in recovery mode, then the XPath walk to the current-connection
// count) and the load-percentage script's output (its marker line). The first byte picks
// the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exec_cmd.h"
#include "locallb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        int load = -12345;
        const int r = parseRatio(text, &load);
        if (r != 0 && r != 5 && r != 99) __builtin_trap();
        if (r != 0 && load != -12345) __builtin_trap();
    } else {
        const int count = LocalLB::parseXmlCurrentConnection(text);
        (void)count;
    }
    return 0;
}
