// Size-driven rotation: the oldest copy goes, every copy moves one number up, the current
// file becomes ".pre" and a new current file is started.
#include <cstdio>
#include <vector>

#include "event_modlist.h"

namespace {
void shift_copies(const event_mod_info& mod, event_file which, bool as_module_log) {
    const int count = event_rotatecount(mod, as_module_log);
    std::vector<std::string> names;
    names.push_back(event_filename(mod, which, as_module_log));
    for (int k = 1; k < count; ++k)
        names.push_back(event_rotatedname(mod, which, as_module_log, k));
    for (int k = count - 1; k >= 1; --k) {
        std::remove(names[k].c_str());
        std::rename(names[k - 1].c_str(), names[k].c_str());
    }
}
}  // namespace

int event_rotatelog(event_mod_info& mod, event_file which) {
    FileStream& stream = mod.stream(which);
    stream.reset();
    mod.held(which) = 0;
    shift_copies(mod, which, false);
    stream = event_openappend(event_filename(mod, which, false));
    if (!stream) return EVENT_ERROR;
    if (which == event_file::log && mod.logtype == 3 && !mod.header.empty()) {
        std::fprintf(stream.get(), "%s\n", mod.header.c_str());
        std::fflush(stream.get());
    }
    return EVENT_SUCCESS;
}

int event_rotatelog_opcl(event_mod_info& mod, event_file which) {
    shift_copies(mod, which, true);
    return EVENT_SUCCESS;
}
