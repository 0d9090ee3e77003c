// The shape of the cluster as the mirror code needs it: the servers and their
// interconnect addresses, the mirror and hybrid-disk resources, the two servers of a
// mirror disk, the two server groups of a hybrid disk in priority order, and a mirror's
// connects. Lists come from enumerations of the configuration (256-byte names); all but
// the server list and the address list rely on a context the caller holds open.
#include <arpa/inet.h>

#include <cerrno>

#include <cstring>
#include <string>
#include <vector>

#include "cs_enum.h"
#include "mdfunc_int.h"
#include "moxxml.h"

using namespace mdfunc;

namespace {

void copy_name(char* out, size_t room, const std::string& name) {
    const size_t len = std::min(name.size(), room - 1);
    std::memcpy(out, name.data(), len);
    out[len] = '\0';
}

// A server's address on one device, in its 16-byte form; the configured text decides the
// version. Stands for the segment's own lookup until the segments exist.
bool device_address(const std::string& server, int id, PG_IC_NET_INFO& out, int& code) {
    char text[256] = "";
    int size = sizeof text;
    if (!TarvosGetIPAddrFromDevId(server.c_str(), id, text, &size, &code)) return false;
    int version = 0;
    if (!TarvosGetIPVerFromIPAddr(text, &version, &code)) return false;
    std::memset(out.ip_address, 0, sizeof out.ip_address);
    out.ipversion = version;
    const int af = version == 6 ? AF_INET6 : AF_INET;
    if (version == 0 || inet_pton(af, text, out.ip_address) != 1) {
        code = MDFUNC_ERR_INCONSISTENT;
        return false;
    }
    return true;
}

// Device ids 0 to 99 are the interconnect LANs.
bool interconnect_id(const std::string& entry, int& id) {
    if (entry.empty() || entry.size() > 2) return false;
    id = 0;
    for (char ch : entry) {
        if (ch < '0' || ch > '9') return false;
        id = id * 10 + (ch - '0');
    }
    return true;
}

}  // namespace

extern "C" {

BOOL TarvosGetServerList(DM_SERVER_LIST* lpServerName, int* srvNum, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    const auto fail = MDF_FAILURE_EXIT(kSrcConf, lpErrCode);
    if (srvNum == nullptr) return fail(MDFUNC_ERR_PARAM);
    ConfigContext ctx({});
    if (!ctx.ok()) {
        MDF_TRACE(kSrcConf, kLevelError, "init config file error<0x%x>", ctx.code());
        return fail(MDFUNC_ERR_CONFIG);
    }
    int count = 0;
    int rc = enum_count("/root/server", count);
    if (rc != MOX_XMLERR_SUCCESS || count == 0) {
        MDF_TRACE(kSrcConf, kLevelError, "Get server name error<%x>", rc);
        return fail(MDFUNC_ERR_CONFIG);
    }
    if (lpServerName == nullptr || *srvNum < count) {
        if (*srvNum > 0 && lpServerName != nullptr)
            MDF_TRACE(kSrcConf, kLevelError, "server number error. input num<%d> : real num<%d> ",
                      *srvNum, count);
        *srvNum = count;
        return fail(MDFUNC_ERR_SIZE);
    }
    std::vector<std::string> names;
    rc = enum_entries("/root/server", names);
    if (rc != MOX_XMLERR_SUCCESS || static_cast<int>(names.size()) != count) {
        MDF_TRACE(kSrcConf, kLevelError, "Get all server names error<%x>", rc);
        return fail(MDFUNC_ERR_CONFIG);
    }
    char(*list)[MDFUNC_NAME_LEN] = lpServerName->srvList;
    for (int i = 0; i < count; ++i)
        copy_name(list[i], MDFUNC_NAME_LEN, names[static_cast<size_t>(i)]);
    lpServerName->srvCount = count;
    set_code(lpErrCode, MDFUNC_OK);
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit===");
    return TRUE;
}

BOOL TarvosGetAllSrvIpList(const DM_SERVER_LIST* srvList, LPAGENT_ENABLE_IP_LIST* enableList,
                           int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    const auto fail = MDF_FAILURE_EXIT(kSrcConf, lpErrCode);
    if (srvList == nullptr || enableList == nullptr || srvList->srvCount < 0)
        return fail(MDFUNC_ERR_PARAM);
    ConfigContext ctx({});
    if (!ctx.ok()) {
        MDF_TRACE(kSrcConf, kLevelError, "init config file error<0x%x>", ctx.code());
        return fail(MDFUNC_ERR_CONFIG);
    }
    const char(*servers)[MDFUNC_NAME_LEN] = srvList->srvList;
    struct Device {
        std::string server;
        int id;
    };
    std::vector<Device> devices;
    for (int s = 0; s < srvList->srvCount; ++s) {
        const std::string server(servers[s], strnlen(servers[s], MDFUNC_NAME_LEN));
        std::vector<std::string> ids;
        const int rc = enum_entries("/root/server@" + server + "/device", ids);
        if (rc != MOX_XMLERR_SUCCESS) {
            MDF_TRACE(kSrcConf, kLevelError, "Get server's net device count error<%x>", rc);
            return fail(MDFUNC_ERR_CONFIG);
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            MDF_TRACE(kSrcConf, kLevelTrace, "server<%s>:id%d is <%s>", server.c_str(),
                      static_cast<int>(i), ids[i].c_str());
            int id = 0;
            if (interconnect_id(ids[i], id)) devices.push_back({server, id});
        }
    }
    const size_t bytes = sizeof(AGENT_ENABLE_IP_LIST) + devices.size() * sizeof(PG_IC_NET_INFO);
    auto* list = static_cast<AGENT_ENABLE_IP_LIST*>(calloc(1, bytes));
    if (list == nullptr) {
        const int e = errno;
        MDF_TRACE(kSrcConf, kLevelError, "malloc error. errno<%d> msg<%s>", e, strerror(e));
        return fail(MDFUNC_ERR_NOMEM);
    }
    // From here on the list is the caller's, also when a later step fails.
    *enableList = list;
    PG_IC_NET_INFO* entries = list->pgNetInfo;
    for (size_t i = 0; i < devices.size(); ++i) {
        int code = 0;
        if (!device_address(devices[i].server, devices[i].id, entries[i], code)) {
            MDF_TRACE(kSrcConf, kLevelError, "Get server's inter connect  ip error<0x%x>", code);
            return fail(code);
        }
        list->ipCount = static_cast<int32_t>(i + 1);
    }
    set_code(lpErrCode, MDFUNC_OK);
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit===");
    return TRUE;
}

static BOOL resource_count(const char* func, int type, int* nmpCnt, int* lpErrCode) {
    trace(kLevelTrace, kSrcConf, __LINE__, func, "===enter===");
    const char* path = resource_root(type);
    int count = 0;
    const int rc = enum_count(path, count);
    int code = MDFUNC_OK;
    if (rc == MOX_XMLERR_NOTEXIST_PATH) {
        code = MDFUNC_ERR_NO_MIRROR;
    } else if (rc != MOX_XMLERR_SUCCESS || count == 0) {
        code = MDFUNC_ERR_CONFIG;
    }
    if (code != MDFUNC_OK) {
        if (type == MD_TYPE)
            trace(kLevelError, kSrcConf, __LINE__, func, "Get NMP names error<0x%x>", rc);
        else
            trace(kLevelError, kSrcConf, __LINE__, func, "xmllib_enum_value(%s) error<0x%x>", path,
                  rc);
        set_code(lpErrCode, code);
        trace(kLevelTrace, kSrcConf, __LINE__, func, "===exit==<0x%x>", code);
        return FALSE;
    }
    trace(kLevelTrace, kSrcConf, __LINE__, func, "nmp count<%d>", count);
    if (nmpCnt != nullptr) *nmpCnt = count;
    set_code(lpErrCode, MDFUNC_OK);
    trace(kLevelTrace, kSrcConf, __LINE__, func, "===exit=== ");
    return TRUE;
}

BOOL TarvosGetNmpCnt(int* nmpCnt, int* lpErrCode) {
    return resource_count(__func__, MD_TYPE, nmpCnt, lpErrCode);
}

BOOL TarvosGetConfHdNmpCnt(int* nmpCnt, int* lpErrCode) {
    return resource_count(__func__, HD_TYPE, nmpCnt, lpErrCode);
}

BOOL TarvosGetNMPNames(int nmpCnt, int rscType, LPPG_STRINGLIST nmpNames, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    const auto fail = MDF_FAILURE_EXIT(kSrcConf, lpErrCode);
    if (nmpNames == nullptr || nmpCnt <= 0) return fail(MDFUNC_ERR_PARAM);
    MDF_TRACE(kSrcConf, kLevelTrace, "size <%d>", nmpCnt * MDFUNC_NAME_LEN);
    const char* path = resource_root(rscType == 0 ? MD_TYPE : HD_TYPE);
    std::string buffer(static_cast<size_t>(nmpCnt) * MOXXML_ENUM_ENTRY_LEN, '\0');
    int size = static_cast<int>(buffer.size());
    const int rc = xmllib_enum_value(path, buffer.data(), &size);
    if (rc != MOX_XMLERR_SUCCESS) {
        MDF_TRACE(kSrcConf, kLevelError, "Get all NMP names error<%x>", rc);
        return fail(rc == MOX_XMLERR_NOTEXIST_PATH ? MDFUNC_ERR_INCONSISTENT : MDFUNC_ERR_CONFIG);
    }
    // The caller counted the list before, and a reload may have shortened it since: its
    // places are filled with names or refused, never left empty.
    if (size / MOXXML_ENUM_ENTRY_LEN != nmpCnt) {
        MDF_TRACE(kSrcConf, kLevelError, "NMP count changed <%d> to <%d>", nmpCnt,
                  size / MOXXML_ENUM_ENTRY_LEN);
        return fail(MDFUNC_ERR_INCONSISTENT);
    }
    nmpNames->nmp_count = nmpCnt;
    PG_NMP_NAME* entries = nmpNames->mirrorlist;
    for (int i = 0; i < nmpCnt; ++i) {
        const char* slot = buffer.data() + static_cast<size_t>(i) * MOXXML_ENUM_ENTRY_LEN;
        copy_name(entries[i].mdalias, sizeof entries[i].mdalias,
                  std::string(slot, strnlen(slot, MOXXML_ENUM_ENTRY_LEN)));
        MDF_TRACE(kSrcConf, kLevelTrace, "NMP name :<%s>", entries[i].mdalias);
    }
    set_code(lpErrCode, MDFUNC_OK);
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit=== ");
    return TRUE;
}

BOOL TarvosGetEnumValue(const char* lpPath, char** value, int* rscNum, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    const auto fail = MDF_FAILURE_EXIT(kSrcConf, lpErrCode);
    if (lpPath == nullptr || value == nullptr || rscNum == nullptr) return fail(MDFUNC_ERR_PARAM);
    int size = 0;
    int rc = xmllib_enum_value(lpPath, nullptr, &size);
    if (rc == MOX_XMLERR_NOTEXIST_PATH) {
        MDF_TRACE(kSrcConf, kLevelWarning, "xmllib_enum_value(%s,...) failed <%x>", lpPath, rc);
        return fail(MDFUNC_ERR_ENUM_ABSENT);
    }
    if ((rc != MOX_XMLERR_SUCCESS && rc != MOX_XMLERR_NOTENOUGH_SIZE) || size == 0) {
        MDF_TRACE(kSrcConf, kLevelError, "xmllib_enum_value(%s,...) error<%x>", lpPath, rc);
        return fail(MDFUNC_ERR_CONFIG);
    }
    if (size / MOXXML_ENUM_ENTRY_LEN < 1) {
        MDF_TRACE(kSrcConf, kLevelError, " rsc count is <%d>", size / MOXXML_ENUM_ENTRY_LEN);
        return fail(MDFUNC_ERR_INCONSISTENT);
    }
    std::vector<char> entries;
    try {
        rc = cs::read_enumeration(lpPath, &entries, &size);
    } catch (const std::bad_alloc&) {
        MDF_TRACE(kSrcConf, kLevelError, "malloc error. errno<%d> msg<%s>", ENOMEM,
                  strerror(ENOMEM));
        return fail(MDFUNC_ERR_NOMEM);
    }
    if (rc != MOX_XMLERR_SUCCESS) {
        MDF_TRACE(kSrcConf, kLevelError, "xmllib_enum_value(%s,...) error<%x>", lpPath, rc);
        return fail(MDFUNC_ERR_CONFIG);
    }
    // Counted from what was read: a reload may have changed the list since its size.
    const int count = size / MOXXML_ENUM_ENTRY_LEN;
    if (count < 1) {
        MDF_TRACE(kSrcConf, kLevelError, " rsc count is <%d>", count);
        return fail(MDFUNC_ERR_INCONSISTENT);
    }
    CText buffer(static_cast<char*>(calloc(static_cast<size_t>(count), MOXXML_ENUM_ENTRY_LEN)));
    if (!buffer) {
        const int e = errno;
        MDF_TRACE(kSrcConf, kLevelError, "malloc error. errno<%d> msg<%s>", e, strerror(e));
        return fail(MDFUNC_ERR_NOMEM);
    }
    std::memcpy(buffer.get(), entries.data(), static_cast<size_t>(count) * MOXXML_ENUM_ENTRY_LEN);
    for (int i = 0; i < count; ++i)
        MDF_TRACE(kSrcConf, kLevelDetail, "rsc<%d> is <%s>", i,
                  buffer.get() + static_cast<size_t>(i) * MOXXML_ENUM_ENTRY_LEN);
    *rscNum = count;
    *value = buffer.release();
    set_code(lpErrCode, MDFUNC_OK);
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit=== ");
    return TRUE;
}

BOOL TarvosGetBothSrvName(const char* mdalias, PG_SERVERS_NAMES* lpBothSrvNames, int* pLocalOn,
                          int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    std::string first, second;
    int local = FALSE;
    BOOL result = FALSE;
    int code = MDFUNC_OK;
    const std::string alias = mdalias ? mdalias : "";
    [&] {
        char host[MOX_HOSTNAME_LEN];
        if (mdalias == nullptr || lpBothSrvNames == nullptr) {
            code = MDFUNC_ERR_PARAM;
            return;
        }
        if (!short_hostname(host)) {
            const int e = errno;
            MDF_TRACE(kSrcConf, kLevelError, "Get host name error<%d> msg<%s>", e, strerror(e));
            code = MDFUNC_ERR_HOSTNAME;
            return;
        }
        std::string list_path = std::string(resource_root(MD_TYPE)) + "@" + alias + "/server";
        int count = 0;
        int rc = enum_count(list_path, count);
        bool use_resource = false;
        if (rc == MOX_XMLERR_NOTEXIST_PATH) {
            MDF_TRACE(kSrcConf, kLevelWarning, "xmllib_enum_value(%s,...) error<%x>",
                      list_path.c_str(), rc);
        } else if (rc != MOX_XMLERR_SUCCESS || count == 0) {
            MDF_TRACE(kSrcConf, kLevelError, "xmllib_enum_value(%s,...) error<%x>",
                      list_path.c_str(), rc);
            code = MDFUNC_ERR_CONFIG;
            return;
        } else if (count > 2) {
            MDF_TRACE(kSrcConf, kLevelError, " server count is <%d>", count);
            code = MDFUNC_ERR_INCONSISTENT;
            return;
        } else if (count == 2) {
            MDF_TRACE(kSrcConf, kLevelTrace, " server count is  two");
            use_resource = true;
        } else {
            MDF_TRACE(kSrcConf, kLevelWarning, " server count<%d> on <%s>is less than two", count,
                      alias.c_str());
        }
        if (!use_resource) {
            std::vector<std::string> groups;
            rc = enum_entries("/root/group", groups);
            if (rc != MOX_XMLERR_SUCCESS) {
                code = MDFUNC_ERR_CONFIG;
                return;
            }
            if (groups.empty()) {
                MDF_TRACE(kSrcConf, kLevelError, " group count is <%d>", 0);
                code = MDFUNC_ERR_INCONSISTENT;
                return;
            }
            bool found = false;
            const std::string wanted = "md@" + alias;
            for (const std::string& group : groups) {
                std::vector<std::string> resources;
                const std::string rsc_path = "/root/group@" + group + "/resource";
                rc = enum_entries(rsc_path, resources);
                if (rc == MOX_XMLERR_NOTEXIST_PATH) {
                    MDF_TRACE(kSrcConf, kLevelWarning, "xmllib_enum_value(%s,...) error<%x>",
                              rsc_path.c_str(), rc);
                    continue;
                }
                if (rc != MOX_XMLERR_SUCCESS) {
                    code = MDFUNC_ERR_CONFIG;
                    return;
                }
                if (resources.empty()) {
                    MDF_TRACE(kSrcConf, kLevelTrace, " resource count of group <%s> is zero",
                              group.c_str());
                    continue;
                }
                bool holds = false;
                for (const std::string& rsc : resources) {
                    MDF_TRACE(kSrcConf, kLevelDetail, "Group(%s): resource<%s>", group.c_str(),
                              rsc.c_str());
                    holds = holds || rsc == wanted;
                }
                if (!holds) continue;
                found = true;
                list_path = "/root/group@" + group + "/policy";
                rc = enum_count(list_path, count);
                if (rc == MOX_XMLERR_NOTEXIST_PATH ||
                    (rc == MOX_XMLERR_SUCCESS && count > 0 && count < 2)) {
                    MDF_TRACE(kSrcConf, kLevelTrace,
                              "xmllib_enum_value(%s,...) error<%x>, srvNum<%d>", list_path.c_str(),
                              rc, count);
                    list_path = "/root/server";
                    rc = enum_count(list_path, count);
                    if (rc != MOX_XMLERR_SUCCESS) {
                        code = MDFUNC_ERR_CONFIG;
                        return;
                    }
                    if (count != 2) {
                        MDF_TRACE(kSrcConf, kLevelError, " server count is <%d>", count);
                        code = MDFUNC_ERR_INCONSISTENT;
                        return;
                    }
                } else if (rc != MOX_XMLERR_SUCCESS || count == 0) {
                    code = MDFUNC_ERR_CONFIG;
                    return;
                }
                break;
            }
            if (!found) {
                MDF_TRACE(kSrcConf, kLevelError, "Mirror Disk<%s> has not found in all groups",
                          alias.c_str());
                code = MDFUNC_ERR_CONFIG;
                return;
            }
        }
        MDF_TRACE(kSrcConf, kLevelTrace, "path(%s)", list_path.c_str());
        std::vector<std::string> names;
        if (enum_entries(list_path, names) != MOX_XMLERR_SUCCESS || names.size() < 2) {
            code = MDFUNC_ERR_CONFIG;
            return;
        }
        if (names[0] == host) {
            first = names[0], second = names[1], local = TRUE;
        } else if (names[1] == host) {
            first = names[1], second = names[0], local = TRUE;
        } else {
            first = names[0], second = names[1];
            MDF_TRACE(kSrcConf, kLevelTrace, "nmp defined on server1<%s>, server2<%s>",
                      first.c_str(), second.c_str());
        }
        copy_name(lpBothSrvNames->svname[0], MDFUNC_NAME_LEN, first);
        copy_name(lpBothSrvNames->svname[1], MDFUNC_NAME_LEN, second);
        if (pLocalOn != nullptr) *pLocalOn = local;
        result = TRUE;
    }();
    set_code(lpErrCode, code);
    MDF_TRACE(kSrcConf, kLevelTrace,
              "Mirror Disk<%s> relation server1 name <%s> : server2 name <%s>, local relation<%d>",
              alias.c_str(), first.c_str(), second.c_str(), local);
    return result;
}

BOOL TarvosGetSvgInfo(const char* lpBasePath, LPHD_BOTH_SVG_SRVNAME_INFO lpHdGrpsInfo,
                      int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    const auto fail = MDF_FAILURE_EXIT(kSrcConf, lpErrCode);
    if (lpBasePath == nullptr || lpHdGrpsInfo == nullptr) return fail(MDFUNC_ERR_PARAM);
    lpHdGrpsInfo->local_defined = 0;
    const std::string svg_path = std::string(lpBasePath) + "/svgpolicy";
    char* raw = nullptr;
    int count = 0, code = 0;
    if (!TarvosGetEnumValue(svg_path.c_str(), &raw, &count, &code)) {
        MDF_TRACE(kSrcConf, kLevelError, "TarvosGetEnumValue(%s,.., %x.) error", svg_path.c_str(),
                  code);
        return fail(code);
    }
    CText entries(raw);
    if (count != 2) {
        MDF_TRACE(kSrcConf, kLevelError, "SvG count is <%d>, invalid", count);
        return fail(MDFUNC_ERR_INCONSISTENT);
    }
    std::string svg_names[2];
    bool placed[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        const char* entry = entries.get() + static_cast<size_t>(i) * MOXXML_ENUM_ENTRY_LEN;
        const std::string base =
            svg_path + "@" + std::string(entry, strnlen(entry, MOXXML_ENUM_ENTRY_LEN));
        std::string name;
        int order = -1;
        const std::string name_path = base + "/svgname";
        const std::string order_path = base + "/order";
        if (!get_text(name_path.c_str(), name, code)) {
            MDF_TRACE(kSrcConf, kLevelError, "TarvosGetCharValue(%s, ..%x)", name_path.c_str(),
                      code);
            return fail(code);
        }
        if (!get_int(order_path.c_str(), order, code)) {
            MDF_TRACE(kSrcConf, kLevelError, "TarvosGetIntValue(%s, ..%x)", order_path.c_str(),
                      code);
            return fail(code);
        }
        // Both entries of one order would leave the other position without a group.
        if ((order != 0 && order != 1) || placed[order]) {
            MDF_TRACE(kSrcConf, kLevelError, "SvG order is <%d>, is invalid", order);
            return fail(MDFUNC_ERR_INCONSISTENT);
        }
        svg_names[order] = name.substr(0, 31);
        placed[order] = true;
    }
    char host[MOX_HOSTNAME_LEN];
    if (!TarvosGetHostName(host, &code)) {
        MDF_TRACE(kSrcConf, kLevelError, "TarvosGetHostName(..,%x) error", code);
        return fail(code);
    }
    MDF_TRACE(kSrcConf, kLevelTrace, "LocalHostName<%s>", host);
    HD_SIG_SVG_SRVNAME_INFO groups[2]{};
    int local_group = 0;
    for (int g = 0; g < 2; ++g) {
        const std::string policy = "/root/servergroup@" + svg_names[g] + "/policy";
        int servers = 0;
        if (!TarvosGetEnumValue(policy.c_str(), &raw, &servers, &code)) {
            MDF_TRACE(kSrcConf, kLevelError, "TarvosGetEnumValue(%s,.., %x.) error", policy.c_str(),
                      code);
            return fail(code);
        }
        CText names(raw);
        MDF_TRACE(kSrcConf, kLevelTrace, "SvG <%s> SrvCnt<%d>", svg_names[g].c_str(), servers);
        if (servers > MDFUNC_SVG_MAX_SERVERS) {
            MDF_TRACE(kSrcConf, kLevelError, "srvCnt<%d>, srv order is <%d>, is invalid", servers,
                      -1);
            return fail(MDFUNC_ERR_INCONSISTENT);
        }
        std::vector<bool> taken(static_cast<size_t>(servers), false);
        for (int s = 0; s < servers; ++s) {
            const char* slot = names.get() + static_cast<size_t>(s) * MOXXML_ENUM_ENTRY_LEN;
            const std::string server(slot, strnlen(slot, MOXXML_ENUM_ENTRY_LEN));
            if (server == host) {
                local_group = g;
                lpHdGrpsInfo->local_defined = 1;
            }
            const std::string order_path = policy + "@" + server + "/order";
            int order = -1;
            if (!get_int(order_path.c_str(), order, code)) {
                MDF_TRACE(kSrcConf, kLevelError, "TarvosGetIntValue(%s,..,%x) error",
                          order_path.c_str(), code);
                return fail(code);
            }
            // Two servers of one order would leave a slot of the list empty.
            if (order < 0 || order >= servers || taken[static_cast<size_t>(order)]) {
                MDF_TRACE(kSrcConf, kLevelError, "srvCnt<%d>, srv order is <%d>, is invalid",
                          servers, order);
                return fail(MDFUNC_ERR_INCONSISTENT);
            }
            taken[static_cast<size_t>(order)] = true;
            MDF_TRACE(kSrcConf, kLevelTrace, "SrvName<%s> SrvPriority<%d>", server.c_str(), order);
            copy_name(groups[g].servername[order], MDFUNC_NAME_LEN, server);
        }
        copy_name(groups[g].grpname, sizeof groups[g].grpname, svg_names[g]);
        groups[g].servercount = servers;
        MDF_TRACE(kSrcConf, kLevelTrace, "LocalSvGName<%s>, SrvCnt<%d>", groups[g].grpname,
                  servers);
    }
    lpHdGrpsInfo->pg_group_info[0] = groups[local_group];
    lpHdGrpsInfo->pg_group_info[1] = groups[1 - local_group];
    MDF_TRACE(kSrcConf, kLevelTrace, "LocalSvGName<%s>, SrvCnt<%d>",
              lpHdGrpsInfo->pg_group_info[0].grpname, lpHdGrpsInfo->pg_group_info[0].servercount);
    MDF_TRACE(kSrcConf, kLevelTrace, "RemoteSvGName<%s>, SrvCnt<%d>",
              lpHdGrpsInfo->pg_group_info[1].grpname, lpHdGrpsInfo->pg_group_info[1].servercount);
    set_code(lpErrCode, MDFUNC_OK);
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit=== ");
    return TRUE;
}

BOOL TarvosGetConfHdSvgSrv(LPHD_BOTH_SVG_SRVNAME_INFO lpHdSvgSrvInfo, int* exSrvCnt,
                           int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    const auto fail = MDF_FAILURE_EXIT(kSrcConf, lpErrCode);
    if (lpHdSvgSrvInfo == nullptr || exSrvCnt == nullptr) return fail(MDFUNC_ERR_PARAM);
    const std::string alias(lpHdSvgSrvInfo->hdalias,
                            strnlen(lpHdSvgSrvInfo->hdalias, sizeof lpHdSvgSrvInfo->hdalias));
    MDF_TRACE(kSrcConf, kLevelTrace, "hdalias<%s>", alias.c_str());
    char* raw = nullptr;
    int count = 0, code = 0;
    if (!TarvosGetEnumValue("/root/group", &raw, &count, &code)) {
        MDF_TRACE(kSrcConf, kLevelError, "TarvosGetEnumValue(%s,.., %x.) error", "/root/group",
                  code);
        return fail(code);
    }
    CText groups(raw);
    const std::string wanted = "hd@" + alias;
    for (int g = 0; g < count; ++g) {
        const char* slot = groups.get() + static_cast<size_t>(g) * MOXXML_ENUM_ENTRY_LEN;
        const std::string base =
            "/root/group@" + std::string(slot, strnlen(slot, MOXXML_ENUM_ENTRY_LEN));
        HD_BOTH_SVG_SRVNAME_INFO info{};
        if (!TarvosGetSvgInfo(base.c_str(), &info, &code)) {
            if (code == MDFUNC_ERR_ENUM_ABSENT)
                MDF_TRACE(kSrcConf, kLevelTrace,
                          "TarvosGetSvgInfo(%s,.., %x.) failed, no hdgroup info", base.c_str(),
                          code);
            else
                MDF_TRACE(kSrcConf, kLevelError, "TarvosGetSvgInfo(%s,..,%x) error", base.c_str(),
                          code);
            continue;
        }
        MDF_TRACE(kSrcConf, kLevelDetail, "path<%s> has hdgroup info", base.c_str());
        const std::string rsc_path = base + "/resource";
        char* rsc_raw = nullptr;
        int rsc_count = 0;
        if (!TarvosGetEnumValue(rsc_path.c_str(), &rsc_raw, &rsc_count, &code)) {
            if (code == MDFUNC_ERR_ENUM_ABSENT) {
                MDF_TRACE(kSrcConf, kLevelTrace,
                          "TarvosGetEnumValue(%s,.., %x.) failed, no resource info",
                          rsc_path.c_str(), code);
                continue;
            }
            return fail(code);
        }
        CText resources(rsc_raw);
        bool holds = false;
        for (int r = 0; r < rsc_count && !holds; ++r) {
            const char* rsc = resources.get() + static_cast<size_t>(r) * MOXXML_ENUM_ENTRY_LEN;
            holds = wanted == std::string(rsc, strnlen(rsc, MOXXML_ENUM_ENTRY_LEN));
        }
        if (!holds) continue;
        lpHdSvgSrvInfo->local_defined = info.local_defined;
        lpHdSvgSrvInfo->pg_group_info[0] = info.pg_group_info[0];
        lpHdSvgSrvInfo->pg_group_info[1] = info.pg_group_info[1];
        *exSrvCnt = info.pg_group_info[0].servercount + info.pg_group_info[1].servercount - 2;
        MDF_TRACE(kSrcConf, kLevelTrace,
                  "hd<%s> localDefined<%d>, exSrvCnt<%d>, localSvg<%s> srvCnt<%d>, remoteSvg<%s> "
                  "srvCnt<%d> ",
                  alias.c_str(), info.local_defined, *exSrvCnt, info.pg_group_info[0].grpname,
                  info.pg_group_info[0].servercount, info.pg_group_info[1].grpname,
                  info.pg_group_info[1].servercount);
        set_code(lpErrCode, MDFUNC_OK);
        return TRUE;
    }
    MDF_TRACE(kSrcConf, kLevelError, "Cannot find SvG info of hybird disk <%s>", alias.c_str());
    return fail(MDFUNC_ERR_CONFIG);
}

BOOL TarvosGetConfHdList(LPHDLIST_INFO lpHdsList, int* exSrvCnt, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    const auto fail = MDF_FAILURE_EXIT(kSrcConf, lpErrCode);
    if (lpHdsList == nullptr || exSrvCnt == nullptr) return fail(MDFUNC_ERR_PARAM);
    const int count = lpHdsList->hd_count;
    if (count <= 0) {
        MDF_TRACE(kSrcConf, kLevelInfo, "No hybrid disk resource");
        set_code(lpErrCode, MDFUNC_OK);
        return TRUE;
    }
    MDF_TRACE(kSrcConf, kLevelTrace, "hdCnt<%d>", count);
    *exSrvCnt = 0;
    const size_t bytes = sizeof(PG_STRINGLIST) + static_cast<size_t>(count) * sizeof(PG_NMP_NAME);
    std::vector<unsigned char> names_buffer(bytes, 0);
    auto* names = reinterpret_cast<PG_STRINGLIST*>(names_buffer.data());
    int code = 0;
    if (!TarvosGetNMPNames(count, HD_TYPE, names, &code)) {
        MDF_TRACE(kSrcConf, kLevelError, "TarvosGetNMPNames(%d, HD_TYPE, ..,%x) error", count,
                  code);
        return fail(code);
    }
    HD_BOTH_SVG_SRVNAME_INFO* entries = lpHdsList->pg_hd_info;
    const PG_NMP_NAME* aliases = names->mirrorlist;
    for (int i = 0; i < count; ++i) {
        copy_name(entries[i].hdalias, sizeof entries[i].hdalias, aliases[i].mdalias);
        int extra = 0;
        if (!TarvosGetConfHdSvgSrv(&entries[i], &extra, &code)) {
            MDF_TRACE(kSrcConf, kLevelError, "TarvosGetConfHdSvgSrvCnt(%d, HD_TYPE, ..,%x) error",
                      i, code);
            return fail(code);
        }
        *exSrvCnt += extra;
    }
    MDF_TRACE(kSrcConf, kLevelTrace, "extSrvCnt<%d>", *exSrvCnt);
    set_code(lpErrCode, MDFUNC_OK);
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit=== ");
    return TRUE;
}

static BOOL net_devices(const char* func, const char* mdalias, int rscType, int* ids, int* prios,
                        int* netCount, int* lpErrCode, bool loud) {
    trace(kLevelTrace, kSrcConf, __LINE__, func, "===enter===");
    const Failure fail(lpErrCode, kSrcConf, __LINE__, func);
    if (mdalias == nullptr || netCount == nullptr) return fail(MDFUNC_ERR_PARAM);
    const std::string base = std::string(resource_root(rscType == 0 ? MD_TYPE : HD_TYPE)) + "@" +
                             mdalias + "/parameters/netdev";
    int count = 0;
    int rc = enum_count(base, count);
    if (rc != MOX_XMLERR_SUCCESS || count == 0) {
        trace(kLevelError, kSrcConf, __LINE__, func, "xmllib_enum_value(%s,...) <%x>", base.c_str(),
              rc);
        return fail(MDFUNC_ERR_CONFIG);
    }
    int* first_array = ids != nullptr ? ids : prios;
    if (first_array == nullptr || *netCount < count) {
        if (*netCount != 0 && first_array != nullptr)
            trace(kLevelError, kSrcConf, __LINE__, func,
                  "net count error. input count<%d> real count<%d>", *netCount, count);
        *netCount = count;
        return fail(MDFUNC_ERR_SIZE);
    }
    std::vector<std::string> entries;
    rc = enum_entries(base, entries);
    if (rc != MOX_XMLERR_SUCCESS) {
        trace(kLevelError, kSrcConf, __LINE__, func, "Get all net id error<%x>", rc);
        return fail(MDFUNC_ERR_CONFIG);
    }
    if (loud) trace(kLevelError, kSrcConf, __LINE__, func, "num2 = %d", count);
    for (size_t i = 0; i < entries.size() && static_cast<int>(i) < count; ++i) {
        const std::string entry = base + "@" + entries[i];
        int id = 0, priority = 0, code = 0;
        if (!get_int((entry + "/device").c_str(), id, code)) {
            trace(kLevelError, kSrcConf, __LINE__, func, "Get net device id error<0x%x>", code);
            return fail(MDFUNC_ERR_CONFIG);
        }
        if (!get_int((entry + "/priority").c_str(), priority, code)) {
            trace(kLevelError, kSrcConf, __LINE__, func, "Get net device priority error<0x%x>",
                  code);
            return fail(MDFUNC_ERR_CONFIG);
        }
        if (ids != nullptr) ids[i] = id;
        if (prios != nullptr) prios[i] = priority;
        if (loud) {
            trace(kLevelError, kSrcConf, __LINE__, func, "priority[%d] = %d", static_cast<int>(i),
                  priority);
            trace(kLevelError, kSrcConf, __LINE__, func,
                  "md is %s,mdc num is %d, mdc priority is %d", mdalias, id, priority);
        }
    }
    set_code(lpErrCode, MDFUNC_OK);
    trace(kLevelTrace, kSrcConf, __LINE__, func, "===exit===");
    return TRUE;
}

BOOL TarvosGetNetDevs(const char* mdalias, int rscType, int* netDevIds, int* netDevPrioritys,
                      int* netCount, int* lpErrCode) {
    return net_devices(__func__, mdalias, rscType, netDevIds, netDevPrioritys, netCount, lpErrCode,
                       false);
}

BOOL TarvosGetNetPrioritys(const char* mdalias, int rscType, int* netDevPrioritys, int* netCount,
                           int* lpErrCode) {
    return net_devices(__func__, mdalias, rscType, nullptr, netDevPrioritys, netCount, lpErrCode,
                       true);
}

}  // extern "C"
