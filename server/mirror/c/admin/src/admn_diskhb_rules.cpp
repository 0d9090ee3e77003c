// The rules of the disk heartbeat that need no disk: the slot geometry of a CP by its
// sector size, the settings' ranges, which status words exist, and the judgement that
// turns two readings of a group's slots into the members' statuses. The threads that
// read and write the slots (admn_diskhb.cpp) apply them.
#include <cstring>

#include "admn_log.h"
#include "mdadmn.h"

namespace {

int32_t word_at(const unsigned char* reading, int at) {
    int32_t v = 0;
    std::memcpy(&v, reading + at, sizeof v);
    return v;
}

void replace_invalid(int32_t& value, int low, int high, int replacement, const char* name) {
    if (value >= low && value <= high) return;
    ADMN_LOG(MOXLOG_LEVEL_INFO, "g_Hd_Conf.%s(%d) is invalid ,use default value:%d", name, value,
             replacement);
    value = replacement;
}

}  // namespace

extern "C" {

BOOL mdadmn_hb_geometry(int sectorSize, MDADMN_HB_GEOMETRY* g) {
    if (g == nullptr) return FALSE;
    switch (sectorSize) {
        case 512:
            *g = {0x105000, 1024, 512, 512};
            return TRUE;
        case 4096:
            *g = {0x10a000, 8192, 4096, 4096};
            return TRUE;
        default:
            return FALSE;
    }
}

void mdadmn_hb_check_conf(PG_HD_CONFIG* conf) {
    if (conf == nullptr) return;
    replace_invalid(conf->interval, 1, 180, 3, "interval");
    replace_invalid(conf->wait, 1, 300, 20, "wait");
    replace_invalid(conf->timeout, 1, 300, 90, "timeout");
}

BOOL DiskHBIsValidSatus(int status) {
    switch (status) {
        case DISKHB_ONLINE:
        case DISKHB_OFFLINE:
        case DISKHB_UNKNOWN:
        case DISKHB_ONLINE_PENDING:
        case DISKHB_OFFLINE_PENDING:
        case DISKHB_CURRENT_APPLYING:
        case DISKHB_CURRENT_HOLD:
            return TRUE;
        default:
            return FALSE;
    }
}

BOOL mdadmn_hb_judge(const char* alias, const MDADMN_HB_GEOMETRY* g, int srvCnt,
                     const unsigned char* reference, const unsigned char* current, int32_t* result,
                     const int32_t* previous, int withinWindow) {
    const bool published = previous[0] != 0;
    bool complete = true;
    for (int i = 0; i < srvCnt; ++i) {
        const int slot = i * g->struct_size;
        const int32_t old_status = word_at(reference, slot);
        const int32_t cur_status = word_at(current, slot);
        const int32_t old_count = word_at(reference, slot + g->alloc_size);
        const int32_t cur_count = word_at(current, slot + g->alloc_size);
        if (old_status != cur_status)
            ADMN_LOG(MOXLOG_LEVEL_INFO,
                     "hd:%s oldstatus:%0x, curstatus:%0x, oldtime:%d, curtime:%d, priority:%d",
                     alias ? alias : "", old_status, cur_status, old_count, cur_count, i);
        if (old_count != cur_count) {
            result[i] = cur_status;
        } else if (!withinWindow) {
            result[i] = DISKHB_OFFLINE;
        } else if (published && previous[i] == DISKHB_OFFLINE) {
            result[i] = DISKHB_OFFLINE;
        } else {
            // A member that merely missed a few beats keeps its status until the window
            // has passed; a new word it wrote meanwhile is still taken over.
            complete = false;
            if (cur_status != old_status) result[i] = cur_status;
        }
    }
    return complete ? TRUE : FALSE;
}

}  // extern "C"
