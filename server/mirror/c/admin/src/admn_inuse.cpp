// Whether a mirror is in use on this server in the running driver.
#include "admn_inuse.h"

#include "mdfunc_shm.h"
#include "mdfunc_status.h"

namespace mdadmn {
namespace {

bool g_driver_loaded = false;

}  // namespace

void note_driver_loaded(bool loaded) {
    g_driver_loaded = loaded;
}

bool driver_loaded_here() {
    return g_driver_loaded;
}

bool active_here(const char* alias) {
    int index = 0, code = 0;
    char nmppath[1024] = {};
    PROC_NMP_STATUS driver{};
    if (!TarvosGetNmpindexFromNmpalias(alias, &index, &code) ||
        !TarvosGetShmNmpPath(0, index, nmppath, &code) ||
        !TarvosGetProcInfo(nmppath, &driver, &code))
        return false;
    return driver.isIoPortOpen != 0 || driver.isMountPortOpen != 0;
}

}  // namespace mdadmn
