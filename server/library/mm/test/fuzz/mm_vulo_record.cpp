// A record as the outside notification library fills it, through the checks every such
// record passes before a field is read: the texts cut to their fields, the message text
// cleaned (never longer than 1023 characters, no line feed, no white space at either end),
// and the order of sequence numbers (never both ways).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mm_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vulo_event_info_t rec;
    std::memset(&rec, 0x41, sizeof rec);
    std::memcpy(&rec, data, size < sizeof rec ? size : sizeof rec);
    mm_vulo_terminate(&rec);
    const size_t vir = strlen(rec.vir_name);
    const size_t tgt = strlen(rec.target_name);
    if (vir >= sizeof rec.vir_name || tgt >= sizeof rec.target_name) std::abort();
    mm_vulo_clean_message(rec.event_msg);
    const size_t n = strlen(rec.event_msg);
    if (n > 1023 || std::memchr(rec.event_msg, '\n', n) != nullptr) std::abort();
    if (n > 0 && (std::strchr(" \t\v\f\r", rec.event_msg[0]) != nullptr ||
                  std::strchr(" \t\v\f\r", rec.event_msg[n - 1]) != nullptr))
        std::abort();
    if (mm_seq_is_older(rec.seq_num, static_cast<uint32_t>(rec.event_time)) &&
        mm_seq_is_older(static_cast<uint32_t>(rec.event_time), rec.seq_num))
        std::abort();
    return 0;
}
