// Reading a spool file's bytes (the layout is in event_spool.h). The reader is moxevent,
// which runs as root and takes what the file holds as records from its owner, so every
// frame is checked before a record is handed on.
#include <cstring>

#include "event_spool.h"

bool event_spool_parse(std::span<const uint8_t> bytes,
                       const std::function<void(const EVENTC_LOG_INFO&)>& deliver, uint32_t& lost) {
    lost = 0;
    EVENTC_SPOOL_HEADER header;
    if (bytes.size() < sizeof header) return false;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.magic, kSpoolMagic, sizeof header.magic) != 0 ||
        header.version != kSpoolVersion)
        return false;
    lost = header.lost;
    EVENTC_SPOOL_FRAME frame;
    for (size_t at = sizeof header; bytes.size() - at >= sizeof frame; at += sizeof frame) {
        std::memcpy(&frame, bytes.data() + at, sizeof frame);
        if (frame.magic != kSpoolFrameMagic || frame.size != sizeof frame.info) break;
        deliver(frame.info);
    }
    return true;
}
