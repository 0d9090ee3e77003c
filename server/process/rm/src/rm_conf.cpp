// rm_getconfig: settings and policies, then the monitor list in reading order ("userw"
// monitors first), skipping invalid and duplicate monitors and stopping at the maximum.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cs_text.h"
#include "rm.h"

namespace {

struct Lists {
    char* types = nullptr;
    char* names = nullptr;
    char* groups = nullptr;
    ~Lists() {
        std::free(types);
        std::free(names);
        std::free(groups);
    }
};

bool duplicate(const RM_MON_INFO* pmon) {
    for (const RM_MON_INFO* m = gprmmon_f; m != nullptr; m = m->next) {
        if (std::strcmp(m->rsc.sztype, pmon->rsc.sztype) == 0 &&
            std::strcmp(m->rsc.szname, pmon->rsc.szname) == 0)
            return true;
    }
    return false;
}

void append(RM_MON_INFO* pmon) {
    if (gprmmon_l == nullptr) {
        gprmmon_f = pmon;
    } else {
        gprmmon_l->next = pmon;
    }
    gprmmon_l = pmon;
}

}  // namespace

int rm_getconfig() {
    if (int ret = rm_xml_init(); ret != RM_OK) {
        RMLOG(1, "rm_xml_init() failed. (%d)", ret);
        return RM_NG;
    }
    for (const char* pol : {"all", RM_TYPE, "nm"}) {
        if (int ret = rm_xml_loadpolicy(pol); ret != RM_OK) {
            RMLOG(1, "rm_xml_loadpolicy() failed. (ret=%d type=%s)", ret, pol);
            return RM_NG;
        }
    }
    if (int ret = rm_xml_loadpolicy("reg"); ret != RM_OK)
        RMLOG(1, "rm_xml_loadpolicy() failed. (ret=%d type=%s)", ret, "reg");
    if (int ret = rm_xml_loadconfig(nullptr, nullptr); ret != RM_OK) {
        RMLOG(1, "rm_xml_loadconfig() failed. (ret=%d)", ret);
        return RM_NG;
    }
    if (int ret = rm_xml_getclsinfo(); ret != RM_OK) {
        RMLOG(1, "rm_xml_getclsinfo() failed. (ret=%d)", ret);
        return RM_NG;
    }
    if (int ret = rm_xml_getallpolicy(); ret != RM_OK) {
        RMLOG(1, "rm_xml_getallpolicy() failed. (ret=%d type=%s)", ret, "all");
        return RM_NG;
    }
    if (int ret = rm_xml_getmypolicy(); ret != RM_OK) {
        RMLOG(1, "rm_xml_getallpolicy() failed. (ret=%d type=%s)", ret, RM_TYPE);
        return RM_NG;
    }
    if (int ret = rm_xml_getregpolicy(); ret != RM_OK) {
        RMLOG(1, "rm_xml_getallpolicy() failed. (ret=%d type=%s)", ret, "reg");
        return RM_NG;
    }
    Lists lists;
    int ntype = 0;
    if (int ret = rm_xml_enum_montype(&lists.types, &ntype); ret != RM_OK) {
        RMLOG(1, "rm_xml_enum_montype() failed. (ret=%d)", ret);
        return RM_NG;
    }
    std::vector<std::string> types;
    for (int i = 0; i < ntype; ++i) types.emplace_back(lists.types + i * RM_ENUM_SIZE);
    if (types.size() > 1) {
        for (std::size_t i = 0; i < types.size(); ++i) {
            if (types[i] == "userw") {
                types.erase(types.begin() + static_cast<long>(i));
                types.insert(types.begin(), "userw");
                for (std::size_t j = 0; j < types.size(); ++j)
                    RMLOG(8, "type%zu->%s", j, types[j].c_str());
                break;
            }
        }
    }
    for (const std::string& type : types) {
        if (int ret = rm_xml_loadpolicy(type.c_str()); ret != RM_OK) {
            RMLOG(1, "rm_xml_loadpolicy() failed. (ret=%d type=%s)", ret, type.c_str());
            return RM_NG;
        }
    }
    if (int ret = rm_xml_enum_grp(&lists.groups, &grmgrpnum); ret != RM_OK) {
        RMLOG(1, "rm_xml_enum_grp() failed. (ret=%d key=%s)", ret, "/root/group");
        grmgrpnum = 0;
    }

    int result = RM_OK;
    int last = 0;
    int count = 0;
    std::string lasttype = "NULL", lastname = "NULL";
    bool stop = false;
    for (const std::string& type : types) {
        if (stop) break;
        std::free(lists.names);
        lists.names = nullptr;
        int nname = 0;
        if (rm_xml_enum_monname(type.c_str(), &lists.names, &nname) != RM_OK) continue;
        for (int i = 0; i < nname && !stop; ++i) {
            const char* name = lists.names + i * RM_ENUM_SIZE;
            lasttype = type;
            lastname = name;
            if (count + 1 > rm_settings()->allpol.nmaxrsc) {
                RMLOG(2, "monitor reached maximum. (reg=%d max=%d)", count,
                      rm_settings()->allpol.nmaxrsc);
                RMEVENT(rm_ev::monitors_at_maximum, count);
                stop = true;
                break;
            }
            auto* pmon = new (std::nothrow) RM_MON_INFO{};
            if (pmon == nullptr) {
                RMLOG(1, "calloc() failed. (errno=%d)", ENOMEM);
                result = RM_NOMEM;
                stop = true;
                break;
            }
            last = type == "userw" ? rm_xml_getumonrsc(type.c_str(), name, pmon)
                                   : rm_xml_getmonrsc(type.c_str(), name, pmon);
            if (last != RM_OK) {
                RMLOG(2, "rm_xml_getmonrsc() failed. (ret=%d type=%s name=%s)", last, type.c_str(),
                      name);
                RMEVENT(rm_ev::monitor_setting_error, name, last, "Invalid config, ignored.");
                rm_free_monitor(pmon);
                continue;
            }
            if (std::strcmp(pmon->rsc.szreltype, "grp") == 0 && pmon->rsc.szrelname[0] == '\0' &&
                grmgrpnum > 0) {
                pmon->rsc.grplist = static_cast<MOX_RESULT*>(
                    std::calloc(static_cast<std::size_t>(grmgrpnum), sizeof(MOX_RESULT)));
                if (pmon->rsc.grplist == nullptr) {
                    RMLOG(1, "calloc() failed. (errno=%d)", errno);
                    rm_free_monitor(pmon);
                    result = RM_NG;
                    stop = true;
                    break;
                }
                for (int g = 0; g < grmgrpnum; ++g) {
                    const char* group = lists.groups + g * RM_ENUM_SIZE;
                    cs::copy_field(pmon->rsc.grplist[g].name,
                                   std::string_view(group, strnlen(group, RM_ENUM_SIZE)));
                }
            }
            if (duplicate(pmon)) {
                RMLOG(2, "monitor duplication, ignore. (type=%s name=%s)", type.c_str(), name);
                RMEVENT(rm_ev::monitor_setting_error, name, 3, "Monitor duplication, ignored.");
                rm_free_monitor(pmon);
                continue;
            }
            pmon->rsc.bfstcall = 1;
            pthread_mutex_init(&pmon->mon.prcmutex, nullptr);
            append(pmon);
            ++count;
        }
    }
    if (gprmmon_f == nullptr) {
        RMLOG(2, "monitor is unregisterd. (ret=%d type=%s name=%s)", last, lasttype.c_str(),
              lastname.c_str());
        RMEVENT(rm_ev::no_monitor);
    }
    RMLOG(4, "end - (ret=%d typenum=%zu rscnum=%d)", result, types.size(), count);
    return result;
}
