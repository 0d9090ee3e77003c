// The steps of a one-shot monitor run on the shared segments.
#include "monframe.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "moxipc.h"
#include "shmrm.h"

namespace monframe {

std::string description_bytes(const char* text, int width) {
    const std::size_t len = std::strlen(text);
    if (width <= 0) return std::string(text, len + 1);
    std::string out(static_cast<std::size_t>(width), '\0');
    std::memcpy(out.data(), text, std::min(len, out.size() - 1));
    return out;
}

int effective_ratio(bool read, int ratio) {
    return read && ratio > 0 ? ratio : 1;
}

void Frame::attach(const char* rm_failed, const char* cm_failed) {
    rm_ = shmrm_attach() == 0;
    if (!rm_) line(2, rm_failed);
    cm_ = shmcm_attach() == 0;
    if (!cm_) line(2, cm_failed);
}

int Frame::ratio() const {
    int ratio = 0;
    int period = 0;
    const bool read = cm_ && shmcm_getratio(&ratio, &period) == 0;
    ratio = effective_ratio(read, ratio);
    char text[32];
    std::snprintf(text, sizeof text, "ratio:%d", ratio);
    line(4, text);
    return ratio;
}

void Frame::describe(const char* type, const char* name, const char* text, int width) const {
    if (!rm_ || name == nullptr || name[0] == '\0') return;
    const std::string bytes = description_bytes(text, width);
    if (int r =
            shmrm_setdescript(nullptr, type, name, bytes.data(), static_cast<int>(bytes.size()));
        r != 0) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "shmrm_setdescript() failed. (ret=%d)", r);
        line(2, msg);
    }
}

int Frame::finish(int ret, bool abandoned, const Ending& end) {
    char text[32];
    std::snprintf(text, sizeof text, "ret(%d)", ret);
    line(4, text);
    if (abandoned) {
        if (end.abandon) end.abandon();
        if (end.close_trace) end.close_trace();
        _exit(ret);
    }
    if (cm_) shmcm_detach();
    if (rm_) shmrm_detach();
    cm_ = rm_ = false;
    if (end.release) end.release();
    if (end.close_trace) end.close_trace();
    return ret;
}

}  // namespace monframe
