// Servers and heartbeat resources of the configuration into the node-manager segment: a
// fresh load, or a take-over of what a previous node manager left there, so that statuses
// the heartbeat programs wrote survive a resume or restart. Also the program path of a
// policy type and whether network-partition resources are configured.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cs_enum.h"
#include "cs_text.h"
#include "moxxml.h"
#include "nm.h"
#include "shmnm.h"

namespace {

constexpr int XML_SIZE = 3;  // size reported for a null or short buffer
constexpr int SLOT = 256;

}  // namespace

// Values of a configuration enumeration; no values at all counts as not present.
ConfList conf_enum(const char* path) {
    ConfList out;
    int size = 0;
    int ret = xmllib_enum_value(path, nullptr, &size);
    if (ret == XML_NOTEXIST || (ret == XML_SIZE && size <= 0)) {
        out.ret = XML_NOTEXIST;
        return out;
    }
    if (ret != XML_SIZE && ret != 0) {
        NMLOG(1, "xmllib_enum_value(%s) failed(ret:%d)", path, ret);
        out.ret = ret;
        return out;
    }
    std::vector<char> buf;
    ret = cs::read_enumeration(path, &buf, &size);
    if (ret != 0) {
        NMLOG(1, "xmllib_enum_value(%s) failed(ret:%d)", path, ret);
        out.ret = ret == XML_NOTEXIST ? XML_NOTEXIST : ret;
        return out;
    }
    for (int off = 0; off + SLOT <= size; off += SLOT)
        out.values.emplace_back(buf.data() + off, strnlen(buf.data() + off, SLOT));
    if (out.values.empty()) out.ret = XML_NOTEXIST;
    return out;
}

// A segment enumeration as strings: asked once for the size, then into a buffer of it.
bool segment_enum(const char* what, const std::function<int(char*, int*)>& call,
                  std::vector<std::string>* out, int* size_out) {
    int size = 0;
    int ret = call(nullptr, &size);
    if (ret != 0 && ret != SHMNM_SHORTBUF) {
        NMLOG(1, "%s failed(ret:%d)", what, ret);
        return false;
    }
    if (size_out) *size_out = size;
    out->clear();
    if (size <= 0) return true;
    std::vector<char> buf(static_cast<size_t>(size) + 2, '\0');
    ret = call(buf.data(), &size);
    if (ret != 0) {
        NMLOG(1, "%s failed(ret:%d)", what, ret);
        return false;
    }
    for (const char* p = mszfirst(buf.data()); p != nullptr; p = msznext(p)) out->emplace_back(p);
    return true;
}

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

__attribute__((format(printf, 1, 3))) int read_priority(const char* fmt, int* pri, ...) {
    char key[640];
    va_list args;
    va_start(args, pri);
    std::vsnprintf(key, sizeof key, fmt, args);
    va_end(args);
    int ret = nm_get_int(key, pri);
    if (ret != 0) NMLOG(1, "xmllib_get_value(%s) failed(ret:%d)", key, ret);
    return ret;
}

}  // namespace

int nm_get_int(const char* path, int* value) {
    int size = sizeof(int);
    int v = 0;
    int ret = xmllib_get_value(path, 1, &v, &size);
    if (ret == 0) *value = v;
    return ret;
}

int nm_get_str(const char* path, char* buffer, int size) {
    int got = size;
    return xmllib_get_value(path, 0, buffer, &got);
}

const char* mszfirst(const char* list) {
    if (list == nullptr || list[0] == '\0') return nullptr;
    return list;
}

const char* msznext(const char* item) {
    if (item == nullptr || item[0] == '\0') return nullptr;
    const char* next = item + std::strlen(item) + 1;
    return next[0] == '\0' ? nullptr : next;
}

int loadnode(nm_nodelist* list) {
    int ret = shmnm_setwaitstat(0);
    if (ret != 0) NMLOG(1, "shmnm_setwaitstat(0) failed(ret:%d)", ret);
    ConfList servers = conf_enum("/root/server");
    if (servers.ret != 0) {
        g_nm.nodenum = 0;
        if (servers.ret == XML_NOTEXIST) NMLOG(1, "no node?");
        return 10;
    }
    int count = static_cast<int>(servers.values.size());
    NMLOG(4, "curnode:%d", count);
    auto nodes = std::make_unique<nm_nodestat[]>(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = servers.values[static_cast<size_t>(i)].c_str();
        int pri = 0;
        if (read_priority("/root/server@%s/priority", &pri, name) != 0) return 11;
        if ((ret = shmnm_addnode(name, pri)) != 0)
            NMLOG(1, "shmnm_addnode(%s,%d) failed(ret:%d)", name, pri, ret);
        nm_nodestat& node = nodes[static_cast<size_t>(i)];
        cs::copy_field(node.name, name);
        node.priority = pri;
        node.status = NM_OFFLINE;
        node.nuseapi = 1;
        if ((ret = shmnm_setnodestat(name, NM_OFFLINE)) != 0)
            NMLOG(1, "shmnm_setnodestat(%s) failed(ret:%d)", name, ret);
        NMLOG(4, "node:%s(pri:%d),stat:OFFLINE", name, pri);
    }
    *list = std::move(nodes);
    g_nm.nodenum = count;
    return 0;
}

int loadnode_resume(nm_nodelist* list) {
    std::vector<std::string> inseg;
    int segsize = 0;
    if (!segment_enum("shmnm_enumnode()", shmnm_enumnode, &inseg, &segsize) || segsize <= 0)
        return 18;
    ConfList servers = conf_enum("/root/server");
    if (servers.ret != 0) {
        if (servers.ret == XML_NOTEXIST) NMLOG(1, "no node?");
        return 10;
    }
    int count = static_cast<int>(servers.values.size());
    NMLOG(4, "curnode:%d", count);
    int ret = 0;
    for (const auto& name : servers.values) {
        if (contains(inseg, name)) continue;
        NMLOG(4, "add node(%s)", name.c_str());
        int pri = 0;
        if (read_priority("/root/server@%s/priority", &pri, name.c_str()) != 0) return 11;
        if ((ret = shmnm_addnode(name.c_str(), pri)) != 0) {
            NMLOG(1, "shmnm_addnode(%s) failed(ret:%d)", name.c_str(), ret);
            return 21;
        }
    }
    for (const auto& name : inseg) {
        if (contains(servers.values, name)) continue;
        NMLOG(4, "remove node(%s)", name.c_str());
        if ((ret = shmnm_rmnode(name.c_str())) != 0) {
            NMLOG(1, "shmnm_rmnode(%s) failed(ret:%d)", name.c_str(), ret);
            return 22;
        }
    }
    auto nodes = std::make_unique<nm_nodestat[]>(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = servers.values[static_cast<size_t>(i)].c_str();
        int pri = 0;
        if (read_priority("/root/server@%s/priority", &pri, name) != 0) return 11;
        if ((ret = shmnm_modifynode(name, pri)) != 0)
            NMLOG(1, "shmnm_modifynode(%s) failed(ret:%d)", name, ret);
        nm_nodestat& node = nodes[static_cast<size_t>(i)];
        cs::copy_field(node.name, name);
        node.priority = pri;
        node.status = NM_OFFLINE;
        node.nuseapi = 1;
        int stat = NM_OFFLINE;
        if ((ret = shmnm_getnodestat(name, &stat)) != 0)
            NMLOG(1, "shmnm_getnodestat(%s) failed(ret:%d)", name, ret);
        else
            node.status = stat;
        NMLOG(4, "node:%s(pri:%d),stat:%d", name, pri, node.status);
    }
    *list = std::move(nodes);
    g_nm.nodenum = count;
    return 0;
}

namespace {

int load_types(ConfList* types, nm_typearray* out) {
    *types = conf_enum("/root/heartbeat/types");
    if (types->ret != 0) {
        g_nm.typenum = 0;
        if (types->ret == XML_NOTEXIST) NMLOG(1, "no resource?");
        return 10;
    }
    NMLOG(4, "curtype:%d", static_cast<int>(types->values.size()));
    for (const auto& t : types->values) NMLOG(4, "type:%s", t.c_str());
    g_nm.typenum = static_cast<int>(types->values.size());
    *out = std::make_unique<nm_typelist[]>(types->values.size());
    return 0;
}

std::function<int(char*, int*)> segment_rsc_of(const std::string& type) {
    return [type](char* buf, int* size) { return shmnm_enumrsc(type.c_str(), buf, size); };
}

}  // namespace

int loadrsc(nm_typearray* list) {
    ConfList types;
    nm_typearray out;
    if (int ret = load_types(&types, &out); ret != 0) return ret;
    for (size_t i = 0; i < types.values.size(); ++i) {
        nm_typelist& entry = out[i];
        const char* type = types.values[i].c_str();
        cs::copy_field(entry.type, type);
        entry.exist = 1;
        char key[320];
        std::snprintf(key, sizeof key, "/root/heartbeat/%s", type);
        ConfList rscs = conf_enum(key);
        if (rscs.ret == XML_NOTEXIST) {
            NMLOG(4, "no resource(%s)", type);
            entry.exist = 0;
            continue;
        }
        if (rscs.ret != 0) return 10;
        NMLOG(4, "currsc(%s):%d", type, static_cast<int>(rscs.values.size()));
        for (const auto& rsc : rscs.values) {
            int pri = 0;
            if (read_priority("/root/heartbeat/%s@%s/priority", &pri, type, rsc.c_str()) != 0)
                return 11;
            NMLOG(4, "rsc:%s(type:%s)", rsc.c_str(), type);
            if (int ret = shmnm_addrsc(entry.type, rsc.c_str(), pri); ret != 0)
                NMLOG(1, "shmnm_addrsc(%s,%s) failed(ret:%d)", type, rsc.c_str(), ret);
        }
    }
    *list = std::move(out);
    return 0;
}

int loadrsc_resume(nm_typearray* list) {
    ConfList types;
    nm_typearray out;
    if (int ret = load_types(&types, &out); ret != 0) return ret;
    std::vector<std::string> segtypes;
    int segsize = 0;
    if (!segment_enum("shmnm_enumtype()", shmnm_enumtype, &segtypes, &segsize) || segsize < 1)
        return 19;
    int ret = 0;
    for (const auto& segtype : segtypes) {
        if (contains(types.values, segtype)) continue;
        NMLOG(4, "remove resource type(%s)", segtype.c_str());
        std::vector<std::string> rscs;
        if (!segment_enum("shmnm_enumrsc()", segment_rsc_of(segtype), &rscs)) return 20;
        for (const auto& rsc : rscs) {
            if ((ret = shmnm_rmrsc(segtype.c_str(), rsc.c_str())) != 0) {
                NMLOG(1, "shmnm_rmrsc(%s,%s) failed(ret:%d)", segtype.c_str(), rsc.c_str(), ret);
                return 26;
            }
        }
    }
    for (size_t i = 0; i < types.values.size(); ++i) {
        nm_typelist& entry = out[i];
        const std::string& type = types.values[i];
        std::vector<std::string> inseg;
        if (!segment_enum("shmnm_enumrsc()", segment_rsc_of(type), &inseg)) return 20;
        cs::copy_field(entry.type, type);
        entry.exist = 1;
        char key[320];
        std::snprintf(key, sizeof key, "/root/heartbeat/%s", type.c_str());
        ConfList rscs = conf_enum(key);
        if (rscs.ret == XML_NOTEXIST) {
            NMLOG(4, "no resource(%s)", type.c_str());
            entry.exist = 0;
            continue;
        }
        if (rscs.ret != 0) return 10;
        for (const auto& rsc : rscs.values) {
            if (contains(inseg, rsc)) continue;
            NMLOG(4, "add resource(type:%s,name:%s)", type.c_str(), rsc.c_str());
            int pri = 0;
            if (read_priority("/root/heartbeat/%s@%s/priority", &pri, type.c_str(), rsc.c_str()) !=
                0)
                return 11;
            if ((ret = shmnm_addrsc(entry.type, rsc.c_str(), pri)) != 0) {
                NMLOG(1, "shmnm_addrsc(%s,%s) failed(ret:%d)", type.c_str(), rsc.c_str(), ret);
                return 25;
            }
        }
        for (const auto& rsc : inseg) {
            if (contains(rscs.values, rsc)) continue;
            NMLOG(4, "remove resource(type:%s,name:%s)", type.c_str(), rsc.c_str());
            if ((ret = shmnm_rmrsc(entry.type, rsc.c_str())) != 0) {
                NMLOG(1, "shmnm_rmrsc(%s,%s) failed(ret:%d)", type.c_str(), rsc.c_str(), ret);
                return 26;
            }
        }
        NMLOG(4, "currsc(%s):%d", type.c_str(), static_cast<int>(rscs.values.size()));
        for (const auto& rsc : rscs.values) {
            int pri = 0;
            if (read_priority("/root/heartbeat/%s@%s/priority", &pri, type.c_str(), rsc.c_str()) !=
                0)
                return 11;
            NMLOG(4, "rsc:%s(type:%s)", rsc.c_str(), type.c_str());
            if ((ret = shmnm_modifyrsc(entry.type, rsc.c_str(), pri)) != 0)
                NMLOG(1, "shmnm_modifyrsc(%s,%s) failed(ret:%d)", type.c_str(), rsc.c_str(), ret);
        }
    }
    *list = std::move(out);
    return 0;
}

namespace {

int program_path(const char* type, char* path, int size, int* useapi, bool must_exist) {
    path[0] = '\0';
    char ipath[1024] = {};
    char rel[1024] = {};
    if (xmllib_load_policy("all") != 0) {
        NMLOG(1, "xmllib_load_policy(all) failed");
        return 12;
    }
    int ret = nm_get_str("/root/all/path", ipath, sizeof ipath);
    xmllib_unload_policy("all");
    if (ret != 0) {
        NMLOG(1, "xmllib_get_value(/root/all/path) failed(ret:%d)", ret);
        return 11;
    }
    if (xmllib_load_policy(type) != 0) {
        NMLOG(1, "xmllib_load_policy(%s) failed", type);
        return 12;
    }
    char key[128];
    std::snprintf(key, sizeof key, "/root/%s/path", type);
    ret = nm_get_str(key, rel, sizeof rel);
    if (ret == 0 && useapi != nullptr) {
        char apikey[128];
        std::snprintf(apikey, sizeof apikey, "/root/%s/useapi", type);
        if (int r = nm_get_int(apikey, useapi); r != 0) {
            *useapi = 0;
            NMLOG(8, "xmllib_get_value(%s) failed(ret:%d)", apikey, r);
        }
    }
    xmllib_unload_policy(type);
    if (ret != 0) {
        NMLOG(1, "xmllib_get_value(%s) failed(ret:%d)", key, ret);
        return 11;
    }
    // A program path cut to its buffer would start some other file.
    char full[1024];
    const int len = std::snprintf(full, sizeof full, "%s/%s", ipath, rel);
    if (len < 0 || len >= std::min(static_cast<int>(sizeof full), size)) {
        NMLOG(1, "program path over %d characters(%s/%s)", std::min(1024, size) - 1, ipath, rel);
        return 11;
    }
    struct stat st {};
    if (must_exist && stat(full, &st) != 0) {
        NMLOG(1, "stat(%s) failed(errno:%d)", full, errno);
        return 38;
    }
    std::memcpy(path, full, static_cast<size_t>(len) + 1);
    return 0;
}

}  // namespace

int loadhbtinfo(nm_typelist& entry) {
    return program_path(entry.type, entry.path, sizeof entry.path, &entry.useapi, true);
}

int loadpath(const char* type, char* path) {
    return program_path(type, path, 1024, nullptr, true);
}

int policy_program(const char* type, char* path, int size) {
    return program_path(type, path, size, nullptr, false);
}

int existnprsc(int* flag) {
    if (flag == nullptr) return 39;
    *flag = 0;
    ConfList types = conf_enum("/root/networkpartition/types");
    if (types.ret == XML_NOTEXIST) {
        NMLOG(4, "no resource?");
        return 0;
    }
    if (types.ret != 0) return 10;
    NMLOG(4, "curtype:%d", static_cast<int>(types.values.size()));
    for (const auto& t : types.values) NMLOG(4, "type:%s", t.c_str());
    for (const auto& t : types.values) {
        char key[320];
        std::snprintf(key, sizeof key, "/root/networkpartition/%s", t.c_str());
        ConfList rscs = conf_enum(key);
        if (rscs.ret == 0) {
            *flag = 1;
            return 0;
        }
        if (rscs.ret != XML_NOTEXIST) return 10;
        NMLOG(4, "no resource(%s)", t.c_str());
    }
    return 0;
}
