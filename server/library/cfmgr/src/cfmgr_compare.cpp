// The comparison walk: both configurations loaded by path, the "cfmgr" policy's numbered
// parameter and enumeration blocks walked over them, every difference rated and recorded
// (the difference level, and the changed-group and changed-resource lists the upload
// guard reads). The calling thread has one current configuration at a time, so every
// read selects its side first.
#include <strings.h>

#include <climits>
#include <cstring>
#include <map>

#include "cfmgr_int.h"

namespace {

// Both handles belong to the pair opened by LoadConf and closed by UnloadConf, and a null handle
// means that side is not loaded. select_side picks between them, so GetCnfValue, GetCnfValueInt
// and GetConfEnumValue need a successful LoadConf first. This state and the caches and lists below
// are plain globals without a lock, so two comparisons must not overlap in one process.
MOXXML_XMLDOC* gl_hCurrentConf = nullptr;
// Resource entry ("type@name") to its group, per side, while both configurations are loaded.
struct RscGroupCache {
    // Set only after a complete build. A failed enumeration leaves it false, so the next lookup
    // starts over instead of answering from half a map.
    bool built = false;
    std::map<std::string, std::string> map;
};
// Index 0 is the current side and index 1 the upload side. LoadConf and UnloadConf reset both,
// since a map kept longer would describe documents that are gone.
RscGroupCache g_rscgroup[2];
MOXXML_XMLDOC* gl_hUploadConf = nullptr;
// Filled by OnDifference during the walk and emptied by StepRelease when the step ends, so the
// entries must be read before cf_compare_step returns.
std::vector<CHG_GRP> g_chggrp;
std::vector<CHG_RSC> g_chgrsc;

// Any value other than CF_SIDE_UPLOAD selects the current configuration. The result of the switch
// is not reported to the caller.
void select_side(int side) {
    xmllib_change_config(side == CF_SIDE_UPLOAD ? gl_hUploadConf : gl_hCurrentConf);
}

// Limits a path to max bytes by dropping the tail. Callers pass 255 or 1023, and a longer path
// goes on shortened, without an error.
std::string cut(std::string s, size_t max) {
    if (s.size() > max) s.resize(max);
    return s;
}

// An entry path joined with a block's relative path.
std::string join(const std::string& entry, const std::string& path) {
    // A top-level block has no entry, so its path is already complete. Below an entry exactly one
    // slash joins the two: "/root/group@g1" with "/comment" or with "comment" both give
    // "/root/group@g1/comment".
    if (entry.empty()) return path;
    return !path.empty() && path[0] == '/' ? entry + path : entry + "/" + path;
}

// Values of keys such as "password" never reach the trace.
const char* shown(const std::string& path, const std::string& value, bool present) {
    // The result may point into value, so it must be used while that string is alive.
    // CompareConfValue2 uses it inside one log call, where both strings still exist.
    if (!present) return "";
    const size_t slash = path.rfind('/');
    // Only the last path segment decides, and it is lower-cased first: a path ending in
    // "/Password" gives "password", which contains "pass", so "****" is logged.
    std::string last = path.substr(slash == std::string::npos ? 0 : slash + 1);
    for (auto& ch : last) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return last.find("pass") != std::string::npos ? "****" : value.c_str();
}

bool starts_with_nocase(const std::string& s, const char* prefix) {
    return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Kind 1 means the entry is only in the upload configuration and is rated with the add level;
// other kinds are rated as a deletion. OnDifference gets the kind too, because it decides on which
// side the entry can be looked up.
int rate(int add, int del, const std::string& path, int kind) {
    if (kind == 1) {
        CFLOG(16, "config(%s) is add", path.c_str());
        OnDifference(add, path.c_str(), 1);
    } else {
        CFLOG(16, "config(%s) is delete", path.c_str());
        OnDifference(del, path.c_str(), 2);
    }
    return 0;
}

// Rates an added or removed entry, with a special case for the server list under a group's policy.
// There the sizes of the whole lists count, because an empty list stands for all servers, so an
// entry that appears can in effect shrink the group. Paths outside a group policy go straight to
// rate with the kind they came with.
int CompareDependSvNum(int add, int del, const std::string& path, int kind) {
    std::vector<std::string> groups;
    int rc = GetConfEnumValue("/root/group", groups, CF_SIDE_CURRENT);
    // Without any group in the current configuration there is no policy list to weigh, so the
    // entry is rated as it stands.
    if (rc == 2) {
        CFLOG(8, "group not found.(%s)", path.c_str());
        return rate(add, del, path, kind);
    }
    if (rc != 0) {
        CFLOG(1, "GetConfEnumValue(%s) failed. (ret=%d)", "/root/group", rc);
        return 1;
    }
    std::string policy;
    for (const auto& g : groups) {
        const std::string p = "/root/group@" + g + "/policy";
        // A prefix match, so an entry below the list, such as "/root/group@g1/policy@sv1", finds
        // the policy of g1.
        if (path.compare(0, p.size(), p) == 0) {
            policy = p;
            break;
        }
    }
    if (policy.empty()) return rate(add, del, path, kind);
    std::vector<std::string> servers, cur, up;
    // Only 1 is a failure here. A result of 2 means the path is missing and leaves the list to
    // count as empty, and the same holds for the two policy lists below.
    if ((rc = GetConfEnumValue("/root/server", servers, CF_SIDE_CURRENT)) == 1) {
        CFLOG(1, "xmllib_enum_value(%s) failed. (ret=%d)", "/root/server", rc);
        return 1;
    }
    if ((rc = GetConfEnumValue(policy.c_str(), cur, CF_SIDE_CURRENT)) == 1) return 1;
    if (rc == 2) CFLOG(8, "groupdependpath not exist.(%s)", policy.c_str());
    if ((rc = GetConfEnumValue(policy.c_str(), up, CF_SIDE_UPLOAD)) == 1) return 1;
    if (rc == 2) CFLOG(8, "groupdependpath not found.(%s)", policy.c_str());
    const size_t s = servers.size(), cn = cur.size(), un = up.size();
    // An empty server list and one naming every server mean the same.
    if (cn == 0 && un != 0 && un != s) return rate(add, del, path, 2);
    // With three servers, going from an empty list to two names is three servers down to two, so
    // the line above rates a deletion although names were added. Going from two names to an empty
    // list is two up to three, so this line rates an addition.
    if (cn != 0 && un == 0 && cn != s) return rate(add, del, path, 1);
    // Again with three servers, an empty list against one of three names is no difference and
    // nothing is recorded. The test on s keeps two empty lists from matching when no server was
    // found.
    if (s != 0 && ((cn == 0 && un == s) || (un == 0 && cn == s))) return 0;
    return rate(add, del, path, kind);
}

}  // namespace

int LoadConf(const char* current, const char* upload) {
    // The caches must go before new documents come in, or group lookups would answer from the
    // previous pair.
    g_rscgroup[0] = {};
    g_rscgroup[1] = {};
    if (int rc = xmllib_load_pathconfig(current, &gl_hCurrentConf); rc != 0) {
        gl_hCurrentConf = nullptr;
        CFLOG(1, "xmllib_load_pathconfig(%s) failed(%d).", current, rc);
        return 1;
    }
    // If this second load fails, the current configuration stays loaded, so the caller must still
    // run UnloadConf. cf_compare_step does so through StepRelease.
    if (int rc = xmllib_load_pathconfig(upload, &gl_hUploadConf); rc != 0) {
        gl_hUploadConf = nullptr;
        CFLOG(1, "xmllib_load_pathconfig(%s) failed(%d).", upload, rc);
        return 1;
    }
    return 0;
}

// Can be called after a partial load or twice in a row, since a null handle is skipped. It returns
// 0 even when an unload fails; that is only logged.
int UnloadConf() {
    g_rscgroup[0] = {};
    g_rscgroup[1] = {};
    if (gl_hCurrentConf != nullptr) {
        const int rc = xmllib_unload_pathconfig(gl_hCurrentConf);
        // Results 0 and 2 both count as released. After any other result the handle is kept, so a
        // later call can try again.
        if (rc == 0 || rc == 2)
            gl_hCurrentConf = nullptr;
        else
            CFLOG(1, "xmllib_unload_pathconfig(current) failed(%d).", rc);
    }
    if (gl_hUploadConf != nullptr) {
        const int rc = xmllib_unload_pathconfig(gl_hUploadConf);
        if (rc == 0 || rc == 2)
            gl_hUploadConf = nullptr;
        else
            CFLOG(1, "xmllib_unload_pathconfig(upload) failed(%d).", rc);
    }
    // Leaves the thread with no current configuration, so that it does not keep pointing at a
    // document just unloaded.
    xmllib_change_config(nullptr);
    return 0;
}

// Returns 0 with a value, 2 when the value is missing or empty, and 1 on failure. Callers
// therefore cannot tell an empty value from an absent one, and the comparison treats the two as
// equal. On 1 and 2 out is left empty.
int GetCnfValue(const char* path, std::string& out, int side) {
    out.clear();
    select_side(side);
    int size = 0;
    // The first call passes no buffer and a size of 0, so a value that exists is answered with
    // "not enough size" and its length in size. The second call then reads into a buffer made to
    // fit.
    int rc = xmllib_get_value(path, MOXXML_VALUE_STRING, nullptr, &size);
    if (rc == MOX_XMLERR_NOTENOUGH_SIZE && size > 0) {
        // One byte more than reported, zero-filled, so the text is terminated when it is assigned
        // to out.
        std::vector<char> buf(static_cast<size_t>(size) + 1);
        rc = xmllib_get_value(path, MOXXML_VALUE_STRING, buf.data(), &size);
        if (rc == 0) {
            out.assign(buf.data());
            return out.empty() ? 2 : 0;
        }
    } else if (rc == MOX_XMLERR_NOTENOUGH_SIZE || rc == 0) {
        // Nothing to fetch: either the call succeeded without a buffer or the reported length is
        // not positive. Both count as no value.
        return 2;
    }
    // A failed second read also arrives here, so a value that is gone by then still gives 2 and
    // not an error.
    if (rc == MOX_XMLERR_NOTEXIST_PATH || rc == MOX_XMLERR_NOTEXIST_VALUE) {
        CFLOG(8, "xml value(%s, %d) not exist. (ret=%d)", path, side, rc);
        return 2;
    }
    CFLOG(1, "xmllib_get_value(%s, %d) failed. (ret=%d)", path, side, rc);
    return 1;
}

// A missing path is not an error: it gives 0 and success, so callers cannot tell it from a stored
// 0. On failure *out is left as it was.
int GetCnfValueInt(const char* path, int* out, int side) {
    select_side(side);
    int32_t v = 0;
    int size = sizeof v;
    const int rc = xmllib_get_value(path, MOXXML_VALUE_INT, &v, &size);
    if (rc == MOX_XMLERR_NOTEXIST_PATH) {
        *out = 0;
        return 0;
    }
    if (rc != 0) {
        CFLOG(1, "xmllib_get_value(%s, %d) failed. (ret=%d)", path, side, rc);
        return 1;
    }
    *out = v;
    return 0;
}

// Returns 0 with the names, 2 when the path does not exist and 1 on any other failure. Most
// callers take 2 as an empty list.
int GetConfEnumValue(const char* path, std::vector<std::string>& out, int side) {
    select_side(side);
    const int rc = xml_enum(path, out);
    if (rc == 0) return 0;
    if (rc == MOX_XMLERR_NOTEXIST_PATH) return 2;
    CFLOG(1, "xmllib_enum_value(%s) failed. (ret=%d)", path, rc);
    return 1;
}

// Compares one value under two paths, one for each side. Returns 0 when equal or missing on both
// sides, 1 when changed, 2 when only the upload has it, 3 when only the current one has it, and -1
// when a read failed. AnalyzeParamBlock counts 1 to 3 as a difference.
int CompareConfValue2(const char* uppath, const char* curpath) {
    std::string u, c;
    const int ru = GetCnfValue(uppath, u, CF_SIDE_UPLOAD);
    if (ru == 1) {
        CFLOG(1, "GetCnfValue(%s, %d) failed. (ret=%d)", uppath, CF_SIDE_UPLOAD, ru);
        return -1;
    }
    const int rcur = GetCnfValue(curpath, c, CF_SIDE_CURRENT);
    if (rcur == 1) {
        CFLOG(1, "GetCnfValue(%s, %d) failed. (ret=%d)", curpath, CF_SIDE_CURRENT, rcur);
        return -1;
    }
    const bool hu = ru == 0, hc = rcur == 0;
    CFLOG(16, "compare config value(%s) \"%s\"<->\"%s\" (upconf<->crconf)", uppath,
          shown(uppath, u, hu), shown(curpath, c, hc));
    if (!hu && !hc) return 0;
    if (hu && hc) return u == c ? 0 : 1;
    return hu ? 2 : 3;
}

int CompareConfValue(const char* path) {
    return CompareConfValue2(path, path);
}

// Walks the top-level blocks of the policy, parameters first and enumerations second. The outcome
// is not in the return value, which only tells success from failure: it is the level read with
// GetDifLevel and the two change lists.
int CompareConf() {
    // The level builds up over the walk, so it has to start from zero or an earlier comparison
    // would show through.
    ResetDifLevel(0);
    int dummy = 0;
    // A current configuration marked as dummy has nothing worth comparing. The level is set to
    // first build at once and no block is walked, so the change lists gain nothing.
    if (GetCnfValueInt("/root/dummyconf", &dummy, CF_SIDE_CURRENT) == 0 && dummy == 1) {
        CFLOG(4, "current is dummy config.");
        ResetDifLevel(CFMGR_LEVEL_FIRST_BUILD);
        return 0;
    }
    // Blocks are numbered from 0 without gaps, and the first missing number ends the loop: with
    // param0, param1 and param3 present, param3 is never reached. The INT_MAX test stops n before
    // an increment would overflow.
    for (int n = 0;; ++n) {
        if (n == INT_MAX) {
            CFLOG(1, "Number of parameter over.(/root/cfmgr)");
            return 1;
        }
        const int rc = AnalyzeParamBlock("/root/cfmgr", n, nullptr);
        if (rc == 2) break;
        if (rc != 0) {
            CFLOG(1, "AnalyzeParamBlock(/root/cfmgr, %d) failed. (ret=%d)", n, rc);
            return 1;
        }
    }
    for (int n = 0;; ++n) {
        if (n == INT_MAX) {
            CFLOG(1, "Number of enumparameter over.(/root)");
            return 1;
        }
        const int rc = AnalyzeEnumBlock("/root/cfmgr", n, nullptr);
        if (rc == 2) break;
        if (rc != 0) {
            CFLOG(1, "AnalyzeEnumBlock(/root/cfmgr, %d) failed. (ret=%d)", n, rc);
            return 1;
        }
    }
    return 0;
}

// Compares the single value named by block parent/paramN. Returns 2 when there is no such block,
// which ends the caller's loop, 0 when the block is handled, equal or not, and 1 when the policy
// cannot be read. The entry is null at the top level and an entry path such as "/root/group@g1"
// below an enumeration.
int AnalyzeParamBlock(const char* parent, int n, const char* entry) {
    const std::string block = cut(std::string(parent) + "/param" + std::to_string(n), 1023);
    std::string path;
    int rc = GetPolPath(block.c_str(), path);
    if (rc == 2) {
        CFLOG(32, "GetPolPath(%s) failed. (ret=%d)", block.c_str(), rc);
        return 2;
    }
    if (rc != 0) return 1;
    int level = 0;
    if ((rc = GetPolLevel(block.c_str(), &level)) != 0) {
        CFLOG(1, "GetPolLevel(%s) failed. (ret=%d)", block.c_str(), rc);
        return 1;
    }
    CFLOG(16, "policy(%s) level=\"%d\" path=\"%s\"", block.c_str(), level, path.c_str());
    // A level that IsCheckedLevel already covers needs no comparison, so both reads are saved. The
    // walk's result thus depends on the level reached by earlier blocks.
    if (IsCheckedLevel(level)) {
        CFLOG(16, "\"%s\" is already checked (%d, %d)", path.c_str(), level, GetDifLevel());
        return 0;
    }
    const std::string cpath = cut(join(entry != nullptr ? entry : "", path), 1023);
    rc = CompareConfValue(cpath.c_str());
    if (rc >= 1 && rc <= 3)
        OnDifference(level, cpath.c_str(), 3);
    else if (rc == -1)
        CFLOG(1, "CompareConfValue(%s) failed. (ret=%d)", cpath.c_str(), rc);
    return 0;
}

// Applies the blocks nested in an enumeration block to one entry that exists on both sides. The
// policy path grows with block and the configuration path with entry: block "/root/cfmgr/enum0"
// and entry "/root/group@g1" lead to "/root/cfmgr/enum0/param0", whose path is read below
// "/root/group@g1". AnalyzeEnumBlock calls back into this method, so the depth follows the nesting
// of the policy.
int AnalyzeNested(const char* block, const std::string& entry) {
    for (int n = 0;; ++n) {
        if (n == INT_MAX) {
            CFLOG(1, "Number of parameter over.");
            return 1;
        }
        const int rc = AnalyzeParamBlock(block, n, entry.c_str());
        if (rc == 2) break;
        if (rc != 0) {
            CFLOG(1, "AnalyzeParamBlock(%s, %d) failed. (ret=%d)", block, n, rc);
            return 1;
        }
    }
    for (int n = 0;; ++n) {
        if (n == INT_MAX) {
            CFLOG(1, "Number of enumparameter over.");
            return 1;
        }
        const int rc = AnalyzeEnumBlock(block, n, entry.c_str());
        if (rc == 2) break;
        if (rc != 0) {
            CFLOG(1, "AnalyzeEnumBlock(%s, %d) failed. (ret=%d)", block, n, rc);
            return 1;
        }
    }
    return 0;
}

// Pairs the entries of one list across both sides. Upload entries without a partner are rated as
// added, current ones left over as deleted, and paired ones are walked further by AnalyzeNested.
// Returns 2 when block parent/enumN does not exist, which ends the caller's loop, 1 on failure and
// 0 otherwise.
int AnalyzeEnumBlock(const char* parent, int n, const char* entry) {
    const std::string block = cut(std::string(parent) + "/enum" + std::to_string(n), 255);
    std::string path, key;
    int rc = GetPolPath(block.c_str(), path);
    if (rc == 2) {
        CFLOG(32, "GetPolPath(%s) failed. (ret=%d)", block.c_str(), rc);
        return 2;
    }
    if (rc != 0) return 1;
    int add = 0, del = 0, attr = 0;
    if (GetPolAdd(block.c_str(), &add) != 0) {
        CFLOG(1, "GetPolAdd(%s) failed. (ret=%d)", block.c_str(), 1);
        return 1;
    }
    if (GetPolDel(block.c_str(), &del) != 0) {
        CFLOG(1, "GetPolDel(%s) failed. (ret=%d)", block.c_str(), 1);
        return 1;
    }
    if (GetPolAttr(block.c_str(), &attr) != 0) {
        CFLOG(1, "GetPolAttr(%s) failed. (ret=%d)", block.c_str(), 1);
        return 1;
    }
    if (GetPolKey(block.c_str(), key) != 0) {
        CFLOG(1, "GetPolKey(%s) failed. (ret=%d)", block.c_str(), 1);
        return 1;
    }
    // "#resource" and "#monitor" are markers and not configuration paths, so they must be caught
    // before the path is joined and enumerated. The second argument, 1 or 2, tells AnalyzeResource
    // which of the two was met.
    if (strcasecmp(path.c_str(), "#resource") == 0) return AnalyzeResource(block.c_str(), 1);
    if (strcasecmp(path.c_str(), "#monitor") == 0) return AnalyzeResource(block.c_str(), 2);
    CFLOG(16, "policy(%s) add=\"%d\" del=\"%d\" attr=\"%d\" path=\"%s\"", block.c_str(), add, del,
          attr, path.c_str());
    const std::string e = cut(join(entry != nullptr ? entry : "", path), 255);
    std::vector<std::string> u, w;
    rc = GetConfEnumValue(e.c_str(), u, CF_SIDE_UPLOAD);
    if (rc == 1) return 1;
    if (rc == 2) CFLOG(16, "config(%s) is not exist", e.c_str());
    rc = GetConfEnumValue(e.c_str(), w, CF_SIDE_CURRENT);
    if (rc == 1) return 1;
    if (rc == 2) CFLOG(16, "config(%s) is not exist", e.c_str());
    if (u.empty() && w.empty()) return 0;
    // Marks current entries that already have a partner. Each one is used at most once, so with
    // duplicate key values the second upload entry has to find another match or count as added.
    std::vector<bool> paired(w.size(), false);
    for (const auto& un : u) {
        const std::string upath = e + "@" + un;
        std::string ukey;
        // With a key in the policy, entries are matched by the value of that key, otherwise by
        // name. An entry that lacks its key value cannot be matched and fails the comparison
        // instead of being rated as a difference.
        if (!key.empty()) {
            const std::string kp = upath + "/" + key;
            rc = GetCnfValue(kp.c_str(), ukey, CF_SIDE_UPLOAD);
            if (rc == 2) {
                CFLOG(1, "key value(upload, %s) is not exist.", kp.c_str());
                return 1;
            }
            if (rc != 0) {
                CFLOG(1, "GetCnfValue(%s, %d) failed. (ret=%d)", kp.c_str(), CF_SIDE_UPLOAD, rc);
                return 1;
            }
        }
        // w.size() stands for "not found"; the loop stops as soon as found holds a real index.
        size_t found = w.size();
        for (size_t j = 0; j < w.size() && found == w.size(); ++j) {
            if (paired[j]) continue;
            if (key.empty()) {
                if (w[j] == un) found = j;
                continue;
            }
            const std::string kp = e + "@" + w[j] + "/" + key;
            std::string wkey;
            rc = GetCnfValue(kp.c_str(), wkey, CF_SIDE_CURRENT);
            if (rc == 2) {
                CFLOG(1, "key value(current %s) is not exist.", kp.c_str());
                return 1;
            }
            if (rc != 0) {
                CFLOG(1, "GetCnfValue(%s, %d) failed. (ret=%d)", kp.c_str(), CF_SIDE_CURRENT, rc);
                return 1;
            }
            if (wkey == ukey) found = j;
        }
        // An added entry is rated as a whole. Its nested values are not compared one by one, as
        // the current side has nothing to hold against them.
        if (found == w.size()) {
            if (CompareDependSvNum(add, del, upath, 1) != 0) {
                CFLOG(1, "CompareDependSvNum failed.");
                return 1;
            }
            continue;
        }
        paired[found] = true;
        // Only matching by key can pair entries of different names. If upload entry "1" and
        // current entry "0" share the same key value, they are one entry that was renamed, rated
        // with the attr level and not as an addition plus a deletion.
        if (!key.empty() && !IsCheckedLevel(attr) && un != w[found]) {
            CFLOG(16, "config(%s) attr is modify(\"%s\", \"%s\")", e.c_str(), un.c_str(),
                  w[found].c_str());
            OnDifference(attr, upath.c_str(), 4);
        }
        if (AnalyzeNested(block.c_str(), upath) != 0) return 1;
    }
    // This must follow the whole upload loop, because until then an unpaired current entry may
    // still find its partner.
    for (size_t j = 0; j < w.size(); ++j) {
        if (paired[j]) continue;
        if (CompareDependSvNum(add, del, e + "@" + w[j], 2) != 0) {
            CFLOG(1, "CompareDependSvNum failed.");
            return 1;
        }
    }
    return 0;
}

// Finds the group that lists "type@name" on the given side. Returns 0 with the group, 2 when no
// group lists it or no group exists, and the enumeration's error otherwise; group is written only
// on 0.
int GetGroupNameFromResource(const char* name, const char* type, std::string& group, int side) {
    // Every difference of a resource asks this; the map of one side is built once per
    // loaded pair of configurations, keeping the first group that lists an entry.
    auto& cache = g_rscgroup[side == CF_SIDE_UPLOAD ? 1 : 0];
    if (!cache.built) {
        std::vector<std::string> groups;
        int rc = GetConfEnumValue("/root/group", groups, side);
        if (rc != 0) return rc;
        std::map<std::string, std::string> map;
        for (const auto& g : groups) {
            std::vector<std::string> entries;
            rc = GetConfEnumValue(("/root/group@" + g + "/resource").c_str(), entries, side);
            // A group without a resource list is normal and adds nothing to the map.
            if (rc == 2) continue;
            if (rc != 0) return rc;
            for (const auto& en : entries) map.emplace(en, g);
        }
        // The cache changes only here, after every group was read, so an early return above leaves
        // it as it was.
        cache.map = std::move(map);
        cache.built = true;
    }
    const auto it = cache.map.find(std::string(type) + "@" + name);
    if (it == cache.map.end()) return 2;
    group = it->second;
    return 0;
}

// Takes a configuration path apart. A resource path gives type, name and owning group; a monitor
// path gives type and name with an empty group; a group path gives the group with empty name and
// type. Returns 2 when the path is none of these or the resource has no group, and 1 when it is
// malformed. The optional outputs are written only on 0.
int GetGroupName(const char* path, std::string& group, std::string* rscname, std::string* rsctype,
                 int side) {
    const std::string p(path);
    group.clear();
    // Splits "type@name" starting at from: "/root/resource/disk@d1/x" with from 15 gives type
    // "disk" and name "d1". Both must have 1 to 31 characters.
    auto parse = [&](size_t from, const char* what, std::string& type, std::string& name) {
        const size_t at = p.find('@', from);
        if (at == std::string::npos) {
            CFLOG(1, "(%s) is not %s.", path, what);
            return 1;
        }
        type = p.substr(from, at - from);
        const size_t end = p.find('/', at + 1);
        name = p.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (type.empty() || type.size() > 31) {
            CFLOG(1, "rsctype size is over.(path(%s) size=%d)", path,
                  static_cast<int>(type.size()));
            return 1;
        }
        if (name.empty() || name.size() > 31) {
            CFLOG(1, "path(%s) rscname size is over.(size=%d)", path,
                  static_cast<int>(name.size()));
            return 1;
        }
        return 0;
    };
    std::string type, name;
    if (p.compare(0, 14, "/root/resource") == 0) {
        // 15 is the length of "/root/resource" plus the slash after it; for monitors below it is
        // 14 in the same way.
        if (parse(15, "resource", type, name) != 0) return 1;
        const int rc = GetGroupNameFromResource(name.c_str(), type.c_str(), group, side);
        if (rc == 2) {
            CFLOG(8, "group not found.(rcname=\"%s\", rctype=\"%s\", %d)", name.c_str(),
                  type.c_str(), side);
            return 2;
        }
        if (rc != 0) {
            CFLOG(1, "GetGroupNameFromResource(%s@%s) failed. (err=%d)", type.c_str(), name.c_str(),
                  rc);
            return 1;
        }
    } else if (p.compare(0, 13, "/root/monitor") == 0) {
        if (parse(14, "monitor", type, name) != 0) return 1;
    } else if (p.compare(0, 11, "/root/group") == 0) {
        const size_t at = p.find('@', 11);
        if (at == std::string::npos) {
            CFLOG(1, "(%s) is not group.", path);
            return 1;
        }
        const size_t end = p.find('/', at + 1);
        group = p.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (group.empty() || group.size() > 31) {
            CFLOG(1, "grpname size is over.(path(%s) size=%d)", path,
                  static_cast<int>(group.size()));
            group.clear();
            return 1;
        }
    } else {
        CFLOG(8, "(%s) is not group or resource.", path);
        return 2;
    }
    if (rscname != nullptr) *rscname = name;
    if (rsctype != nullptr) *rsctype = type;
    return 0;
}

// Records one difference: notes the resource or group that would have to stop, then merges the
// level into the overall one with SetDifLevel. If nothing can be noted for a stop flag, that flag
// is removed first, so the level does not ask for a stop without a target.
int OnDifference(int level, const char* path, int kind) {
    // An added entry exists only in the upload configuration, so its group must be looked up
    // there. The other kinds use the current one.
    const int side = kind == 1 ? CF_SIDE_UPLOAD : CF_SIDE_CURRENT;
    CFLOG(4, "\"%s\" is difference(%d). change level(%d)", path, kind, level);
    if (level & CFMGR_LEVEL_STOP_RESOURCE) {
        std::string group, name, type;
        const int rc = GetGroupName(path, group, &name, &type, side);
        const int without = level & ~CFMGR_LEVEL_STOP_RESOURCE;
        // A group path has no resource name, and a path outside groups, resources and monitors has
        // no owner at all. Neither gives a resource to stop, which is not an error.
        if (rc == 2 || (rc == 0 && name.empty())) {
            SetDifLevel(without);
            return 0;
        }
        if (rc != 0 || AddChgRscList(group.c_str(), name.c_str(), type.c_str()) != 0) {
            SetDifLevel(without);
            return 1;
        }
    }
    if (level & CFMGR_LEVEL_STOP_GROUP) {
        std::string group;
        const int rc = GetGroupName(path, group, nullptr, nullptr, side);
        const int without = level & ~CFMGR_LEVEL_STOP_GROUP;
        if (rc == 2 || (rc == 0 && group.empty())) {
            if (rc == 2) CFLOG(8, "group not found.(%s)", path);
            SetDifLevel(without);
            return 0;
        }
        if (rc != 0 || AddChgGrpList(group.c_str()) != 0) {
            SetDifLevel(without);
            return 1;
        }
    }
    const std::string p(path);
    if (starts_with_nocase(p, "/root/server@")) {
        // 13 is the length of "/root/server@". The tests accept a device entry itself, such as
        // "/root/server@sv1/device@0", and nothing deeper, since another slash after "/device@"
        // rules the path out.
        const size_t slash = p.find('/', 13);
        if (slash != std::string::npos && starts_with_nocase(p.substr(slash), "/device@") &&
            p.find('/', slash + 8) == std::string::npos) {
            std::string type;
            const int rc = GetCnfValue((p + "/type").c_str(), type, side);
            if (rc == 2) {
                CFLOG(4, "key value(upload, %s) is not exist.", (p + "/type").c_str());
            } else if (rc != 0) {
                // For a device of type "mdc" GetMdcLevel receives the address of level, so the
                // value merged below can differ from the one the policy gave. A missing type
                // leaves the level unchanged.
                return 1;
            } else if (strcasecmp(type.c_str(), "mdc") == 0 && GetMdcLevel(&level, path) != 0) {
                return 1;
            }
        }
    }
    SetDifLevel(level);
    return 0;
}

// Each group is kept once, however many differences name it, so GetGrpNum counts groups and not
// differences.
int AddChgGrpList(const char* group) {
    for (const auto& g : g_chggrp)
        if (g.grpname == group) return 0;
    g_chggrp.push_back({group});
    return 0;
}

// Duplicates are found by resource name alone; the type and group of the first report stay.
int AddChgRscList(const char* group, const char* name, const char* type) {
    for (const auto& r : g_chgrsc)
        if (r.rscname == name) return 0;
    g_chgrsc.push_back({name, group, type});
    return 0;
}

const std::vector<CHG_GRP>& ChgGrpList() {
    return g_chggrp;
}
const std::vector<CHG_RSC>& ChgRscList() {
    return g_chgrsc;
}
int GetGrpNum() {
    return static_cast<int>(g_chggrp.size());
}
int GetRscNum() {
    return static_cast<int>(g_chgrsc.size());
}

int DelAllChangeGrpList() {
    g_chggrp.clear();
    return 0;
}

int DelAllChangeRscList() {
    g_chgrsc.clear();
    return 0;
}

namespace {

// Counts the groups, resources and monitors of the configuration now current.
int count_current(int* num) {
    // Works on whatever configuration the thread has selected, so the caller must select one
    // first. *num is written only when all three counts succeed.
    int groups = 0, total = 0;
    if (int rc = xml_getenumsz("/root/group", groups); rc != 0) return rc;
    if (int rc = xml_gettypenum("/root/resource", total); rc != 0) return rc;
    if (int rc = xml_gettypenum("/root/monitor", total); rc != 0) return rc;
    *num = groups + total;
    return 0;
}

// Everything one comparison step holds, released on every path.
struct StepRelease {
    // Runs on each return of cf_compare_step, including a failed LoadConf, so the release calls
    // must cope with a step that got only part of the way. The change lists are emptied as well,
    // while the difference level is not reset here.
    ~StepRelease() {
        FreeGrpStatus();
        FreeRscStatus();
        FreeMonStatus();
        SetServerList({});
        DelAllChangeGrpList();
        DelAllChangeRscList();
        UnloadConf();
    }
};

}  // namespace

// Counts the objects of one configuration with a document handle of its own, so the pair held by
// LoadConf is not touched. Options other than 2 add one to the sum: two groups, three resources
// and one monitor give 6 with option 2 and 7 otherwise.
int cf_count_objects(const std::string& cur, int option, int* num) {
    MOXXML_XMLDOC* doc = nullptr;
    const std::string conf = cur + "/mox.conf";
    if (int rc = xmllib_load_pathconfig(conf.c_str(), &doc); rc != 0) {
        CFLOG(1, "xmllib_load_pathconfig(%s) failed(%d).", conf.c_str(), rc);
        return CF_ERR_XML;
    }
    int rc = xmllib_change_config(doc) == 0 ? count_current(num) : CF_ERR_XML;
    // Deselect first and unload second, so the thread does not have a freed document as its
    // current one. Both happen before rc is looked at, so a failed count releases the document
    // too.
    xmllib_change_config(nullptr);
    xmllib_unload_pathconfig(doc);
    if (rc != 0) return rc;
    if (option != 2) *num += 1;
    CFLOG(4, "%s num(%d)", option == 2 ? "actual" : "current", *num);
    return 0;
}

// Runs one whole comparison: load both sides, collect server list and states, compare, then let
// CheckUploadGuard judge the result. The list is optional and is checked and initialised only when
// both list and size are given. Returns 0 with *conditions set, or an error code.
int cf_compare_step(TRNCL_CONNECTION_INFO* conns, const std::string& cur, const std::string& up,
                    CFMGR_OBJECT* list, int* size, int* conditions) {
    // Declared before the first load so that its destructor covers every return below.
    StepRelease release;
    *conditions = 0;
    if (int rc = LoadConf((cur + "/mox.conf").c_str(), (up + "/mox.conf").c_str()); rc != 0) {
        CFLOG(1, "LoadConf() failed(%d).", rc);
        return CF_ERR_LOADCONF;
    }
    std::vector<std::string> servers;
    if (GetConfEnumValue("/root/server", servers, CF_SIDE_CURRENT) == 1) return 1;
    SetServerList(servers);
    int rc = GetGrpStatus(conns);
    // A result of 2 from the three status calls is accepted and the step goes on; other nonzero
    // results end it with a code that tells which call failed.
    if (rc != 0 && rc != 2) return CF_ERR_GRPSTAT;
    rc = GetRscStatus(conns);
    if (rc != 0 && rc != 2) return CF_ERR_RSCSTAT;
    rc = GetMonStatus(conns);
    if (rc != 0 && rc != 2) return CF_ERR_MONSTAT;
    if (list != nullptr && size != nullptr) {
        int num = 0;
        // count_current reads the thread's selected configuration, so the side is chosen again
        // here and not assumed from earlier calls.
        select_side(CF_SIDE_CURRENT);
        if ((rc = count_current(&num)) != 0) return rc;
        const int need = num * static_cast<int>(sizeof(CFMGR_OBJECT));
        // *size is in bytes and must hold one CFMGR_OBJECT for each group, resource and monitor of
        // the current configuration. The check comes before InitializeObject writes to the list.
        if (*size < need) {
            CFLOG(1, "invalid size(%d), need size(%d).", *size, need);
            return CF_ERR_ARG;
        }
        InitializeObject(list, *size);
    }
    if (CompareConf() != 0) return CF_ERR_COMPARE;
    // Level 0 means the walk recorded nothing that needs a condition, and a first build has one
    // fixed condition. Both return before CheckUploadGuard, so the guard runs only for real
    // differences.
    const int d = GetDifLevel();
    if (d == 0) {
        CFLOG(4, "Compare Result : upload only.");
        return 0;
    }
    if (d == CFMGR_LEVEL_FIRST_BUILD) {
        CFLOG(4, "Compare Result : this is first construction!");
        *conditions = CFMGR_UPCOND_FIRST_BUILD;
        return 0;
    }
    if ((rc = CheckUploadGuard(conns, conditions, list)) != 0) {
        CFLOG(1, "CheckUploadGuard() failed(%d).", rc);
        return rc;
    }
    return 0;
}
