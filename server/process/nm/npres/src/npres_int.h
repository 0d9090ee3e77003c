// State shared by the resolution and the callbacks: the process's tables, `gDown` and the
// node manager's log.
#pragma once

#include <atomic>
#include <type_traits>

#include "moxlog_event.h"
#include "nm_event_ids.h"
#include "npres.h"

namespace npres {

NpProcess& proc();
// gDown: tested and set in one step, so that of two callers only one orders the action.
extern std::atomic<bool> gDown;

// The network-partition action, replaced by a shutdown for good when it is not valid.
int nprecover();
// Posts an action to the process manager; false when a step failed (logged).
bool post_action(int code, const char* what);

}  // namespace npres

#define NPLOG(level, ...) \
    log_write(::npres::proc().phnmlog, level, 0, __FILE__, __LINE__, __func__, __VA_ARGS__)
// Events of the "nm" catalogue by name (nm_ev::...), their arguments checked against the
// text when compiled; an id chosen at run time goes as a number taken from moxlog::id_of.
template <class E, class... A>
requires(!std::is_integral_v<E>) int npres_event(E, const char* file, int line, const char* func,
                                                 A... args) {
    return log_write(::npres::proc().phnmlog, MOXLOG_LEVEL_EVENT, moxlog::checked_id<E, A...>(),
                     file, line, func, nullptr, args...);
}
template <class... A>
int npres_event(int id, const char* file, int line, const char* func, A... args) {
    return log_write(::npres::proc().phnmlog, MOXLOG_LEVEL_EVENT, id, file, line, func, nullptr,
                     args...);
}
#define NPEVENT(id, ...) npres_event((id), __FILE__, __LINE__, __func__, __VA_ARGS__)
