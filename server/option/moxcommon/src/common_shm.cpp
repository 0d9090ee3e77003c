// The description left in the monitor's record at exit.
#include <cstdio>

#include "monframe.h"
#include "moxcommon.h"
#include "shmrm.h"
#ifdef MOXCOMMON_DB
#include "moxcommon_db.h"
#endif

extern "C" int WriteShmrm(void) {
#ifdef MOXCOMMON_DB
    if (gconfig.way_start == 1) return WriteShmrmRes();
#endif
    if (gmonname[0] == '\0') {
        MONTRACE(4, "monitor name empty, not to write information into share memory");
        return 0;
    }
    MONTRACE(4, "share memory: %s", gshmbuf);
    if (int r = shmrm_attach(); r != 0) {
        MONTRACE(1, "attach share memory error(%d)", r);
        return r;
    }
    const std::string bytes = monframe::description_bytes(gshmbuf, monframe::kRecordWidth);
    if (int r = shmrm_setdescript(nullptr, gmoxmodtype, gmonname, bytes.data(),
                                  static_cast<int>(bytes.size()));
        r != 0)
        MONTRACE(1, "write share memory error(%d)", r);
    const int r = shmrm_detach();
    if (r != 0) MONTRACE(1, "detach share memory error(%d)", r);
    return r;
}
