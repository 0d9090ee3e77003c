// The three mirror segments of a test or benchmark, laid out as the creation lays them out
// (each segment created, filled under its lock, detached) for a list of mirrors, without a
// cluster configuration behind them.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mdfunc_shm.h"

namespace mdsegments {

// One mirror as the segments describe it; groups hold the named servers.
struct ShmMirror {
    std::string alias;
    int type = MD_TYPE;
    std::string nmppath;
    int local_defined = 1;
    std::vector<std::string> group0 = {"node1"};
    std::vector<std::string> group1 = {"node2"};
    // The cluster partition of node1 (the tests' host): in its server record and the trace.
    std::string local_cp = "";
    // node1's data partition, and the trace's run status (1: its partitions passed).
    std::string local_dp = "";
    int run_status = 1;
};

// What the creation would read from the configuration, made up from names: file-system
// type "ext4", cluster partition "/dev/ALIAS-SERVER-cp", one connect whose address on the
// n-th server of the mirror is 198.18.0.n, and server state 2 on hybrid disks.
inline std::string cppath_of(const ShmMirror& m, const std::string& server) {
    if (server == "node1" && !m.local_cp.empty()) return m.local_cp;
    return "/dev/" + m.alias + "-" + server + "-cp";
}

// Publishes the three segments for `mirrors` the way the creation lays them out (each
// segment created, filled under its lock, detached), replacing any earlier set.
inline void publish_mirrors(const std::vector<ShmMirror>& mirrors) {
    int code = 0;
    TarvosUnload(&code);
    const int n = static_cast<int>(mirrors.size());
    HDLIST_INFO* list = static_cast<HDLIST_INFO*>(
        calloc(1, sizeof(HDLIST_INFO) + sizeof(HD_BOTH_SVG_SRVNAME_INFO) * (n + 1)));
    int md = 0, hd = 0, ex = 0;
    for (const ShmMirror& m : mirrors) (m.type == MD_TYPE ? md : hd)++;
    for (const ShmMirror& m : mirrors) {
        if (m.type != HD_TYPE) continue;
        HD_BOTH_SVG_SRVNAME_INFO& e = list->pg_hd_info[list->hd_count++];
        e.pg_group_info[0].servercount = static_cast<int>(m.group0.size());
        e.pg_group_info[1].servercount = static_cast<int>(m.group1.size());
        ex += static_cast<int>(m.group0.size() + m.group1.size()) - 2;
    }
    for (int key : {SHMID_CONFIG, SHMID_AGENT, SHMID_TRACE}) {
        int size = 0, shmid = 0, semid = 0;
        void* at = nullptr;
        if (!TarvosCalcShmSize(key, md, hd, ex, &size, &code) ||
            !TarvosInitializeShmAndSem(key, size, key, &shmid, &semid, &at, &code)) {
            free(list);
            return;
        }
        char* base = static_cast<char*>(at);
        int offsets[MDFUNC_SHM_MAX_NMP] = {};
        if (key != SHMID_TRACE) TarvosGetNmpInfoOffset(key, md, hd, list, offsets, &code);
        if (key == SHMID_CONFIG) {
            auto* head = reinterpret_cast<PG_SHM_NMP_CONFIG_EX*>(base);
            head->nmp_count = n;
            head->agent_port = 29031;
            std::memcpy(head->nmp_info_offset, offsets, sizeof offsets);
        } else if (key == SHMID_AGENT) {
            auto* head = reinterpret_cast<PG_SHM_NMP_STATUSINFO_EX*>(base);
            head->nmp_count = n;
            head->agent_status.ratio = 1;
            head->agent_status.pg_agent_pid_status.agent_status = PG_AGENT_INIT;
            std::memcpy(head->nmp_info_offset, offsets, sizeof offsets);
        } else {
            reinterpret_cast<PG_SHM_NMP_TRACE*>(base)->nmp_count = n;
        }
        // Mirror disks first, then hybrid disks, as the NMP index runs.
        int index = 0;
        for (int type : {MD_TYPE, HD_TYPE}) {
            for (const ShmMirror& m : mirrors) {
                if (m.type != type) continue;
                const std::vector<std::string>* groups[2] = {&m.group0, &m.group1};
                if (key == SHMID_CONFIG) {
                    auto* r = reinterpret_cast<PG_SHM_HD_NMP_INFO*>(base + offsets[index]);
                    strncpy(r->mdalias, m.alias.c_str(), sizeof r->mdalias - 1);
                    strncpy(r->mdname, m.nmppath.c_str(), sizeof r->mdname - 1);
                    strncpy(r->fstype, "ext4", sizeof r->fstype - 1);
                    r->rsc_type = m.type;
                    r->local_defined = m.local_defined;
                    r->pg_nmp_dirver.mdc_num = 1;
                    r->pg_nmp_dirver.bimap_size = 1;
                    r->pg_nmp_dirver.ipversion = 4;
                    uint8_t host_part = 0;
                    void* g = &r->pg_svg_config[0];
                    for (int k = 0; k < 2; ++k) {
                        auto* svg = static_cast<PG_SHM_SVG_CONFIG*>(g);
                        svg->srv_count = static_cast<int>(groups[k]->size());
                        for (size_t s = 0; s < groups[k]->size(); ++s) {
                            PG_SHM_SERVER_CONFIG& srv = svg->pg_server_config[s];
                            strncpy(srv.pg_nmp_server_info.servername, (*groups[k])[s].c_str(),
                                    255);
                            strncpy(srv.pg_nmp_server_info.cppath,
                                    cppath_of(m, (*groups[k])[s]).c_str(), 1023);
                            if ((*groups[k])[s] == "node1") {
                                strncpy(srv.pg_nmp_server_info.dppath, m.local_dp.c_str(), 1023);
                            }
                            const uint8_t ip[4] = {198, 18, 0, ++host_part};
                            std::memcpy(srv.pg_net_info[0].ip_address, ip, sizeof ip);
                        }
                        TarvosMoveToRemoteGrp(k, key, svg->srv_count, &g, &code);
                    }
                } else if (key == SHMID_AGENT) {
                    auto* r = reinterpret_cast<PG_SHM_NMP_STATUS*>(base + offsets[index]);
                    r->pg_nmp_recovery_info.recovery_pid = -1;
                    void* g = &r->svg_Status[0];
                    for (int k = 0; k < 2; ++k) {
                        auto* st = static_cast<PG_SHM_SVG_STATUS*>(g);
                        st->srv_count = static_cast<int>(groups[k]->size());
                        strncpy(st->cur_srv_name, (*groups[k])[0].c_str(), 255);
                        for (int s = 0; s < st->srv_count && m.type == HD_TYPE; ++s) {
                            st->pg_srv_status[s] = 2;
                        }
                        TarvosMoveToRemoteGrp(k, key, st->srv_count, &g, &code);
                    }
                } else {
                    auto* t = reinterpret_cast<PG_SHM_NMP_TRACE*>(base);
                    t->trace[index].nmp_run_status = m.run_status;
                    strncpy(t->trace[index].path.nmppath, m.nmppath.c_str(), 1023);
                    strncpy(t->trace[index].path.cppath, m.local_cp.c_str(), 1023);
                }
                ++index;
            }
        }
        DetachShm(key, at, &code);
    }
    free(list);
}

}  // namespace mdsegments
