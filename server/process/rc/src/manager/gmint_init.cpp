// Group-manager initialisation and end. The start brings the resource-management segment
// into line with the configuration (records still configured are kept exactly, so a
// restarted daemon keeps the group state), starts the API client for the talk channel and
// the forced-stop, CPU-frequency and prediction services. The end drains talk calls in two
// phases: first until workers and calls are done, then with new calls to peers refused.
#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "actctrl.h"
#include "api.h"
#include "apicl.h"
#include "cpuctrl.h"
#include "gmint.h"
#include "moxipc.h"
#include "moxrdl.h"
#include "rc.h"
#include "rc_util.h"
#include "shmrm.h"

int rc_segment_names(const std::function<int(char*, int*)>& enumf, std::vector<std::string>* out,
                     const char* what) {
    int size = 0;
    int ret = enumf(nullptr, &size);
    if (ret != 0) {
        RCTR(1, "%s() failed(%#x).", what, static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    std::vector<char> buf(static_cast<size_t>(std::max(size, 2)), '\0');
    ret = enumf(buf.data(), &size);
    if (ret != 0) {
        RCTR(1, "%s() failed(%#x).", what, static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    out->clear();
    for (const char* p = buf.data(); p < buf.data() + buf.size() && *p != '\0';
         p += std::strlen(p) + 1)
        out->emplace_back(p);
    return 0;
}

namespace {

int enum_all_rsc(char* buf, int* size) {
    return shmrm_enumrsc(nullptr, buf, size);
}

int add_group(const std::string& g) {
    const char* name = g.c_str();
    int ret = shmrm_addgrp(name);
    if (ret != 0) {
        RCTR(1, "shmrm_addgrp() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    const char* cur = rc_resume != 0 ? "" : "???";
    if ((ret = shmrm_setgrpstat(name, MOX_STATUS_OFFLINE)) != 0)
        RCTR(1, "shmrm_setgrpstat() failed(%#x).", static_cast<unsigned>(ret));
    else if ((ret = shmrm_setgrpsv(name, cur)) != 0)
        RCTR(1, "shmrm_setgrpsv(%s) failed(%#x).", name, static_cast<unsigned>(ret));
    else if ((ret = shmrm_setgrpflag(name, -1)) != 0)
        RCTR(1, "shmrm_setgrpflag(%s,-1) failed(%#x).", name, static_cast<unsigned>(ret));
    else if ((ret = shmrm_setgrpenv(name, 0)) != 0)
        RCTR(1, "shmrm_setgrpenv(%s,0) failed(%#x).", name, static_cast<unsigned>(ret));
    if (ret != 0) {
        shmrm_rmgrp(name);
        return RC_ERROR_SHM;
    }
    return 0;
}

int add_resource(const std::string& r) {
    const char* name = r.c_str();
    char type[32] = "";
    char grp[32] = "";
    if (int ret = rc_gmint_chgrsctype(name, type, grp); ret != 0) return ret;
    int ret = shmrm_addrsc(grp, type, name);
    if (ret != 0) {
        RCTR(1, "shmrm_addrsc(%s) failed(%#x).", name, static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    char freebuf[128] = {};
    if ((ret = shmrm_setrscstat(grp, type, name, MOX_STATUS_OFFLINE)) != 0)
        RCTR(1, "shmrm_setrscstat(%s) failed(%#x).", name, static_cast<unsigned>(ret));
    else if ((ret = shmrm_setrscfocnt(grp, type, name, 0)) != 0)
        RCTR(1, "shmrm_setrscfocnt(%s) failed(%#x).", name, static_cast<unsigned>(ret));
    else if ((ret = shmrm_setrscfree(grp, type, name, freebuf, sizeof freebuf)) != 0)
        RCTR(1, "shmrm_setrscfree(%s) failed(%#x).", name, static_cast<unsigned>(ret));
    else if ((ret = shmrm_setdescript(grp, type, name, "", 1)) != 0)
        RCTR(1, "shmrm_setdescript(%s) failed(%#x).", name, static_cast<unsigned>(ret));
    else if ((ret = shmrm_setrscsv(grp, type, name, rc_resume != 0 ? -1 : -2)) != 0)
        RCTR(1, "shmrm_setrscsv(%s) failed(%#x).", name, static_cast<unsigned>(ret));
    if (ret != 0) {
        shmrm_rmrsc(grp, type, name);
        return RC_ERROR_SHM;
    }
    return 0;
}

}  // namespace

int rc_gmint_grpinitshm(void) {
    std::vector<std::string> conf_groups;
    int ret = rc_enum_names("/root/group", &conf_groups);
    if (ret != 0 && ret != 4) {
        RCTR(1, "rc_xmllib_enumvalue(%s) failed(%#x).", "/root/group", static_cast<unsigned>(ret));
        return ret;
    }
    // The segment keeps a group by its name: one that would be cut could become another
    // group's record, so such a configuration is refused before the segment changes.
    for (const std::string& g : conf_groups) {
        if (g.size() >= sizeof shm_rm_group::name) {
            RCTR(1, "group name is too long. (%s)", g.c_str());
            return RC_ERROR_XML;
        }
    }
    std::vector<std::string> seg_groups;
    if (rc_segment_names(shmrm_enumgrp, &seg_groups, "shmrm_enumgrp") != 0) return RC_ERROR_SHM;
    for (const std::string& g : seg_groups) {
        if (std::find(conf_groups.begin(), conf_groups.end(), g) != conf_groups.end()) continue;
        int stat = 0;
        if ((ret = shmrm_getgrpstat(g.c_str(), &stat)) != 0) {
            RCTR(1, "shmrm_getgrpstat(%s) failed(%#x).", g.c_str(), static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        if (stat != MOX_STATUS_OFFLINE) {
            RCTR(1, "group is not found in xml(%s).", g.c_str());
            return RC_ERROR_XML;
        }
        if ((ret = shmrm_rmgrp(g.c_str())) != 0) {
            RCTR(1, "shmrm_rmgrp() failed(%#x).", static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
    }
    for (const std::string& g : conf_groups)
        if (std::find(seg_groups.begin(), seg_groups.end(), g) == seg_groups.end())
            if ((ret = add_group(g)) != 0) return ret;

    std::vector<std::string> types;
    std::vector<std::string> conf_rscs;
    ret = rc_enum_names("/root/resource/types", &types);
    if (ret != 0 && ret != 4) {
        RCTR(1, "rc_xmllib_enumvalue(%s) failed(%#x).", "/root/resource/types",
             static_cast<unsigned>(ret));
        return ret;
    }
    for (const std::string& t : types) {
        std::string path = "/root/resource/" + t;
        std::vector<std::string> names;
        ret = rc_enum_names(path.c_str(), &names);
        if (ret != 0 && ret != 4) {
            RCTR(1, "rc_xmllib_enumvalue(%s) failed(%#x).", path.c_str(),
                 static_cast<unsigned>(ret));
            return ret;
        }
        conf_rscs.insert(conf_rscs.end(), names.begin(), names.end());
    }
    std::vector<std::string> seg_rscs;
    if (rc_segment_names(enum_all_rsc, &seg_rscs, "shmrm_enumrsc") != 0) return RC_ERROR_SHM;
    for (const std::string& r : seg_rscs) {
        if (std::find(conf_rscs.begin(), conf_rscs.end(), r) != conf_rscs.end()) continue;
        if ((ret = shmrm_rmrsc(nullptr, nullptr, r.c_str())) != 0) {
            RCTR(1, "shmrm_rmrsc(%s) failed(%#x).", r.c_str(), static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
    }
    for (const std::string& r : conf_rscs)
        if (std::find(seg_rscs.begin(), seg_rscs.end(), r) == seg_rscs.end())
            if ((ret = add_resource(r)) != 0) return ret;
    return 0;
}

int rc_gmint_init(void) {
    if (int ret = rc_gmint_grpinitshm(); ret != 0) return ret;
    RCTR(4, "libapicl is comming...");
    int ret = apicl_init("rc");
    if (ret != 0) {
        RCTR(1, "apicl_init failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_API;
    }
    ret = apicl_settout(static_cast<uint32_t>(rc_settings()->api_timeout));
    if (ret != 0) {
        RCTR(1, "apicl_settout failed(%#x).", static_cast<unsigned>(ret));
        apicl_term("rc");
        return RC_ERROR_API;
    }
    rc_grpint_apiclflg = 1;
    RCTR(4, "libapicl is done");
    if ((ret = actctrl_bmc_init(rc_tracehandle, "rc")) != 0)
        RCTR(1, "actctrl_bmc_init() failed(%#x).", static_cast<unsigned>(ret));
    if ((ret = actctrl_vm_init("rc")) != 0)
        RCTR(1, "actctrl_vm_init() failed(%#x).", static_cast<unsigned>(ret));
    ret = cpuctrl_init(rc_tracehandle);
    if (ret != 0) {
        RCTR(1, "cpuctrl_init() failed(%#x).", static_cast<unsigned>(ret));
        if (ret == 4) RCEVT0(rc_ev::cpufreq_control_failed);
    } else {
        ret = rc_gmint_cpufreq("high");
        if (ret == 0 || ret == 6) {
            RCTR(4, ret == 0 ? "CPUFREQ: change to high" : "CPUFREQ: already changed(high)");
            RCEVT0(rc_ev::cpufreq_high);
        } else if (ret == 3 || ret == 5) {
            RCTR(4, "CPUFREQ: NOTUSE or NOTINIT (%#x). ignore", static_cast<unsigned>(ret));
        } else if (ret == 4) {
            RCTR(1, "CPUFREQ: timeout occurred(%#x). exit", static_cast<unsigned>(ret));
            RCEVT0(rc_ev::cpufreq_control_failed);
            return RC_ERROR_OTHER;
        } else {
            RCTR(2, "rc_gmint_cpufreq(high) failed(%#x). ignore", static_cast<unsigned>(ret));
            RCEVT0(rc_ev::cpufreq_high_failed);
        }
    }
    if ((ret = rdl_init()) != 0) RCTR(4, "rdl_init() failed, ignore (ret: %d).", ret);
    std::lock_guard lk(rc_grpint_grp_th_mutex);
    rc_grpint_thinfo_head->next = nullptr;
    return 0;
}

int rc_gmint_querygrp_act(char** list) {
    *list = nullptr;
    void* out = nullptr;
    int outsize = 0;
    char type[32] = "";
    int ret = rc_api_enum_grp(type, sizeof type, &out, &outsize);
    if (ret != 0) return ret;
    uint32_t num = 0;
    std::memcpy(&num, out, 4);
    const auto* names = reinterpret_cast<const MOX_NAME*>(static_cast<uint8_t*>(out) + 4);
    std::string block;
    for (uint32_t i = 0; i < num; ++i) {
        std::string name(names[i].name, strnlen(names[i].name, sizeof names[i].name));
        int stat = 0;
        for (int tries = 0; tries < 5; ++tries) {
            if ((ret = shmrm_getgrpstat(name.c_str(), &stat)) == SHMRM_NOTFOUND) {
                // Configured after this daemon loaded its groups (an upload while the
                // cluster ran): it never ran here.
                RCTR(4, "group(%s) is not loaded: nothing to stop.", name.c_str());
                stat = MOX_STATUS_OFFLINE;
                break;
            }
            if (ret != 0) {
                RCTR(1, "shmrm_getgrpstat(%s) failed(%#x).", name.c_str(),
                     static_cast<unsigned>(ret));
                std::free(out);
                return RC_ERROR_SHM;
            }
            if (stat == MOX_STATUS_OFFLINE) break;
            if (tries < 4) rc_sleep_ms(1000);
        }
        RCTR(4, "group(%s) status is %d.", name.c_str(), stat);
        if (stat != MOX_STATUS_OFFLINE) block += name + '\0';
    }
    std::free(out);
    char* b = static_cast<char*>(std::calloc(1, block.size() + 2));
    if (b == nullptr) {
        RCTR(1, "calloc(2) failed(%d).", errno);
        return RC_ERROR_ALLOC;
    }
    std::memcpy(b, block.data(), block.size());
    *list = b;
    return 0;
}

int rc_gmint_term(void) {
    int result = 0;
    if (rc_suspend == 0) {
        char* list = nullptr;
        int ret = rc_gmint_querygrp_act(&list);
        if (ret != 0) {
            result = ret;
        } else if (list[0] != '\0') {
            RCTR(1, "groups which are not offline are found");
            for (char* p = blkstrhead(list); p != nullptr; p = blkstrnext(p)) RCTR(1, " + %s", p);
            result = RC_ERROR_OFFLINE;
        }
        std::free(list);
    }
    if (result == 0 && !(rc_settings()->em_use == 1 && rc_grp_emstop != 0)) rc_gmint_setfstopflg(1);
    if (int ret = rdl_term(); ret != 0) RCTR(4, "rdl_term() failed, ignore (%d).", ret);
    rc_gmint_cpufreq_join();
    if (int ret = cpuctrl_term("rc"); ret != 0)
        RCTR(1, "cpuctrl_term() failed(%#x).", static_cast<unsigned>(ret));
    if (int ret = actctrl_vm_term("rc"); ret != 0)
        RCTR(1, "actctrl_vm_term() failed(%#x).", static_cast<unsigned>(ret));
    if (int ret = actctrl_bmc_term("rc"); ret != 0)
        RCTR(1, "actctrl_bmc_term() failed(%#x).", static_cast<unsigned>(ret));

    int wait = std::max(rc_settings()->hb_timeout / 1000, 3);
    {
        std::unique_lock lk(rc_grpint_api_cl_mutex);
        for (int i = 0; i < wait; ++i) {
            int gm = 0;
            {
                std::lock_guard g(rc_grpint_api_gm_mutex);
                gm = rc_gmthrd_apiclcnt;
            }
            if (gm == 0 && rc_grpint_apiclcnt == 0) break;
            if (i == 0)
                RCTR(4, "libapicl is busy...(gmthrd:%d,cnt:%d,wait:%d)", gm, rc_grpint_apiclcnt,
                     wait);
            lk.unlock();
            rc_sleep_ms(1000);
            lk.lock();
        }
        rc_grpint_apiclflg = 0;
        for (int i = 0; i < 3 && rc_grpint_apiclcnt != 0; ++i) {
            if (i == 0) RCTR(4, "libapicl is busy...(%d)", rc_grpint_apiclcnt);
            lk.unlock();
            rc_sleep_ms(1000);
            lk.lock();
        }
    }
    RCTR(4, "libapicl is stopping...");
    const int term_ret = apicl_term("rc");
    // A detached library worker (a peer's stop, the time information) must not outlive the
    // process: exit would destroy the statics it still uses.
    if (int ret = apicl_wait_async(10); ret != 0)
        RCTR(1, "apicl_wait_async failed(%#x).", static_cast<unsigned>(ret));
    if (term_ret != 0) {
        RCTR(1, "apicl_term failed(%#x).", static_cast<unsigned>(term_ret));
        return RC_ERROR_API;
    }
    RCTR(4, "libapicl is done");
    return result;
}
