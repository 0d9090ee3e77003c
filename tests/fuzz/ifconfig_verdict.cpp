// The floating-address agent's kept ifconfig verdict: a file below the install path that
// a crash, a full disk or a hand may have left in any state. Only a whole record naming
// the same program gives a verdict, and only one of the two formats.
#include <cstring>

#include "fuzz_support.h"
#include "nicCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NicIfconfigVerdict now{};
    std::memcpy(now.magic, "ifcfgv1", 8);
    std::memcpy(now.path, "/usr/sbin/ifconfig", 19);
    now.ino = 42;
    const int v = nic_ifconfig_kept_match({data, size}, now);
    if (v != -1 && v != 0 && v != 22) __builtin_trap();
    if (v != -1 && size != sizeof now) __builtin_trap();
    return 0;
}
