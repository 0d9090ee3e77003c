// The pool service's answer as the XenServer SDK stand-in reads it (the bytes the driver's
// transport received): a success has a value and no error text, anything else at least one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xen_rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const xenrpc::Outcome o = xenrpc::read_response(text);
    if (o.ok != o.error.empty()) __builtin_trap();
    return 0;
}
