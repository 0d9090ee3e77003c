// Resources and monitors of the "#resource" and "#monitor" blocks: instances paired by
// type (any case) and name, additions and deletions rated by their type's policy, paired
// instances by each parameter of the type policy, where a server-specific value counts
// with its stop bits only on a server where the resource runs.
#include <strings.h>

#include <climits>

#include "cfmgr_graph.h"
#include "cfmgr_int.h"

namespace {

// The cluster stop is part of the mask, so a deletion already rated 0x2 is not given a group stop
// as well.
constexpr int kStopBits =
    CFMGR_LEVEL_STOP_RESOURCE | CFMGR_LEVEL_STOP_GROUP | CFMGR_LEVEL_STOP_CLUSTER;

std::string base_of(int kind) {
    return kind == 2 ? "/root/monitor" : "/root/resource";
}

// Kind 1, type "disk" and name "d1" give /root/resource/disk@d1; kind 2 puts the same under
// /root/monitor.
std::string instance(int kind, const std::string& type, const std::string& name) {
    return base_of(kind) + "/" + type + "@" + name;
}

std::vector<std::string> names_of(const std::string& path, int side) {
    std::vector<std::string> out;
    // Any nonzero code yields an empty list, so an absent path reads as "no entries". Only code 1
    // is traced.
    const int rc = GetConfEnumValue(path.c_str(), out, side);
    if (rc == 1) CFLOG(2, "GetConfEnumValue(%s, %d) failed. (ret=%d)", path.c_str(), side, rc);
    if (rc != 0) out.clear();
    return out;
}

// An added instance; in a dynamic addition a type that may be added to a running group
// is not rated when its group already runs all its resources.
int rate_added(int kind, const std::string& type, const std::string& name) {
    int add = 0, del = 0;
    GetAddDelLevel(type.c_str(), kind, &add, &del);
    // Only result 1 skips the rating. With result 0 the group has an inactive existing resource or
    // none, and the addition is rated by its policy as outside a dynamic addition. A missing graph
    // list or a resource in no group fails the comparison.
    if (dpushflag == CFMGR_MODE_DPUSH && GetCheckSupportLevel(type.c_str(), 1) == 1) {
        int result = 0;
        if (check_group_active_off(g_graph_list, name.c_str(), &result) != 0) return 1;
        if (result == 2) {
            CFLOG(1, "No group have this resource(%s).", name.c_str());
            return 1;
        }
        if (result == 1) return 0;
    }
    OnDifference(add, instance(kind, type, name).c_str(), 1);
    return 0;
}

void rate_deleted(int kind, const std::string& type, const std::vector<std::string>& names) {
    // One policy read serves all names of the type. For a resource, a delete level of 0x4 is
    // raised to 0xc, while 0x10 already holds a stop and stays. Monitors keep their policy's
    // level.
    int add = 0, del = 0;
    GetAddDelLevel(type.c_str(), kind, &add, &del);
    // The control daemon takes a running resource that its configuration no longer names
    // off its books but leaves it up: a type that rates no stop for it gets the stop of its
    // group. A resource in no group loses the bit in OnDifference.
    if (kind == 1 && (del & kStopBits) == 0) del |= CFMGR_LEVEL_STOP_GROUP;
    for (const auto& n : names) OnDifference(del, instance(kind, type, n).c_str(), 2);
}

// The level a difference on server s keeps: without its stop bits where the instance is
// stopped.
int judged(int level, const char* server, const std::string& type, const std::string& name,
           const std::string& path) {
    // The status is looked up only when a stop bit is present, and only status 0 drops bits. On
    // such a server 0x10 becomes 0, so the difference vanishes, while 0x14 still asks for 0x4.
    if ((level & kStopBits) && CheckRscStatus(server, type.c_str(), name.c_str()) == 0)
        DelRscLevel(&level, path.c_str());
    return level;
}

// Compares one server's own value of a parameter. It returns 0 when the caller should try the next
// server and nonzero when the search ends. The level is passed by value, so each server starts
// from the full policy level.
int CompareRscServerValue(const std::string& inst, const std::string& type, const std::string& name,
                          const std::string& server, const std::string& ppath, int level) {
    const std::string v = inst + "/server@" + server + "/" + ppath;
    const std::string d = inst + "/" + ppath;
    int rc = CompareConfValue(v.c_str());
    if (rc == 0) return 0;
    if (rc == 2 || rc == 3) {
        // With the server value on one side only, the other side is represented by the instance's
        // common value. Code 2 sets the uploaded server value against the current common one, code
        // 3 the uploaded common value against the current server one. Adding a server value of 30
        // where the common value was 30 is therefore no difference.
        const int r2 = rc == 2 ? CompareConfValue2(v.c_str(), d.c_str())
                               : CompareConfValue2(d.c_str(), v.c_str());
        if (r2 == 0) return 0;
        if (r2 == -1) {
            CFLOG(1, "CompareConfValue2(%s %s) failed. (ret=%d)", v.c_str(), d.c_str(), r2);
            return 1;
        }
    } else if (rc != 1) {
        CFLOG(1, "CompareConfValue(%s) failed. (ret=%d)", v.c_str(), rc);
        return -1;
    }
    level = judged(level, server.c_str(), type, name, v);
    // Nothing is left to ask for on this server, so the search goes on: a stopped instance here
    // must not hide one running elsewhere.
    if (level == 0) return 0;
    OnDifference(level, v.c_str(), 3);
    return 1;
}

// Checks the common value first and the server values only if it is equal. A reported difference
// ends the parameter: the server values are rated from the same level and can only lose bits, so
// they could add nothing.
int CheckPluginParam(int n, int kind, const std::string& type, const std::string& name) {
    PLUGIN_PARAM p;
    const int rc = GetPluginParam(n, kind, type.c_str(), name.c_str(), &p);
    if (rc != 0) return rc;
    // Returns 0, not 2, so an empty path skips this number without ending the caller's count.
    if (p.path.empty()) {
        CFLOG(2, "<%s@%s/param%d/path> is not exist.", type.c_str(), name.c_str(), n);
        return 0;
    }
    const std::string inst = instance(kind, type, name);
    // Codes 1 to 3 are differences and -1 is a failure. The raw code goes out through the pointer
    // so the caller can tell a failure from equal values.
    auto differs = [&](const std::string& path, int* result) {
        *result = CompareConfValue(path.c_str());
        if (*result == -1) CFLOG(1, "CompareConfValue(%s) failed. (ret=%d)", path.c_str(), -1);
        return *result >= 1 && *result <= 3;
    };
    int r = 0;
    if (p.expath.empty()) {
        const std::string path = inst + "/" + p.path;
        if (differs(path, &r)) {
            OnDifference(p.change, path.c_str(), 3);
            return 0;
        }
        if (r == -1) return 1;
    } else {
        const std::string list = inst + "/" + p.path;
        std::vector<std::string> entries = names_of(list, CF_SIDE_UPLOAD);
        const std::vector<std::string> cur = names_of(list, CF_SIDE_CURRENT);
        if (entries.empty() && cur.empty()) return 0;
        // Entries of both sides are needed, since one may exist only in the old or the new list. A
        // name found in both is compared twice, which changes nothing because the first difference
        // returns.
        entries.insert(entries.end(), cur.begin(), cur.end());
        for (const auto& e : entries) {
            const std::string path = list + "@" + e + "/" + p.expath;
            if (differs(path, &r)) {
                OnDifference(p.change, path.c_str(), 3);
                return 0;
            }
            if (r == -1) return 1;
        }
    }
    const std::vector<std::string> sw = names_of(inst + "/server", CF_SIDE_CURRENT);
    const std::vector<std::string> su = names_of(inst + "/server", CF_SIDE_UPLOAD);
    if (sw.empty() && su.empty()) return 0;
    if (p.expath.empty()) {
        for (const auto* side : {&sw, &su})
            for (const auto& s : *side)
                if (CompareRscServerValue(inst, type, name, s, p.path, p.change) != 0) return 0;
        return 0;
    }
    int level = p.change;
    for (const auto* side : {&su, &sw}) {
        for (const auto& s : *side) {
            const std::string list = inst + "/server@" + s + "/" + p.path;
            std::vector<std::string> entries = names_of(list, CF_SIDE_UPLOAD);
            const std::vector<std::string> cur = names_of(list, CF_SIDE_CURRENT);
            entries.insert(entries.end(), cur.begin(), cur.end());
            for (const auto& e : entries) {
                const std::string path = list + "@" + e + "/" + p.expath;
                if (CompareConfValue(path.c_str()) == 0) continue;
                level = judged(level, s.c_str(), type, name, path);
                if (level == 0) continue;
                OnDifference(level, path.c_str(), 3);
                return 0;
            }
        }
    }
    return 0;
}

}  // namespace

// Takes the uploaded types in turn and pairs each with a current type, then pairs their instances
// by name. Uploaded instances without a partner are rated as added, current ones as deleted. Pairs
// are compared by the type policy's parameters, then by the block's parameters and its
// enumerations, each numbered until code 2 comes back.
int AnalyzeResource(const char* block, int kind) {
    const std::string base = base_of(kind);
    const std::vector<std::string> ut = names_of(base + "/types", CF_SIDE_UPLOAD);
    const std::vector<std::string> wt = names_of(base + "/types", CF_SIDE_CURRENT);
    if (ut.empty() && wt.empty()) {
        CFLOG(4, "resource not exist.");
        return 0;
    }
    // Lets each current type be taken once. If the upload lists both "disk" and "Disk" against one
    // current "disk", the second finds no partner and its instances count as added.
    std::vector<bool> wpaired(wt.size(), false);
    for (const auto& t : ut) {
        const std::vector<std::string> un = names_of(base + "/" + t, CF_SIDE_UPLOAD);
        // Skipped before pairing, so a current type of the same name stays unpaired and the last
        // loop rates all its instances as deleted.
        if (un.empty()) continue;
        size_t w = wt.size();
        for (size_t j = 0; j < wt.size() && w == wt.size(); ++j)
            if (!wpaired[j] && strcasecmp(wt[j].c_str(), t.c_str()) == 0) w = j;
        if (w == wt.size()) {
            for (const auto& u : un)
                if (rate_added(kind, t, u) != 0) return 1;
            continue;
        }
        wpaired[w] = true;
        const std::vector<std::string> wn = names_of(base + "/" + wt[w], CF_SIDE_CURRENT);
        std::vector<bool> npaired(wn.size(), false);
        for (const auto& u : un) {
            // The list size stands for "not found" and also ends the search at the first match.
            // Names must match exactly, unlike types: renaming "d1" to "D1" is an addition and a
            // deletion.
            size_t m = wn.size();
            for (size_t j = 0; j < wn.size() && m == wn.size(); ++j)
                if (!npaired[j] && wn[j] == u) m = j;
            if (m == wn.size()) {
                if (rate_added(kind, t, u) != 0) return 1;
                continue;
            }
            npaired[m] = true;
            for (int n = 1;; ++n) {
                const int rc = CheckPluginParam(n, kind, t, u);
                // Policy parameters are numbered from 1 without gaps, as the first missing number
                // ends the loop. A type with no loadable policy ends at once, and the pair still
                // goes through the two block loops below.
                if (rc == 2) break;
                if (rc != 0) return 1;
                if (n == INT_MAX) return 1;
            }
            const std::string inst = instance(kind, t, u);
            for (int n = 0;; ++n) {
                // Tested before the number is used, so ++n can never overflow the int; reaching
                // the limit fails the comparison.
                if (n == INT_MAX) {
                    CFLOG(1, "Number of parameter over.");
                    return 1;
                }
                const int rc = AnalyzeParamBlock(block, n, inst.c_str());
                if (rc == 2) break;
                if (rc != 0) {
                    CFLOG(1, "AnalyzeParamBlock(%s, %s, %d) failed. (ret=%d)", block, inst.c_str(),
                          n, rc);
                    return 1;
                }
            }
            for (int n = 0;; ++n) {
                if (n == INT_MAX) {
                    CFLOG(1, "Number of enumparameter over.");
                    return 1;
                }
                const int rc = AnalyzeEnumBlock(block, n, inst.c_str());
                if (rc == 2) break;
                if (rc != 0) {
                    CFLOG(1, "AnalyzeEnumBlock(%s, %s, %d) failed. (ret=%d)", block, inst.c_str(),
                          n, rc);
                    return 1;
                }
            }
        }
        // With current a, b, c and uploaded b, d, only b is paired: d was rated as added above,
        // and a and c land here as deleted.
        std::vector<std::string> gone;
        for (size_t j = 0; j < wn.size(); ++j)
            if (!npaired[j]) gone.push_back(wn[j]);
        rate_deleted(kind, wt[w], gone);
    }
    // Runs after all uploaded types have had their chance to pair, because only then is a current
    // type known to be gone.
    for (size_t j = 0; j < wt.size(); ++j)
        if (!wpaired[j]) rate_deleted(kind, wt[j], names_of(base + "/" + wt[j], CF_SIDE_CURRENT));
    return 0;
}
