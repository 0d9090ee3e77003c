// Cleaning: removes the object directories that belong to objects no longer configured.
// Registry types named like a configured type of the kind keep the directories of their
// configured objects; registry types of the kind that the configuration does not name lose
// all of theirs; everything else, and every file directly in a type directory, stays.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs_enum.h"
#include "moxxml.h"
#include "reg_state.h"

namespace {

// Works from two sources: the policy "reg" lists the registry types with their object kinds, and
// the configuration names the types and objects that still exist. reg_clean checks its argument
// and opens both, clean decides per type which names to keep, and excrmdir deletes the other
// object directories. An enumeration that fails ends the run with an error, whereas a failure to
// delete is logged and the run goes on.
struct TypeInfo {
    std::string type;
    std::string rsckind;
};

// An empty result and a failed one must stay apart: kNone makes the caller delete every object
// directory of a type, while kFailed stops it before it deletes any for that type.
enum class Enum { kList, kNone, kFailed };

// Enumerates names below a configuration path into `names`.
Enum enumerate(const std::string& key, std::vector<std::string>& names, int* code) {
    names.clear();
    int size = 0;
    // The call without a buffer only asks for the size, so "not enough size" is an expected answer
    // here and not an error.
    int rc = xmllib_enum_value(key.c_str(), nullptr, &size);
    if (rc == MOX_XMLERR_NOTEXIST_PATH) return Enum::kNone;
    if (rc != MOX_XMLERR_SUCCESS && rc != MOX_XMLERR_NOTENOUGH_SIZE) {
        *code = rc;
        return Enum::kFailed;
    }
    if (size <= 0) return Enum::kNone;
    std::vector<char> buf;
    rc = cs::read_enumeration(key.c_str(), &buf, &size);
    if (rc != MOX_XMLERR_SUCCESS) {
        *code = rc;
        return Enum::kFailed;
    }
    // Entries have a fixed length; the loop condition ignores an incomplete one at the end, and
    // strnlen copes with a name that fills its entry without a terminator.
    for (size_t at = 0; at + MOXXML_ENUM_ENTRY_LEN <= static_cast<size_t>(size);
         at += MOXXML_ENUM_ENTRY_LEN) {
        const char* entry = &buf[at];
        if (entry[0] != '\0') names.emplace_back(entry, strnlen(entry, MOXXML_ENUM_ENTRY_LEN));
    }
    // A list that holds nothing but blank entries counts as none.
    return names.empty() ? Enum::kNone : Enum::kList;
}

// Removes the object directories of {regroot}/{type} whose names are not in `keep`.
int excrmdir(const std::string& dirpath, const std::vector<std::string>& keep) {
    const char* fn = "reg_excrmdir";
    REGLOG_AT(fn, 4, "reg_excrmdir(%s,%d,%p)", dirpath.c_str(), static_cast<int>(keep.size()),
              static_cast<const void*>(keep.data()));
    struct stat st;
    // lstat does not follow a symbolic link, so a link in place of the type directory is refused
    // below as not a directory.
    if (lstat(dirpath.c_str(), &st) != 0) {
        REGLOG_AT(fn, 1, "%s is not exist", dirpath.c_str());
        return REG_ERR_DIR_MISSING;
    }
    if (!S_ISDIR(st.st_mode)) {
        REGLOG_AT(fn, 1, "%s is not directory", dirpath.c_str());
        return REG_ERR_NOT_DIR;
    }
    struct dirent** entries = nullptr;
    const int n = scandir(dirpath.c_str(), &entries, nullptr, alphasort);
    for (int i = 0; i < n; ++i) {
        // The name is copied because its entry is freed at once, which lets every later "continue"
        // leave without cleanup.
        const std::string name = entries[i]->d_name;
        std::free(entries[i]);
        if (name == "." || name == "..") continue;
        bool kept = false;
        // With a keep list of "a" and a directory holding the directories "a" and "b" and the file
        // "c", only "b" is removed. The comparison is exact, including case.
        for (const auto& k : keep) kept = kept || k == name;
        if (kept) continue;
        const std::string path = dirpath + "/" + name;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        REGLOG_AT(fn, 4, "RM: %s", path.c_str());
        if (int rc = reg_emptydir(path.c_str()); rc != 0) {
            REGLOG_AT(fn, 1, "reg_emptydir(%s) failed(ret:%d)", path.c_str(), rc);
            // One directory that cannot be emptied does not stop the removal of the others.
            continue;
        }
        // rmdir accepts only an empty directory, which is why reg_emptydir has to succeed first.
        if (rmdir(path.c_str()) != 0) {
            REGLOG_AT(fn, 1, "rmdir(%s) failed(errno:%d)", path.c_str(), errno);
        }
    }
    std::free(entries);
    return 0;
}

// The result is only logged, so a type whose directory was never created does not keep clean from
// handling the remaining types.
void remove_objects(const std::string& type, const std::vector<std::string>& keep) {
    const std::string dir = reg::type_dir(type.c_str());
    if (int rc = excrmdir(dir, keep); rc != 0) {
        REGLOG_AT("reg_clean", 1, "reg_excrmdir(%s,%d) failed(ret:%d)", dir.c_str(),
                  static_cast<int>(keep.size()), rc);
    }
}

// The registry types of the policy "reg" with their object kinds.
int load_types(std::vector<TypeInfo>& types) {
    int32_t count = 0;
    int size = sizeof count;
    int rc = xmllib_get_value("/root/reg/typenum", MOXXML_VALUE_INT, &count, &size);
    if (rc != 0 || count < 1) {
        REGLOG_AT("reg_clean", 1, "xmllib_get_value(%s) failed(ret:%d)", "/root/reg/typenum", rc);
        return REG_ERR_POLICY_VALUE;
    }
    // The keys count from 1: a typenum of 2 reads type1 and type2. One missing name fails the
    // whole load, before anything is removed.
    for (int i = 1; i <= count; ++i) {
        char key[64];
        // Room for the 31 characters of REG_TYPE_MAX and the terminator.
        char name[32] = {};
        std::snprintf(key, sizeof key, "/root/reg/type%d", i);
        size = sizeof name;
        rc = xmllib_get_value(key, MOXXML_VALUE_STRING, name, &size);
        if (rc != 0) {
            REGLOG_AT("reg_clean", 1, "xmllib_get_value(%s) failed(ret:%d)", key, rc);
            return REG_ERR_POLICY_VALUE;
        }
        // reg_clean refuses "none" as an argument, so a type without a kind in the policy is
        // touched only if the configuration names it.
        TypeInfo t{name, "none"};
        char kind[1024] = {};
        const std::string kkey = std::string("/root/reg/") + name + "/rsckind";
        size = sizeof kind;
        rc = xmllib_get_value(kkey.c_str(), MOXXML_VALUE_STRING, kind, &size);
        if (rc != 0) {
            REGLOG_AT("reg_clean", 1, "xmllib_get_value(%s) failed(ret:%d)", kkey.c_str(), rc);
        } else {
            t.rsckind = kind;
        }
        // A type name that could climb out of the registry is never cleaned.
        if (reg::valid_type(t.type.c_str())) types.push_back(std::move(t));
    }
    return 0;
}

// For "monitor", a registry type that /root/monitor/types names keeps its configured objects. One
// that is not named there loses all its directories if its policy kind is "monitor", and is left
// alone otherwise.
int clean(const std::string& rsckind) {
    std::vector<TypeInfo> types;
    if (int rc = load_types(types); rc != 0) return rc;

    std::vector<std::string> configured;
    int code = 0;
    const std::string types_key = "/root/" + rsckind + "/types";
    switch (enumerate(types_key, configured, &code)) {
        case Enum::kFailed:
            REGLOG_AT("reg_clean", 1, "xmllib_enum_value(%s) failed(ret:%d)", types_key.c_str(),
                      code);
            return REG_ERR_ENUM_TYPES;
        case Enum::kNone:
            REGLOG_AT("reg_clean", 2, "no type?(%s)", types_key.c_str());
            for (const auto& t : types) {
                if (t.rsckind == rsckind) remove_objects(t.type, {});
            }
            return 0;
        case Enum::kList:
            break;
    }
    for (const auto& t : types) {
        bool is_configured = false;
        for (const auto& c : configured) is_configured = is_configured || c == t.type;
        // Being named in the configuration is enough here; the kind from the policy is not
        // consulted.
        if (is_configured) {
            std::vector<std::string> objects;
            const std::string key = "/root/" + rsckind + "/" + t.type;
            switch (enumerate(key, objects, &code)) {
                case Enum::kFailed:
                    REGLOG_AT("reg_clean", 1, "xmllib_enum_value(%s) failed(ret:%d)", key.c_str(),
                              code);
                    // Types earlier in the list have already been cleaned by now, and that is not
                    // undone.
                    return REG_ERR_ENUM_OBJECTS;
                case Enum::kNone:
                    REGLOG_AT("reg_clean", 2, "no resource?");
                    remove_objects(t.type, {});
                    break;
                case Enum::kList:
                    remove_objects(t.type, objects);
                    break;
            }
        } else if (t.rsckind == rsckind) {
            REGLOG_AT("reg_clean", 2, "no type(%s) in config?", t.type.c_str());
            remove_objects(t.type, {});
        }
    }
    return 0;
}

}  // namespace

MOX_API int reg_clean(const char* rsckind) {
    REG_ENTER(__func__, 4);
    if (!reg::initialised(__func__)) return REG_ERR_NOT_INIT;
    if (rsckind == nullptr) {
        REGLOG(1, "invalid arg");
        return REG_ERR_INVALID_ARG;
    }
    const std::string kind = rsckind;
    // The kind becomes part of configuration paths, so only these three words get through.
    if (kind != "resource" && kind != "monitor" && kind != "heartbeat") {
        REGLOG(1, "invalid arg(rsckind:%s)", rsckind);
        return REG_ERR_INVALID_ARG;
    }
    bool config_loaded = false;
    if (int rc = reg::open_config(__func__, &config_loaded); rc != 0) return rc;
    int rc = xmllib_load_policy("reg");
    if (rc != 0) {
        // close_config is not reached on this path, so the configuration is unloaded and the
        // library ended here, in the same order.
        if (config_loaded) xmllib_unload_config();
        xmllib_term();
        REGLOG(1, "xmllib_load_policy(reg) failed(ret:%d)", rc);
        return REG_ERR_POLICY;
    }
    rc = clean(kind);
    // A failed unload is logged but does not replace the result of the cleaning.
    if (int urc = xmllib_unload_policy("reg"); urc != 0) {
        REGLOG(1, "IGNORE: xmllib_unload_policy(reg) failed(ret:%d)", urc);
    }
    reg::close_config(__func__, config_loaded);
    REG_EXIT(__func__, 4, rc);
    return rc;
}
