// The agent list of start-up: one agent per monitor type with an agent, "rd" after
// "sraw", and their threads.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cs_format.h"
#include "cs_text.h"
#include "moxxml.h"
#include "rm.h"

namespace {

bool g_agents_kept = false;

void append_agent(RM_AGENTPROC_INFO* a) {
    if (agentinfo_l == nullptr) {
        agentinfo_f = a;
    } else {
        agentinfo_l->next = a;
    }
    agentinfo_l = a;
    ++grmagentnum;
}

}  // namespace

RM_AGENTPROC_INFO* rm_agent_find(const char* type) {
    for (RM_AGENTPROC_INFO* a = agentinfo_f; a != nullptr; a = a->next)
        if (std::strcmp(a->type, type) == 0) return a;
    return nullptr;
}

// The stop sequence waits for the agents' processes only: a thread that had none goes on
// to its next look for the stop and still logs and reads its record then. It is joined
// before the list and the log go; one still in its start script after the shared limit
// is left to the process's exit with its owner and its list entry.
void rm_agents_join() {
    if (pgrmtd_agent == nullptr) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int i = 0; i < grmagentnum; ++i) {
        RM_THREAD_INFO& td = pgrmtd_agent[i];
        if (td.pref == nullptr) continue;
        if (td.pref->join_by(until)) {
            rm_thread_drop(td);
            td.tid = 0;
        } else {
            td.pref = nullptr;
            g_agents_kept = true;
        }
    }
}

void rm_agents_drop() {
    RM_AGENTPROC_INFO* a = agentinfo_f;
    // Read by an agent thread that was not joined.
    if (g_agents_kept) a = nullptr;
    while (a != nullptr) {
        RM_AGENTPROC_INFO* next = a->next;
        delete a;
        a = next;
    }
    agentinfo_f = agentinfo_l = nullptr;
    grmagentnum = 0;
}

// The agents: one per monitor type with an agent, "rd" after "sraw", threads.
int rm_agents_build() {
    const std::shared_ptr<const RM_SETTINGS> settings = rm_settings();
    for (RM_MON_INFO* m = gprmmon_f; m != nullptr; m = m->next) {
        if (m->rsc.performflag == 0 || m->mon.pmonfunc == nullptr || rm_agent_find(m->rsc.sztype))
            continue;
        auto* a = new (std::nothrow) RM_AGENTPROC_INFO{};
        if (a == nullptr) {
            RMLOG(1, "calloc() failed. (errno=%d)", ENOMEM);
            rm_agents_drop();
            return 7;
        }
        cs::copy_field(a->type, m->rsc.sztype);
        cs::copy_field(a->tpath, m->rsc.targetpath);
        cs::copy_field(a->prcpath, m->rsc.procpath);
        a->startto = m->rsc.startto;
        a->stopto = m->rsc.stopto;
        a->finalact = m->rsc.finalact;
        a->agentmonretry = rm_policy()->agentmonretry;
        a->agentmonint = rm_policy()->agentmonint;
        append_agent(a);
    }
    if (rm_agent_find("sraw") != nullptr) {
        auto* a = new (std::nothrow) RM_AGENTPROC_INFO{};
        if (a == nullptr) {
            RMLOG(1, "calloc(1, %d) failed. (errno=%d)", static_cast<int>(sizeof *a), ENOMEM);
            rm_agents_drop();
            return 7;
        }
        std::snprintf(a->type, sizeof a->type, "rd");
        int ret = rm_xml_loadpolicy("rd");
        if (ret != RM_OK)
            RMLOG(1, "rm_xml_loadpolicy() failed, ignore. (ret=%d type=%s)", ret, "rd");
        char path[1024] = {};
        ret = rm_get_text("/root/rd/path", path, sizeof path);
        bool fallback = true;
        if (ret != 0) {
            RMLOG(1, "xmllib_get_value() failed, ignore. (ret=%#x key=%s)", ret, "/root/rd/path");
        } else if (std::strlen(settings->allpol.instpath) + std::strlen(path) > 1023) {
            RMLOG(1, "path is too long to save in buffer.");
        } else {
            rm_strcopy(a->tpath, sizeof a->tpath,
                       (std::string(settings->allpol.instpath) + path).c_str());
            fallback = false;
        }
        if (fallback) {
            // A program path cut to the field would start some other file.
            if (!cs::format_field(a->tpath, "%sbin/moxrd", settings->allpol.instpath)) {
                RMLOG(1, "fullpath for moxrd is too long to save in buffer. (%sbin/moxrd)",
                      settings->allpol.instpath);
                delete a;
                rm_agents_drop();
                return 3;
            }
            RMLOG(1, "fullpath will be %s for moxrd.", a->tpath);
        }
        if ((ret = rm_get_int("/root/rd/deactto", &a->stopto)) != 0) {
            a->stopto = 180;
            RMLOG(1, "xmllib_get_value() failed (ret=%#x key=%s).", ret, "/root/rd/deactto");
            RMLOG(1, "deactto will be %d for moxrd.", a->stopto);
        }
        if ((ret = rm_get_int("/root/rm/agent/action", &a->finalact)) != 0) {
            a->finalact = 1;
            RMLOG(1, "xmllib_get_value() failed (ret=%#x key=%s)", ret, "/root/rm/agent/action");
            RMLOG(1, "finalact will be %d for moxrd.", a->finalact);
        }
        a->agentmonretry = rm_policy()->agentmonretry;
        a->agentmonint = rm_policy()->agentmonint;
        append_agent(a);
    } else if (settings->conf.getsysinfo == 1) {
        auto* a = new (std::nothrow) RM_AGENTPROC_INFO{};
        if (a == nullptr) {
            RMLOG(1, "calloc() failed. (errno=%d)", ENOMEM);
            rm_agents_drop();
            return 7;
        }
        append_agent(a);
        int ret = rm_xml_getagentinfo("sraw", a);
        if (ret != RM_OK) {
            RMLOG(1, "rm_xml_getagentinfo() failed. (ret=%d)", ret);
            rm_agents_drop();
            return 3;
        }
        a->agentmonretry = rm_policy()->agentmonretry;
        a->agentmonint = rm_policy()->agentmonint;
    }
    if (grmagentnum == 0) return 0;
    pgrmtd_agent = new (std::nothrow) RM_THREAD_INFO[grmagentnum]{};
    if (pgrmtd_agent == nullptr) {
        RMLOG(1, "calloc() failed. (errno=%d)", ENOMEM);
        rm_agents_drop();
        return 7;
    }
    int result = 0;
    int i = 0;
    for (RM_AGENTPROC_INFO* a = agentinfo_f; a != nullptr; a = a->next, ++i) {
        a->tfuncnum = i;
        bool proc = std::strcmp(a->type, "rd") == 0;
        int ret = rm_start_thread(pgrmtd_agent[i], proc ? rm_exec_agentproc : rm_exec_agent, a,
                                  proc ? "rm_exec_agentproc" : "Agent");
        if (ret == 0) continue;
        if (proc && pgrmtd_agent[i].pref == nullptr) {
            result = 6;  // goes on; the process ends with this code later
            continue;
        }
        RMEVENT(rm_ev::start_failed, ret, "Failed to creating thread.");
        return 6;
    }
    return result;
}
