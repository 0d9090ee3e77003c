// The driver's status file as the mirror function library searches it for one NMP's
// block: the first byte picks the NMP path and whether the MDC lines are kept, the rest is
// the file. The search must stay inside the text, answer only success or a content error,
// and keep no more MDC lines than it has room for.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mdfunc_int.h"
#include "mdfunc_status_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    static const char* const kPaths[] = {"/dev/NMP1", "/dev/NMP2", "", "1"};
    const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    mdfunc::StatusBlock found;
    const bool net = pick & 1;
    const int r = mdfunc::find_status_block(text, "fuzz", kPaths[(pick >> 1) % 4], net, found);
    if (r != MDFUNC_OK && r != MDFUNC_ERR_PROC_CONTENT) __builtin_trap();
    if (r == MDFUNC_OK && (found.mdc_count < 1 || (net && found.mdc_count > mdfunc::kMaxNetMdcs)))
        __builtin_trap();
    return 0;
}
