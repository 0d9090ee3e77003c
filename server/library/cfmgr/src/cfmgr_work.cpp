// Work directories and what moves through them: the value readers, the names of the work
// tree, the collection of a running configuration (from a server's transaction server or
// from this installation), the clean-up of a collected script tree, the copy of a
// configuration directory and the delivery data.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "cfmgr_int.h"

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A configured name used as a directory name must be one plain path component: a group
// ".." would otherwise empty the work directory itself.
bool plain_component(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::vector<std::string> plain_names(const std::vector<std::string>& names, const char* what) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        if (plain_component(n))
            out.push_back(n);
        else
            CFLOG(2, "%s name(%s) is not a path component(ignore).", what, n.c_str());
    }
    return out;
}

void remove_dir(const std::string& path) {
    if (int rc = emptydir(g_conv, path.c_str()); rc != 0) {
        CFLOG(1, "emptydir(%s) failed(ret:%d)", path.c_str(), rc);
        return;
    }
    if (rmdir(path.c_str()) != 0) CFLOG(1, "rmdir(%s) failed(errno:%d)", path.c_str(), errno);
}

// Keeps the directories of `dir` named in `keep`; removes every other entry.
void prune(const std::string& dir, const std::set<std::string>& keep) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    for (const auto& name : names) {
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        if (!is_dir(path)) {
            if (unlink(path.c_str()) != 0)
                CFLOG(1, "unlink(%s) failed(errno:%d)", path.c_str(), errno);
        } else if (keep.count(name) == 0) {
            remove_dir(path);
        }
    }
}

// Makes a configuration loaded by path current until the guard ends.
class PathConfig {
  public:
    int load(const std::string& path) {
        if (int rc = xmllib_load_pathconfig(path.c_str(), &doc_); rc != 0) {
            CFLOG(1, "xmllib_load_pathconfig(%s) failed(%d).", path.c_str(), rc);
            doc_ = nullptr;
            return CF_ERR_LOAD;
        }
        if (int rc = xmllib_change_config(doc_); rc != 0) {
            CFLOG(1, "xmllib_change_config(%s) failed(%d).", path.c_str(), rc);
            return CF_ERR_CHANGE;
        }
        return 0;
    }
    ~PathConfig() {
        if (doc_ == nullptr) return;
        xmllib_unload_pathconfig(doc_);
        xmllib_change_config(nullptr);
    }

  private:
    MOXXML_XMLDOC* doc_ = nullptr;
};

void set_field(char* dst, size_t size, const std::string& src) {
    std::snprintf(dst, size, "%s", src.c_str());
}

}  // namespace

int xml_getval(const char* path, std::string& out) {
    int size = 0;
    int rc = xmllib_get_value(path, MOXXML_VALUE_STRING, nullptr, &size);
    if (rc == MOX_XMLERR_NOTENOUGH_SIZE && size <= 0) rc = 0;
    if (rc == MOX_XMLERR_NOTENOUGH_SIZE) {
        std::vector<char> buf(static_cast<size_t>(size) + 1);
        rc = xmllib_get_value(path, MOXXML_VALUE_STRING, buf.data(), &size);
        if (rc == 0) {
            out.assign(buf.data());
            return 0;
        }
    }
    if (rc == 0) {
        out.clear();
        return 0;
    }
    CFLOG(1, "xmllib_get_value(%s) failed(%d).", path, rc);
    return CF_ERR_XML;
}

int xml_getval_int(const char* path, int& out) {
    int32_t v = 0;
    int size = sizeof v;
    if (int rc = xmllib_get_value(path, MOXXML_VALUE_INT, &v, &size); rc != 0) {
        CFLOG(1, "xmllib_get_value(%s) failed(%d).", path, rc);
        return CF_ERR_XML;
    }
    out = v;
    return 0;
}

int xml_enum(const char* path, std::vector<std::string>& out) {
    out.clear();
    int size = 0;
    int rc = xmllib_enum_value(path, nullptr, &size);
    if (rc != MOX_XMLERR_NOTENOUGH_SIZE && rc != 0) return rc;
    if (size <= 0) return 0;
    std::vector<char> buf(static_cast<size_t>(size));
    if ((rc = xmllib_enum_value(path, buf.data(), &size)) != 0) return rc;
    for (int off = 0; off + MOXXML_ENUM_ENTRY_LEN <= size; off += MOXXML_ENUM_ENTRY_LEN)
        out.emplace_back(buf.data() + off, strnlen(buf.data() + off, MOXXML_ENUM_ENTRY_LEN));
    return 0;
}

int xml_getenumsz(const char* path, int& count) {
    count = 0;
    int size = 0;
    const int rc = xmllib_enum_value(path, nullptr, &size);
    if (rc != MOX_XMLERR_NOTENOUGH_SIZE && rc != 0) return 0;
    if (size == 0) return CF_ERR_ENUMSIZE;
    count = size / MOXXML_ENUM_ENTRY_LEN;
    return 0;
}

int xml_gettypenum(const char* path, int& total) {
    std::vector<std::string> types;
    if (xml_enum((std::string(path) + "/types").c_str(), types) != 0) return 0;
    for (const auto& t : types) {
        int n = 0;
        if (int rc = xml_getenumsz((std::string(path) + "/" + t).c_str(), n); rc != 0) return rc;
        total += n;
    }
    return 0;
}

int cf_installpath(std::string& out) {
    if (xml_getval("/root/all/path", out) != 0 || out.empty()) return CF_ERR_XML;
    return 0;
}

int cf_getworkdir(std::string* cur, std::string* up) {
    std::string inst;
    if (cf_installpath(inst) != 0) return CF_ERR_XML;
    if (cur != nullptr) *cur = inst + "/work/cfmgr/cur";
    if (up != nullptr) *up = inst + "/work/cfmgr/up";
    return 0;
}

int cf_delwork() {
    std::string inst;
    if (cf_installpath(inst) != 0) return CF_ERR_XML;
    return emptydir(g_conv, (inst + "/work/cfmgr").c_str());
}

int cf_mkdir(const char* path) {
    if (path == nullptr || path[0] != '/') {
        CFLOG(1, "invalid path(%s).", path != nullptr ? path : "(null)");
        return CF_ERR_ARG;
    }
    if (int rc = execmkdir(g_conv, path); rc != 0) {
        CFLOG(1, "execmkdir(%s) failed(%d).", path, rc);
        return CFCONV_ERR_MKDIR;
    }
    return 0;
}

namespace {

int collect_remote(const char* connhost, const char* workdir) {
    if (int rc = cf_mkdir(workdir); rc != 0) return rc;
    TRNCL_NODE_INFO node{};
    set_field(node.szhost, sizeof node.szhost, connhost);
    void* hdl = nullptr;
    if (int rc = trncl_connect(&node, 0, &hdl); rc != 0 || hdl == nullptr) {
        CFLOG(1, "trncl_connect(%s) failed(%d,status:%d).", connhost, rc, node.nstatus);
        return CF_ERR_CONNECT;
    }
    auto* cn = static_cast<TRNCL_CONNECTION_INFO*>(hdl);
    int result = 0;
    std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
    TRNCL_ARSIZE_INFO& ar = cn->datainfo.arsize;
    ar.logcflg = TRANS_FLAG_OFF;
    set_field(ar.dpath, sizeof ar.dpath, workdir);
    set_field(ar.req.scrid, sizeof ar.req.scrid, "conf");
    if (int rc = trncl_getcollectsize_sync(hdl); rc != 0) {
        CFLOG(1, "trncl_getcollectsize_sync(%s) failed(%d,status:%d).", connhost, rc, cn->status);
        result = CF_ERR_ARSIZE;
    } else {
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        TRNCL_COLLECT_INFO& co = cn->datainfo.collect;
        set_field(co.req.id, sizeof co.req.id, "conf");
        // The archive lies inside the work directory, so it unpacks there.
        set_field(co.fpath, sizeof co.fpath, std::string(workdir) + "/conf.tar.gz");
        co.unzipflg = TRANS_FLAG_ON;
        if (int crc = trncl_collectfile_sync(hdl); crc != 0) {
            CFLOG(1, "trncl_collectfile_sync(%s) failed(%d,status:%d).", connhost, crc, cn->status);
            result = CF_ERR_COLLECT;
        }
    }
    if (int rc = trncl_disconnect(hdl, &node); rc != 0)
        CFLOG(2, "trncl_disconnect(%s) failed(%d).", connhost, rc);
    return result;
}

int collect_local(const char* workdir) {
    std::string inst;
    if (cf_installpath(inst) != 0) return CF_ERR_XML;
    if (int rc = cf_mkdir(workdir); rc != 0) return rc;
    const std::string src = inst + "/etc/mox.conf";
    const std::string dst = std::string(workdir) + "/mox.conf";
    if (int rc = cpfile(g_conv, src.c_str(), dst.c_str()); rc != 0) {
        CFLOG(1, "cpfile(src:%s,dst:%s) failed(%d).", src.c_str(), dst.c_str(), rc);
        return rc;
    }
    const std::string ssrc = inst + "/scripts";
    const std::string sdst = std::string(workdir) + "/scripts";
    if (int rc = cpdir(g_conv, ssrc.c_str(), sdst.c_str(), CFCONV_PLAIN); rc != 0) {
        CFLOG(1, "cpdir(src:%s,dst:%s,conv:none) failed(%d).", ssrc.c_str(), sdst.c_str(), rc);
        return rc;
    }
    return 0;
}

}  // namespace

int cf_getcurcf(const char* connhost, const char* workdir) {
    if (workdir == nullptr || workdir[0] == '\0') {
        CFLOG(1, "workdir is null.");
        return CF_ERR_ARG;
    }
    return connhost != nullptr ? collect_remote(connhost, workdir) : collect_local(workdir);
}

int cf_cleandir(const char* workdir) {
    const std::string wd(workdir);
    PathConfig conf;
    if (int rc = conf.load(wd + "/mox.conf"); rc != 0) return rc;

    std::vector<std::string> groups;
    if (int rc = xml_enum("/root/group", groups); rc != 0 && rc != MOX_XMLERR_NOTEXIST_PATH) {
        CFLOG(1, "xmllib_enum_value(/root/group) failed(ret:%d)", rc);
        return CF_ERR_GRPLIST;
    }
    groups = plain_names(groups, "group");
    std::vector<std::set<std::string>> resources(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::string path = "/root/group@" + groups[i] + "/resource";
        std::vector<std::string> entries;
        const int rc = xml_enum(path.c_str(), entries);
        if (rc == MOX_XMLERR_NOTEXIST_PATH || (rc == 0 && entries.empty())) {
            CFLOG(4, "no resource?(%s)", groups[i].c_str());
            continue;
        }
        if (rc != 0) {
            CFLOG(1, "xmllib_enum_value(%s) failed(ret:%d)", path.c_str(), rc);
            return CF_ERR_RSCLIST;
        }
        for (const auto& e : entries) {
            const size_t at = e.find('@');
            const std::string name = at == std::string::npos ? std::string() : e.substr(at + 1);
            if (plain_component(name))
                resources[i].insert(name);
            else
                CFLOG(2, "resource name(%s) is not a path component(ignore).", e.c_str());
        }
    }

    const std::string scripts = wd + "/scripts";
    if (!is_dir(scripts)) return 0;
    std::set<std::string> top(groups.begin(), groups.end());
    top.insert("monitor.s");
    top.insert("cluster.s");
    prune(scripts, top);
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::string gdir = scripts + "/" + groups[i];
        if (!is_dir(gdir)) continue;
        if (resources[i].empty()) {
            if (int rc = emptydir(g_conv, gdir.c_str()); rc != 0)
                CFLOG(1, "emptydir(%s) failed(ret:%d)", gdir.c_str(), rc);
            continue;
        }
        prune(gdir, resources[i]);
    }

    std::vector<std::string> types;
    if (int rc = xml_enum("/root/monitor/types", types); rc != 0 || types.empty()) {
        CFLOG(2, "xmllib_enum_value(%s) failed(ret:%d)", "/root/monitor/types", rc);
        return 0;
    }
    std::set<std::string> monitors;
    for (const auto& t : types) {
        std::vector<std::string> names;
        const std::string path = "/root/monitor/" + t;
        if (int rc = xml_enum(path.c_str(), names); rc != 0) {
            CFLOG(2, "xmllib_enum_value(%s) failed(ret:%d)", path.c_str(), rc);
            return 0;
        }
        for (const auto& n : plain_names(names, "monitor")) monitors.insert(n);
    }
    if (is_dir(scripts + "/monitor.s")) prune(scripts + "/monitor.s", monitors);
    return 0;
}

int cf_cptarget(const char* src, const char* dst, int mode) {
    if (int rc = cf_mkdir(dst); rc != 0) return rc;
    auto copy = [mode](const std::string& from, const std::string& to) {
        const int rc = mode == CFCONV_U2S   ? cpfile_u2s(g_conv, from.c_str(), to.c_str())
                       : mode == CFCONV_S2U ? cpfile_s2u(g_conv, from.c_str(), to.c_str())
                                            : cpfile(g_conv, from.c_str(), to.c_str());
        if (rc != 0) CFLOG(1, "cpfile(src:%s,dst:%s) failed(%d).", from.c_str(), to.c_str(), rc);
        return rc;
    };
    const std::string s(src), d(dst);
    if (int rc = copy(s + "/mox.conf", d + "/mox.conf"); rc != 0) return rc;
    if (exists(s + "/mox.conf.rep")) {
        CFLOG(4, "(%s) is exist.", (s + "/mox.conf.rep").c_str());
        if (int rc = copy(s + "/mox.conf.rep", d + "/mox.conf.rep"); rc != 0) return rc;
    }
    if (exists(s + "/scripts")) {
        if (int rc = cpdir(g_conv, (s + "/scripts").c_str(), (d + "/scripts").c_str(), mode);
            rc != 0) {
            CFLOG(1, "cpdir(src:%s,dst:%s,conv:%d) failed(%d).", (s + "/scripts").c_str(),
                  (d + "/scripts").c_str(), mode, rc);
            return rc;
        }
    }
    return 0;
}

int cf_mkdata(const char* workdir) {
    const std::string wd(workdir);
    const std::string out = wd + "/delivery";
    if (!is_dir(out)) {
        if (int rc = execmkdir(g_conv, out.c_str()); rc != 0) {
            CFLOG(1, "mkdir(%s) failed(err:%d).", out.c_str(), errno);
            return CFCONV_ERR_MKDIR;
        }
    }
    const std::string conf = exists(wd + "/mox.conf.rep") ? wd + "/mox.conf.rep" : wd + "/mox.conf";
    if (int rc = cpfile(g_conv, conf.c_str(), (out + "/mox.conf").c_str()); rc != 0) {
        CFLOG(1, "cpfile(src:%s,dst:%s) failed(%d).", conf.c_str(), (out + "/mox.conf").c_str(),
              rc);
        return rc;
    }
    if (is_dir(wd + "/scripts")) {
        if (int rc =
                cpdir(g_conv, (wd + "/scripts").c_str(), (out + "/scripts").c_str(), CFCONV_PLAIN);
            rc != 0)
            return rc;
    }
    return 0;
}
