// Checks of the outside library's records: texts cut to their fields, the message text
// cleaned, sequence numbers ordered across a wrap.
#include "mm_record.h"

#include <cstring>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void mm_vulo_terminate(vulo_event_info_t* info) {
    info->vir_name[sizeof info->vir_name - 1] = '\0';
    info->target_name[sizeof info->target_name - 1] = '\0';
    info->event_msg[sizeof info->event_msg - 1] = '\0';
}

void mm_vulo_clean_message(char* msg) {
    char buf[1024];
    const std::size_t n = strnlen(msg, 1023);
    std::memcpy(buf, msg, n);
    buf[n] = '\0';
    for (std::size_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') buf[i] = ' ';
    }
    std::size_t b = 0;
    std::size_t e = n;
    while (b < e && is_space(buf[b])) ++b;
    while (e > b && is_space(buf[e - 1])) --e;
    std::memmove(msg, buf + b, e - b);
    msg[e - b] = '\0';
}

bool mm_seq_is_older(uint32_t cur, uint32_t last) {
    return cur < last && last - cur <= 0xFFFEu;
}
