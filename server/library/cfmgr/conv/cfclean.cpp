// The clean-up of a collected script tree, shared by the library's download and the
// command's: what the tree's own mox.conf no longer names is removed, so a download never
// carries the scripts of deleted groups, resources or monitors. Configured names become
// directory names only when they are one plain path component.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cfconv.h"
#include "moxxml.h"

namespace {

// Prunes a work directory's scripts tree down to the names its mox.conf lists. cfconv_cleandir
// makes that configuration current, reads the groups and their resources through xml_enum, and
// filters the names before prune deletes anything, so a failure up to there leaves the tree as it
// was. Deletion then runs from the top level to the group directories and last to monitor.s. The
// enumerations read whichever configuration is current, so the CfPathConfig object has to live as
// long as they run. Failed deletions are traced and do not change the result.
void tr(const CfConvEnv& env, int level, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void tr(const CfConvEnv& env, int level, const char* func, int line, const char* fmt, ...) {
    if (env.trace == nullptr) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    env.trace(level, __FILE__, line, func, text);
}
#define CLTR(level, ...) tr(env, level, __func__, __LINE__, __VA_ARGS__)

// lstat makes a link to a directory count as a non-directory, so prune unlinks the link and does
// not descend into its target.
bool is_dir(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A group ".." would otherwise empty the work directory itself.
bool plain_component(const std::string& name) {
    // The name is appended to a path that may be deleted, so a slash would reach another level and
    // an empty name would mean the parent directory itself.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A refused name is traced and dropped while the rest keep their order; the clean-up goes on
// without it.
std::vector<std::string> plain_names(const CfConvEnv& env, const std::vector<std::string>& names,
                                     const char* what) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        if (plain_component(n))
            out.push_back(n);
        else
            CLTR(2, "%s name(%s) is not a path component(ignore).", what, n.c_str());
    }
    return out;
}

// Asks for the size with a null buffer, then fetches the list into a buffer of that size. On any
// error out is empty and the library's code goes back unchanged, so callers can tell a missing
// path from a real failure.
int xml_enum(const char* path, std::vector<std::string>& out) {
    out.clear();
    int size = 0;
    int rc = xmllib_enum_value(path, nullptr, &size);
    if (rc != MOX_XMLERR_NOTENOUGH_SIZE && rc != 0) return rc;
    if (size <= 0) return 0;
    std::vector<char> buf(static_cast<size_t>(size));
    if ((rc = xmllib_enum_value(path, buf.data(), &size)) != 0) return rc;
    // Entries are fixed-length slots; strnlen bounds a name that fills its slot without a
    // terminator, and an incomplete slot at the end is skipped.
    for (int off = 0; off + MOXXML_ENUM_ENTRY_LEN <= size; off += MOXXML_ENUM_ENTRY_LEN)
        out.emplace_back(buf.data() + off, strnlen(buf.data() + off, MOXXML_ENUM_ENTRY_LEN));
    return 0;
}

// rmdir needs an empty directory, hence the order. A failure is only traced, so prune carries on
// with the next entry.
void remove_dir(const CfConvEnv& env, const std::string& path) {
    if (int rc = emptydir(env, path.c_str()); rc != 0) {
        CLTR(1, "emptydir(%s) failed(ret:%d)", path.c_str(), rc);
        return;
    }
    if (rmdir(path.c_str()) != 0) CLTR(1, "rmdir(%s) failed(errno:%d)", path.c_str(), errno);
}

// Keeps the directories of `dir` named in `keep`; removes every other entry.
void prune(const CfConvEnv& env, const std::string& dir, const std::set<std::string>& keep) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    // The names are collected first because deleting entries while readdir walks the directory may
    // disturb the walk.
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    for (const auto& name : names) {
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        // keep protects directories only: a plain file or link goes even if it bears the name of a
        // configured group.
        if (!is_dir(path)) {
            if (unlink(path.c_str()) != 0)
                CLTR(1, "unlink(%s) failed(errno:%d)", path.c_str(), errno);
        } else if (keep.count(name) == 0) {
            remove_dir(env, path);
        }
    }
}

}  // namespace

CfPathConfig::~CfPathConfig() {
    if (doc_ == nullptr) return;
    xmllib_unload_pathconfig(doc_);
    xmllib_change_config(nullptr);
}

int CfPathConfig::load(const CfConvEnv& env, const std::string& path) {
    if (int rc = xmllib_load_pathconfig(path.c_str(), &doc_); rc != 0) {
        CLTR(1, "xmllib_load_pathconfig(%s) failed(%d).", path.c_str(), rc);
        // A null doc_ tells the destructor that there is nothing to unload or switch back.
        doc_ = nullptr;
        return CFCONV_ERR_LOAD;
    }
    if (int rc = xmllib_change_config(doc_); rc != 0) {
        CLTR(1, "xmllib_change_config(%s) failed(%d).", path.c_str(), rc);
        // doc_ stays set here, so the destructor still unloads the document.
        return CFCONV_ERR_CHANGE;
    }
    return 0;
}

int cfconv_cleandir(const CfConvEnv& env, const char* workdir) {
    const std::string wd(workdir);
    CfPathConfig conf;
    if (int rc = conf.load(env, wd + "/mox.conf"); rc != 0) return rc;

    std::vector<std::string> groups;
    // A missing path means no groups: the list stays empty and the prune below leaves only
    // monitor.s and cluster.s.
    if (int rc = xml_enum("/root/group", groups); rc != 0 && rc != MOX_XMLERR_NOTEXIST_PATH) {
        CLTR(1, "xmllib_enum_value(/root/group) failed(ret:%d)", rc);
        return CFCONV_ERR_GRPLIST;
    }
    groups = plain_names(env, groups, "group");
    // Runs parallel to groups by index, so it is sized after the refused names are gone.
    std::vector<std::set<std::string>> resources(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::string path = "/root/group@" + groups[i] + "/resource";
        std::vector<std::string> entries;
        const int rc = xml_enum(path.c_str(), entries);
        if (rc == MOX_XMLERR_NOTEXIST_PATH || (rc == 0 && entries.empty())) {
            CLTR(4, "no resource?(%s)", groups[i].c_str());
            continue;
        }
        if (rc != 0) {
            CLTR(1, "xmllib_enum_value(%s) failed(ret:%d)", path.c_str(), rc);
            return CFCONV_ERR_RSCLIST;
        }
        for (const auto& e : entries) {
            // The name follows the first '@': "x@disk1" gives "disk1". An entry without '@' gives
            // an empty name, which plain_component refuses.
            const size_t at = e.find('@');
            const std::string name = at == std::string::npos ? std::string() : e.substr(at + 1);
            if (plain_component(name))
                resources[i].insert(name);
            else
                CLTR(2, "resource name(%s) is not a path component(ignore).", e.c_str());
        }
    }

    const std::string scripts = wd + "/scripts";
    if (!is_dir(scripts)) return 0;
    std::set<std::string> top(groups.begin(), groups.end());
    top.insert("monitor.s");
    top.insert("cluster.s");
    prune(env, scripts, top);
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::string gdir = scripts + "/" + groups[i];
        if (!is_dir(gdir)) continue;
        // A group without resources keeps its directory but loses the contents.
        if (resources[i].empty()) {
            if (int rc = emptydir(env, gdir.c_str()); rc != 0)
                CLTR(1, "emptydir(%s) failed(ret:%d)", gdir.c_str(), rc);
            continue;
        }
        prune(env, gdir, resources[i]);
    }

    std::vector<std::string> types;
    if (int rc = xml_enum("/root/monitor/types", types); rc != 0 || types.empty()) {
        CLTR(2, "xmllib_enum_value(%s) failed(ret:%d)", "/root/monitor/types", rc);
        return 0;
    }
    std::set<std::string> monitors;
    for (const auto& t : types) {
        std::vector<std::string> names;
        const std::string path = "/root/monitor/" + t;
        // One unreadable type ends the clean-up before monitor.s is pruned; with an incomplete
        // set, the scripts of that type's monitors would be deleted as unnamed.
        if (int rc = xml_enum(path.c_str(), names); rc != 0) {
            CLTR(2, "xmllib_enum_value(%s) failed(ret:%d)", path.c_str(), rc);
            return 0;
        }
        for (const auto& n : plain_names(env, names, "monitor")) monitors.insert(n);
    }
    if (is_dir(scripts + "/monitor.s")) prune(env, scripts + "/monitor.s", monitors);
    return 0;
}
