// When groups and resources last started and stopped on this server: recorded as registry
// time stamps by the workers, and read back with the server and monitor times for the
// talk replies that management clients and peers ask for.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "apicl.h"
#include "cs_text.h"
#include "gmint.h"
#include "moxreg.h"
#include "rc.h"

namespace {

// Builds the configuration node from its parts: "group", "grp" and a start give
// /root/reg/group/grpstart_t, whose file and lock children say where and how to record the time.
// Only a missing file name is returned as an error; later failures are logged and the result is
// still 0, so a worker cannot tell from it that the stamp was written.
int settime(const char* regtype, const char* kind, const char* name, bool start) {
    const std::string base =
        std::string("/root/reg/") + regtype + "/" + kind + (start ? "start_t" : "stop_t");
    char fname[1024] = "";
    if (int ret = rc_get_str((base + "/file").c_str(), fname, sizeof fname); ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", (base + "/file").c_str(),
             static_cast<unsigned>(ret));
        return RC_ERROR_OTHER;
    }
    RCTR(8, "%stime fname : %s", kind, fname);
    int lock = 0;
    if (int ret = rc_get_int((base + "/lock").c_str(), &lock); ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", (base + "/lock").c_str(),
             static_cast<unsigned>(ret));
        RCTR(1, "%stime lock  : unknown(use:0)", kind);
        // Reset because the failed read may have left something else in the variable; the stamp is
        // still written, with lock 0.
        lock = 0;
    }
    if (int ret = reg_set_localtime(regtype, name, fname, lock); ret != 0)
        RCTR(1, "reg_set_localtime(%s,%s) failed(%#x).", name, fname, static_cast<unsigned>(ret));
    // Runs even when the stamp could not be set. The not-connected and down results are left out
    // of the log, and no result of this call reaches the caller.
    int ret = apiclw_timeinfo_delivery(rc_localsrvname, 0);
    if (ret != 0 && ret != AC_ERROR_NOTCONN && ret != AC_ERROR_DOWN)
        RCTR(1, "apiclw_timeinfo_delivery(%s) failed(%#x).", rc_localsrvname,
             static_cast<unsigned>(ret));
    return 0;
}

// Folds every read error into RC_ERROR_XML, so the original code survives only in the log.
int value_name(const char* key, char* out, int size) {
    if (int ret = rc_get_str(key, out, size); ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", key, static_cast<unsigned>(ret));
        return RC_ERROR_XML;
    }
    return 0;
}

// The names of an enumeration reply (count, then MOX_NAME records).
std::vector<std::string> names_of(void* out, int size) {
    std::vector<std::string> names;
    uint32_t num = 0;
    // A null or too short reply leaves the count at 0, and the result is an empty list.
    if (out != nullptr && size >= 4) std::memcpy(&num, out, 4);
    const auto* list = reinterpret_cast<const MOX_NAME*>(static_cast<const char*>(out) + 4);
    // The count in the reply is not relied on alone: each record must also fit into size. A count
    // of 5 in a reply that holds two full records yields two names.
    for (uint32_t i = 0; i < num && 4 + (i + 1) * sizeof(MOX_NAME) <= static_cast<size_t>(size);
         ++i)
        names.emplace_back(list[i].name, strnlen(list[i].name, sizeof list[i].name));
    // The names are copies, so the caller may free the reply afterwards.
    return names;
}

// Despite the realloc nothing of the old content is kept, as the whole block is zeroed. *odata
// must be null or a heap block; if the allocation fails, it and *odatasize stay unchanged and the
// caller still owns the old block.
int grow(void** odata, int* odatasize, size_t size) {
    void* p = std::realloc(*odata, size);
    if (p == nullptr) {
        RCTR(1, "realloc(%d) failed(%d).", static_cast<int>(size), errno);
        return RC_ERROR_ALLOC;
    }
    std::memset(p, 0, size);
    *odata = p;
    *odatasize = static_cast<int>(size);
    return 0;
}

}  // namespace

// Any non-zero bstart records a start, 0 records a stop.
int rc_gmint_setgrptime(const char* grpname, int bstart) {
    return settime("group", "grp", grpname, bstart != 0);
}

int rc_gmint_setrsctime(const char* rscname, int bstart) {
    return settime("resource", "rsc", rscname, bstart != 0);
}

// Type 1 fills the start time, 2 the stop time and 8 both, start first. Any other type matches no
// row, writes nothing and returns 0. If the stop time fails under type 8, the start time has
// already been stored.
int rc_gmint_getevttime_srv(int type, void* odata) {
    auto* out = static_cast<RC_TALKDAT_GET_TIMEINFO_SRV_OUT*>(odata);
    struct Half {
        int want1, want2;
        const char* key;
        const char* what;
        char* dst;
    } halves[] = {{1, 8, "/root/reg/server/srvstart_t/file", "start", out->starttime},
                  {2, 8, "/root/reg/server/srvstop_t/file", "stop", out->stoptime}};
    for (const Half& h : halves) {
        if (type != h.want1 && type != h.want2) continue;
        char fname[1024] = "";
        if (int ret = value_name(h.key, fname, sizeof fname); ret != 0) return ret;
        char value[REG_TIME_SIZE] = "";
        if (int ret = reg_get_localtime("server", rc_localsrvname, fname, value); ret != 0) {
            RCTR(1, "reg_get_localtime(%s:%s) failed(%#x).", rc_localsrvname, h.what,
                 static_cast<unsigned>(ret));
            return RC_ERROR_REG;
        }
        // The size is given explicitly because dst is a plain pointer here and no longer carries
        // the length of the array it points to.
        cs::copy_field(h.dst, 64, value);
    }
    return 0;
}

int rc_gmint_getevttime_grp(int type, const char* grpname, void** odata, int* odatasize) {
    char names[4][32] = {};
    const char* keys[4] = {"/root/reg/group/grpstart_t/file", "/root/reg/group/grpstop_t/file",
                           "/root/reg/resource/rscstart_t/file",
                           "/root/reg/resource/rscstop_t/file"};
    // All four names are read whatever the type, so one missing key fails every request. Their
    // order matters: put() looks them up as names[timetype - 1].
    for (int i = 0; i < 4; ++i)
        if (int ret = value_name(keys[i], names[i], sizeof names[i]); ret != 0) return ret;
    std::vector<std::string> groups;
    // A null or empty name asks for all groups.
    if (grpname != nullptr && grpname[0] != '\0') {
        groups.emplace_back(grpname);
    } else if (int ret = rc_enum_grp_names(&groups); ret != 0) {
        RCTR(1, "rc_api_enum_grp() failed(%#x).", static_cast<unsigned>(ret));
        return ret;
    }
    const bool grp_only = type == 1 || type == 2 || type == 6;
    // One list per group exists even for the group-only types; it then stays empty and the
    // resource loop below does nothing.
    std::vector<std::vector<std::string>> rscs(groups.size());
    size_t nrsc = 0;
    if (!grp_only)
        for (size_t i = 0; i < groups.size(); ++i) {
            if (int ret = rc_enum_rsc_names(groups[i].c_str(), &rscs[i]); ret != 0) return ret;
            nrsc += rscs[i].size();
        }
    // This number must match the put() calls made further down, since put() does not check the end
    // of the buffer. For type 8 with 2 groups and 3 resources it is 2 * (2 + 3) = 10. A new type
    // needs its case here and its condition there.
    size_t entries = 0;
    switch (type) {
        case 1:
        case 2:
            entries = groups.size();
            break;
        case 3:
        case 4:
            entries = nrsc;
            break;
        case 6:
            entries = 2 * groups.size();
            break;
        case 7:
            entries = 2 * nrsc;
            break;
        case 8:
            entries = 2 * (groups.size() + nrsc);
            break;
        default:
            RCTR(1, "invalid type(%d).", type);
            return RC_ERROR_PARAM;
    }
    // Comes after the type check, so a bad type is an error even without groups. *odata and
    // *odatasize are not touched on this return.
    if (groups.empty()) {
        RCTR(8, "group not entry.");
        return 0;
    }
    // The 4 bytes in front hold the entry count. Groups without resources under type 3, 4 or 7
    // give a reply of just that count, 0.
    const size_t size = 4 + sizeof(RC_TALKDAT_TIMEINFO_GRP_ENTRY) * entries;
    if (int ret = grow(odata, odatasize, size); ret != 0) return ret;
    auto* e = reinterpret_cast<RC_TALKDAT_TIMEINFO_GRP_ENTRY*>(static_cast<char*>(*odata) + 4);
    int32_t n = 0;
    // timetype 1-4 names the kind: group start/stop, resource start/stop.
    auto put = [&](int timetype, const std::string& name) {
        // Fills the next free slot, but n moves on only after the time was read, so a failed entry
        // is not counted.
        RC_TALKDAT_TIMEINFO_GRP_ENTRY& x = e[n];
        x.timetype = timetype;
        x.type = timetype <= 2 ? 1 : 2;
        cs::copy_field(x.name, name.c_str());
        char value[REG_TIME_SIZE] = "";
        if (int ret = reg_get_localtime(timetype <= 2 ? "group" : "resource", name.c_str(),
                                        names[timetype - 1], value);
            ret != 0) {
            RCTR(1, "reg_get_localtime(%s) failed(%#x).", name.c_str(), static_cast<unsigned>(ret));
            return false;
        }
        cs::copy_field(x.time, value);
        ++n;
        return true;
    };
    // Entries come out group by group: its start, its stop, then start and stop of each of its
    // resources, as far as the type asks for them. Once a put() fails, ok stays false and the &&
    // keeps the remaining ones from running.
    for (size_t g = 0; g < groups.size(); ++g) {
        bool ok = true;
        if (type == 1 || type == 6 || type == 8) ok = ok && put(1, groups[g]);
        if (type == 2 || type == 6 || type == 8) ok = ok && put(2, groups[g]);
        for (const std::string& r : rscs[g]) {
            if (type == 3 || type == 7 || type == 8) ok = ok && put(3, r);
            if (type == 4 || type == 7 || type == 8) ok = ok && put(4, r);
        }
        // The buffer stays with the caller through *odata on this return too, and its count still
        // reads 0 because n is stored only at the very end.
        if (!ok) return RC_ERROR_REG;
    }
    std::memcpy(*odata, &n, sizeof n);
    return 0;
}

int rc_gmint_getevttime_mon(int type, const char* monname, void** odata, int* odatasize) {
    char fname[1024] = "";
    if (int ret = value_name("/root/reg/monitor/monitor_t/file", fname, sizeof fname); ret != 0)
        return ret;
    std::vector<std::string> mons;
    if (monname != nullptr && monname[0] != '\0') {
        mons.emplace_back(monname);
    } else {
        RC_DAT_ENUM_MON_IN req{};
        void* out = nullptr;
        int size = 0;
        if (int ret = rc_api_enum_mon(&req, sizeof req, &out, &size); ret != 0) {
            RCTR(1, "rc_api_enum_mon() failed(%#x).", static_cast<unsigned>(ret));
            return ret;
        }
        // Has to come before the free, as names_of reads the records straight from the reply.
        mons = names_of(out, size);
        std::free(out);
    }
    // Only type 5 is served. The test follows the enumeration, so a failure there is reported
    // ahead of a wrong type.
    if (type != 5) {
        RCTR(1, "invalid type(%d).", type);
        return RC_ERROR_PARAM;
    }
    // Success without a reply: *odata and *odatasize keep what the caller put in them.
    if (mons.empty()) {
        RCTR(8, "monitor no entry.");
        return 0;
    }
    const size_t size = 4 + sizeof(RC_TALKDAT_TIMEINFO_MON_ENTRY) * mons.size();
    if (int ret = grow(odata, odatasize, size); ret != 0) return ret;
    auto* e = reinterpret_cast<RC_TALKDAT_TIMEINFO_MON_ENTRY*>(static_cast<char*>(*odata) + 4);
    for (size_t i = 0; i < mons.size(); ++i) {
        e[i].timetype = 5;
        cs::copy_field(e[i].name, mons[i].c_str());
        char value[REG_TIME_SIZE] = "";
        // A single unreadable time fails the whole request. The caller then holds a partly filled
        // buffer whose count is still 0.
        if (int ret = reg_get_localtime("monitor", mons[i].c_str(), fname, value); ret != 0) {
            RCTR(1, "reg_get_localtime(%s) failed(%#x).", mons[i].c_str(),
                 static_cast<unsigned>(ret));
            return RC_ERROR_REG;
        }
        cs::copy_field(e[i].time, value);
    }
    // Every monitor has its entry by now, since the loop returns on the first failure, so the list
    // size is the exact count.
    const int32_t n = static_cast<int32_t>(mons.size());
    std::memcpy(*odata, &n, sizeof n);
    return 0;
}
