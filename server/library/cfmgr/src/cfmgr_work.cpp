// Work directories and what moves through them: the value readers, the names of the work
// tree, the collection of a running configuration (from a server's transaction server or
// from this installation), the clean-up of a collected script tree, the copy of a
// configuration directory and the delivery data.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cfmgr_int.h"
#include "cs_enum.h"
#include "cs_text.h"

namespace {

// Reads configuration values, names the work directories and moves configurations between the
// installation, a remote server and those directories. The xml readers wrap the library's calls,
// and cf_installpath supplies the root on which the work paths are built. cf_getcurcf fills a
// directory by network or local copy, cf_cptarget copies it with an optional conversion, and
// cf_mkdata prepares its delivery subdirectory. These steps build on each other, since cf_mkdata
// needs a mox.conf already in place. The file operations share the global g_conv.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Uses lstat, so a symbolic link to a directory does not count as a directory.
bool is_dir(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Asks for the size first, then reads into a buffer of that size. An empty value is a success with
// an empty string; on failure the output keeps its old content.
int xml_getval(const char* path, std::string& out) {
    int size = 0;
    int rc = xmllib_get_value(path, MOXXML_VALUE_STRING, nullptr, &size);
    // A size of zero or less means there is nothing to read, so it is turned into the empty result
    // handled below.
    if (rc == MOX_XMLERR_NOTENOUGH_SIZE && size <= 0) rc = 0;
    if (rc == MOX_XMLERR_NOTENOUGH_SIZE) {
        // The extra byte stays zero because the library is told the smaller size, so the string
        // ends inside the buffer.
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

// The output is set only on success, so a default put there by the caller survives an error.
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

// Returns the library's own code instead of CF_ERR_XML, which lets callers tell failures apart. An
// empty enumeration gives 0 and no entries.
int xml_enum(const char* path, std::vector<std::string>& out) {
    out.clear();
    int size = 0;
    int rc = xmllib_enum_value(path, nullptr, &size);
    if (rc != MOX_XMLERR_NOTENOUGH_SIZE && rc != 0) return rc;
    if (size <= 0) return 0;
    std::vector<char> buf;
    if ((rc = cs::read_enumeration(path, &buf, &size)) != 0) return rc;
    // Entries have a fixed width, and an incomplete one at the end is ignored. strnlen stops at
    // the width for an entry without a terminating zero.
    for (int off = 0; off + MOXXML_ENUM_ENTRY_LEN <= size; off += MOXXML_ENUM_ENTRY_LEN)
        out.emplace_back(buf.data() + off, strnlen(buf.data() + off, MOXXML_ENUM_ENTRY_LEN));
    return 0;
}

// Counts entries from the size alone, without reading them. An enumeration that fails gives 0 with
// a count of 0, while one that succeeds with size 0 is reported as CF_ERR_ENUMSIZE.
int xml_getenumsz(const char* path, int& count) {
    count = 0;
    int size = 0;
    const int rc = xmllib_enum_value(path, nullptr, &size);
    if (rc != MOX_XMLERR_NOTENOUGH_SIZE && rc != 0) return 0;
    if (size == 0) return CF_ERR_ENUMSIZE;
    count = size / MOXXML_ENUM_ENTRY_LEN;
    return 0;
}

// Adds to the total without resetting it, so the caller sets the start value. Types with 2 and 3
// entries raise it by 5. If a type fails, the earlier ones are already added.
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

// An empty path is refused because callers append to it: "/work/cfmgr" would otherwise be taken
// from the file system root.
int cf_installpath(std::string& out) {
    if (xml_getval("/root/all/path", out) != 0 || out.empty()) return CF_ERR_XML;
    return 0;
}

// Either pointer may be null when only one path is wanted. The paths are only composed here; no
// directory is created.
int cf_getworkdir(std::string* cur, std::string* up) {
    std::string inst;
    if (cf_installpath(inst) != 0) return CF_ERR_XML;
    if (cur != nullptr) *cur = inst + "/work/cfmgr/cur";
    if (up != nullptr) *up = inst + "/work/cfmgr/up";
    return 0;
}

// Empties the common parent, so both the cur and up trees are affected.
int cf_delwork() {
    std::string inst;
    if (cf_installpath(inst) != 0) return CF_ERR_XML;
    return emptydir(g_conv, (inst + "/work/cfmgr").c_str());
}

// Only absolute paths are accepted, so the result never depends on the current directory.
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

// Makes two requests over one connection, first the size and then the collection. The length
// checks come before the directory and the connection are made, so a refusal leaves nothing
// behind.
int collect_remote(const char* connhost, const char* workdir) {
    TRNCL_NODE_INFO node{};
    if (!cs::copy_field(node.szhost, connhost)) {
        CFLOG(1, "host name too long(%s).", connhost);
        return CF_ERR_ARG;
    }
    // Cut, the archive would be received into another directory.
    const std::string archive = std::string(workdir) + "/conf.tar.gz";
    if (archive.size() >= sizeof(TRNCL_COLLECT_INFO::fpath)) {
        CFLOG(1, "path too long(%s).", archive.c_str());
        return CF_ERR_ARG;
    }
    if (int rc = cf_mkdir(workdir); rc != 0) return rc;
    void* hdl = nullptr;
    if (int rc = trncl_connect(&node, 0, &hdl); rc != 0 || hdl == nullptr) {
        CFLOG(1, "trncl_connect(%s) failed(%d,status:%d).", connhost, rc, node.nstatus);
        return CF_ERR_CONNECT;
    }
    auto* cn = static_cast<TRNCL_CONNECTION_INFO*>(hdl);
    // Errors after the connection are kept here instead of being returned at once, so the
    // disconnect below runs in each case.
    int result = 0;
    std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
    TRNCL_ARSIZE_INFO& ar = cn->datainfo.arsize;
    ar.logcflg = TRANS_FLAG_OFF;
    cs::copy_field(ar.dpath, workdir);
    cs::copy_field(ar.req.scrid, "conf");
    if (int rc = trncl_getcollectsize_sync(hdl); rc != 0) {
        CFLOG(1, "trncl_getcollectsize_sync(%s) failed(%d,status:%d).", connhost, rc, cn->status);
        result = CF_ERR_ARSIZE;
    } else {
        // Both requests use the same datainfo, so the remains of the size request are cleared
        // before the collect fields are set.
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        TRNCL_COLLECT_INFO& co = cn->datainfo.collect;
        cs::copy_field(co.req.id, "conf");
        // The archive lies inside the work directory, so it unpacks there.
        cs::copy_field(co.fpath, archive);
        co.unzipflg = TRANS_FLAG_ON;
        if (int crc = trncl_collectfile_sync(hdl); crc != 0) {
            CFLOG(1, "trncl_collectfile_sync(%s) failed(%d,status:%d).", connhost, crc, cn->status);
            result = CF_ERR_COLLECT;
        }
    }
    // A failed disconnect is only logged; the outcome of the collection decides the result.
    if (int rc = trncl_disconnect(hdl, &node); rc != 0)
        CFLOG(2, "trncl_disconnect(%s) failed(%d).", connhost, rc);
    return result;
}

// Copies mox.conf and the scripts unconverted from the installation, stopping at the first error.
// What was copied up to then stays in the directory.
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

// Leaves access to the owner alone; errno is logged right after the call that set it.
int cf_private_dir(const char* path) {
    if (chmod(path, 0700) != 0) {
        CFLOG(1, "chmod(%s) failed(err:%d).", path, errno);
        return CFCONV_ERR_MKDIR;
    }
    return 0;
}

// A null host selects the local copy. Permissions are set once the collection has succeeded, for
// both ways.
int cf_getcurcf(const char* connhost, const char* workdir) {
    if (workdir == nullptr || workdir[0] == '\0') {
        CFLOG(1, "workdir is null.");
        return CF_ERR_ARG;
    }
    const int rc = connhost != nullptr ? collect_remote(connhost, workdir) : collect_local(workdir);
    if (rc != 0) return rc;
    return cf_private_dir(workdir);
}

int cf_cleandir(const char* workdir) {
    return cfconv_cleandir(g_conv, workdir);
}

// Copies mox.conf, which must exist, then mox.conf.rep and the scripts if the source has them. One
// mode applies to all of them, and for the files any mode other than the two conversions means a
// plain copy.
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

// Fills the directory whose content the delivery sends, so it has to run before cf_delivery or
// cf_delivery_only.
int cf_mkdata(const char* workdir) {
    const std::string wd(workdir);
    const std::string out = wd + "/delivery";
    // An existing directory is used as it is; only a missing one is created.
    if (!is_dir(out)) {
        if (int rc = execmkdir(g_conv, out.c_str()); rc != 0) {
            CFLOG(1, "mkdir(%s) failed(err:%d).", out.c_str(), errno);
            return CFCONV_ERR_MKDIR;
        }
    }
    // mox.conf.rep takes precedence when present, but the copy is named mox.conf in both cases, so
    // the receiving servers see a single name.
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
