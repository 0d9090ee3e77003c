// The configuration tool's file exchange: a work directory per use of the tool below
// work/selvane, the policy and configuration file lists, single-file downloads and the
// upload of edited files into a work directory. Paths from the tool are resolved before
// they are trusted; an upload creates its missing directories only below an ancestor
// that was resolved and confined, and never writes through a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "answer.h"
#include "cs.h"
#include "cs_fd.h"
#include "cs_io.h"
#include "moxcfmgr.h"
#include "selvane.h"
#include "tool_parse.h"

namespace {

constexpr size_t kPathMax = 1023;
constexpr int kListDepth = 32;

// Directories already listed: links that lead back into the tree list nothing twice.
using Visited = std::set<std::pair<dev_t, ino_t>>;

std::string install_path() {
    std::string p = g_conf.sysroot;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool below(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

// The resolved form of an existing path, or empty.
std::string resolve(const std::string& path) {
    if (path.size() > kPathMax) return {};
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) {
        WLOG(1, "realpath(%s) failed, errno=%d.", path.c_str(), errno);
        return {};
    }
    return buf;
}

// Every file below dir (relative to the install path) that passes the filter, as
// "dir/name" lines; false when the listing fails.
bool list_files(const std::string& dir, bool policy_only, int depth, Visited* seen,
                std::vector<std::string>* files) {
    std::string abs = install_path() + "/" + dir;
    if (abs.size() > kPathMax || depth > kListDepth) {
        WLOG(1, "call selvane_get_file_list(%s) failed.", dir.c_str());
        return false;
    }
    DIR* d = opendir(abs.c_str());
    if (!d) {
        WLOG(1, "call opendir(%s) failed,errno=%d.", abs.c_str(), errno);
        return false;
    }
    bool ok = true;
    while (const dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = abs + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                WLOG(2, "Get (%.400s)  stat failed.errorno= %d.", path.c_str(), errno);
                continue;
            }
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!seen->insert({st.st_dev, st.st_ino}).second) continue;
            if (!list_files(dir + "/" + name, policy_only, depth + 1, seen, files)) {
                ok = false;
                break;
            }
        } else if (S_ISREG(st.st_mode)) {
            size_t dot = name.rfind('.');
            if (policy_only && (dot == std::string::npos || name.compare(dot, 4, ".pol") != 0))
                continue;
            files->push_back(dir + "/" + name);
        }
    }
    closedir(d);
    return ok;
}

// Paths the configuration names in an element whose tag speaks of a key (the cluster's
// heartbeat key file and the like), resolved; relative ones lie below the install path.
std::vector<std::string> configured_key_files(const std::string& conf) {
    std::vector<std::string> out;
    cs::UniqueFd fd(open(conf.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char buf[4096];
    for (ssize_t n;
         fd.get() >= 0 && (n = read(fd.get(), buf, sizeof buf)) > 0 && text.size() < (8u << 20);)
        text.append(buf, static_cast<size_t>(n));
    for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        size_t close = text.find('>', at);
        if (close == std::string::npos) break;
        std::string tag = text.substr(at + 1, close - at - 1);
        if (tag.empty() || tag[0] == '/' || tag[0] == '?' || tag[0] == '!' || tag.back() == '/')
            continue;
        if (auto sp = tag.find_first_of(" \t\r\n"); sp != std::string::npos) tag.erase(sp);
        std::string lower;
        for (char c : tag) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (lower.find("key") == std::string::npos) continue;
        size_t end = text.find('<', close);
        if (end == std::string::npos) break;
        std::string value = text.substr(close + 1, end - close - 1);
        while (!value.empty() && isspace(static_cast<unsigned char>(value.back())))
            value.pop_back();
        while (!value.empty() && isspace(static_cast<unsigned char>(value.front())))
            value.erase(0, 1);
        if (value.empty()) continue;
        std::string path = value[0] == '/' ? value : install_path() + "/" + value;
        if (std::string real = path.size() > kPathMax ? std::string() : resolve(path);
            !real.empty())
            out.push_back(real);
    }
    return out;
}

// What of etc/ the tool may fetch: the configuration and the policies, never a key, and
// a file kept from other users (mode 0600) only when it is the configuration and an
// administrator password guards it.
bool etc_file_served(const std::string& path, const std::string& etc) {
    std::string conf = resolve(etc + "/mox.conf");
    std::string base = path.substr(path.rfind('/') + 1);
    bool policy = base.size() > 4 && base.compare(base.size() - 4, 4, ".pol") == 0;
    if (path != conf && !policy) return false;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".key") == 0) return false;
    for (const std::string& key : configured_key_files(etc + "/mox.conf"))
        if (key == path) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    if ((st.st_mode & 077) == 0) {
        if (path != conf || config_passwd() != 0 || !g_passwd.admin.set) return false;
    }
    return true;
}

int file_list_answer(request* r, char* out, int room, const char* head,
                     const std::vector<std::string>& files) {
    Answer a(r, out, room);
    a.add_count("ErrorCode", 0);
    if (head) a.add("%s", head);
    a.add_count("Files.Length", static_cast<int>(files.size()));
    for (size_t i = 0; i < files.size(); ++i) a.add("Files[%zu]=%s\n", i, files[i].c_str());
    int rv = a.finish();
    return rv >= 0 ? rv : answer_text(r, out, room, "ErrorCode=-1\n");
}

bool is_clm_request(const request* r) {
    const char* slash = std::strrchr(r->newloc, '/');
    return slash && strcasecmp(slash + 1, "DownloadCLMFile.js") == 0;
}

// Opens (creating what is missing below a confined ancestor) the directory an upload
// goes to; -1 when it is not inside the work area.
int open_upload_dir(const std::string& dir_rel) {
    std::string area = resolve(install_path() + "/" + kWorkArea.rel);
    if (area.empty()) return -1;
    // The deepest existing ancestor is resolved and confined before anything is created.
    std::vector<std::string> missing;
    std::string existing = dir_rel;
    struct stat st {};
    while (lstat((install_path() + "/" + existing).c_str(), &st) != 0) {
        size_t slash = existing.rfind('/');
        if (errno != ENOENT || slash == std::string::npos) {
            WLOG(1, "path:%s is error.", dir_rel.c_str());
            return -1;
        }
        std::string comp = existing.substr(slash + 1);
        if (!comp.empty() && comp != ".") missing.push_back(comp);
        existing.resize(slash);
    }
    std::string base = resolve(install_path() + "/" + existing);
    if (base.empty()) return -1;
    if (!below(base, area)) {
        WLOG(1, "access to path(%s) is not permitted.", base.c_str());
        return -1;
    }
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto it = missing.rbegin(); fd >= 0 && it != missing.rend(); ++it) {
        if (mkdirat(fd, it->c_str(), 0755) != 0 && errno != EEXIST) {
            WLOG(1, "create directory [%s] fail.", it->c_str());
            close(fd);
            return -1;
        }
        int next = openat(fd, it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    if (fd < 0) WLOG(1, "realpath(%s) failed, errno=%d.", dir_rel.c_str(), errno);
    return fd;
}

bool copy_fd(int from, off_t offset, int to) {
    if (lseek(from, offset, SEEK_SET) != offset) {
        WLOG(1, "fsetpos() failed, errno = %d.", errno);
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            WLOG(1, "call fgets() failed, errno = %d", errno);
            return false;
        }
        if (n == 0) return true;
        if (!cs::write_all(to, buf, static_cast<size_t>(n)).ok()) {
            WLOG(1, "write() failed, errno = %d.", errno);
            return false;
        }
    }
}

int upload(request* r) {
    if (r->method != M_POST || !r->entity_path[0]) {
        WLOG(1, "call fgets() failed, errno = %d", EINVAL);
        return -1;
    }
    cs::UniqueFd body(open(r->entity_path, O_RDONLY | O_CLOEXEC));
    if (body.get() < 0) {
        WLOG(1, "call fopen(%s) failed, errno = %d", r->entity_path, errno);
        return -1;
    }
    std::string prefix(kUploadHeadMax, '\0');
    ssize_t n = pread(body.get(), prefix.data(), prefix.size(), 0);
    if (n < 0) return -1;
    prefix.resize(static_cast<size_t>(n));
    UploadHead head;
    const char* why = "";
    if (upload_head(prefix, &head, &why) != 0) {
        WLOG(1, "%s", why);
        return -1;
    }
    size_t slash = head.filename.rfind('/');
    std::string name = head.filename.substr(slash + 1);
    if (name.empty() || name == "." ||
        install_path().size() + 1 + head.filename.size() > kPathMax) {
        WLOG(1, "path:%s is error.", head.filename.c_str());
        return -1;
    }
    cs::UniqueFd dir(open_upload_dir(head.filename.substr(0, slash)));
    if (dir.get() < 0) return -1;
    struct stat st {};
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (head.overwrite == 0) {
            WLOG(2, "not set force flag.");
            return -1;
        }
    } else if (errno != ENOENT) {
        WLOG(1, "Open  file(%s) error. (errno = %d)", head.filename.c_str(), errno);
        return -1;
    }
    cs::UniqueFd target(openat(dir.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (target.get() < 0) {
        WLOG(1, "Open  file(%s) error. (errno = %d)", head.filename.c_str(), errno);
        return -1;
    }
    // Uploads carry configuration: root's alone, whatever the file was before.
    if (fchmod(target.get(), 0600) != 0) return -1;
    return copy_fd(body.get(), static_cast<off_t>(head.content_offset), target.get()) ? 0 : -1;
}

}  // namespace

std::string selvane_confine(const char* rel, SelvaneArea area) {
    std::string want = install_path() + "/" + rel;
    std::string allowed = resolve(install_path() + "/" + area.rel);
    std::string path = want.size() > kPathMax ? std::string() : resolve(want);
    if (allowed.empty() || path.empty()) return {};
    if (!below(path, allowed)) {
        WLOG(1, "access to path(%s) is not permitted.", path.c_str());
        return {};
    }
    return path;
}

int selvane_make_work_directory(request* r, char*, int, char* out, int room) {
    char host[256];
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    char name[324];
    std::snprintf(name, sizeof name, "%s-%ld", host, static_cast<long>(mox_times()));
    std::string dir = install_path() + "/work/selvane/" + name + "/";
    // The tool pulls the configuration here, passwords included: root's alone.
    if (mkdir_path(dir.c_str()) != 0 || chmod(dir.c_str(), 0700) != 0) {
        WLOG(1, "create directory [%s] fail.", dir.c_str());
        return answer_text(r, out, room, "//create directory error.\nErrorCode=-1\n");
    }
    Answer a(r, out, room);
    a.add("ErrorCode=0\nWorkGuid=work%cselvane%c%s\n", '/', '/', name);
    return a.finish();
}

int selvane_remove_work_directory(request* r, char* args, int len, char* out, int room) {
    const char* guid = getparameter(args, len, "WorkGuid");
    if (!guid) {
        WLOG(1, "not find servername parameter.");
        return -2;
    }
    std::string path = selvane_confine(guid, kWorkArea);
    // The area itself holds every other use's work: it is never removed whole.
    if (path.empty() || path == resolve(install_path() + "/" + kWorkArea.rel))
        return answer_text(r, out, room, "ErrorCode=-1\n");
    int rc = cs_rmdir(path.c_str(), nullptr);
    WLOG(4, "command: rm -fr %s exitcode: %d", path.c_str(), rc);
    if (rc != 0) {
        WLOG(1, "call remove_dir_path() failed.(%s)", path.c_str());
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    return answer_text(r, out, room, "ErrorCode=0\n");
}

int selvane_download_policy_list(request* r, char*, int, char* out, int room) {
    std::string tmp = g_conf.rootdir + "tmp/";
    if (mkdir_path(tmp.c_str()) != 0) {
        WLOG(1, "create directory [%s] fail.", tmp.c_str());
        return answer_text(r, out, room, "//create directory error.\nErrorCode=-1\n");
    }
    std::vector<std::string> files;
    Visited seen;
    if (!list_files(kPolicyArea.rel, true, 0, &seen, &files))
        return answer_text(r, out, room, "ErrorCode=-1\n");
    return file_list_answer(r, out, room, nullptr, files);
}

int selvane_download_config_list(request* r, char* args, int len, char* out, int room) {
    const char* guid = getparameter(args, len, "WorkGuid");
    if (!guid) {
        WLOG(1, "not find %s parameter.", "WorkGuid");
        return -2;
    }
    std::string dir = selvane_confine(guid, kWorkArea);
    if (dir.empty()) return answer_text(r, out, room, "ErrorCode=-1\n");
    int rc = cfmgr_init("vuvadi");
    if (rc != 0) {
        WLOG(1, "call cfmgr_init failed, errcode = 0x%0x", rc);
    } else {
        rc = cfmgr_pull(nullptr, dir.c_str(), "SJIS");
        if (rc != 0) WLOG(1, "call cfmgr_pull failed, errcode = 0x%0x", rc);
        int trc = cfmgr_term("vuvadi");
        if (trc != 0) WLOG(1, "call cfmgr_term failed, errcode = 0x%0x", trc);
    }
    if (rc != 0) {
        Answer a(r, out, room);
        a.add("ErrorCode=-1\nCmdError=%d\n", rc);
        return a.finish();
    }
    std::vector<std::string> files;
    // The lines begin with the WorkGuid as the tool sent it.
    std::string rel = guid;
    while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
    Visited seen;
    if (!list_files(rel, false, 0, &seen, &files))
        return answer_text(r, out, room, "ErrorCode=-1\n");
    return file_list_answer(r, out, room, "CmdError=0\n", files);
}

int selvane_download_file(request* r, char* args, int len, char* out, int room) {
    const char* name = getparameter(args, len, "FileName");
    if (!name) {
        WLOG(1, "not find servername parameter.");
        return -2;
    }
    std::string tmp = g_conf.rootdir + "tmp/";
    if (mkdir_path(tmp.c_str()) != 0) {
        WLOG(1, "create directory [%s] fail.", tmp.c_str());
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    std::string want = install_path() + "/" + name;
    std::string path = want.size() > kPathMax ? std::string() : resolve(want);
    std::string clm = resolve(install_path() + "/vuvadi/policy/clsmgr.pol");
    bool allowed = false;
    if (!path.empty()) {
        if (!clm.empty() && path == clm) {
            allowed = true;
        } else if (!is_clm_request(r)) {
            std::string etc = resolve(install_path() + "/" + kPolicyArea.rel);
            std::string work = resolve(install_path() + "/" + kWorkArea.rel);
            if (!work.empty() && below(path, work))
                allowed = true;
            else if (!etc.empty() && below(path, etc))
                allowed = etc_file_served(path, etc);
        }
        if (!allowed) WLOG(1, "access to path(%s) is not permitted.", path.c_str());
    }
    if (!allowed) return answer_text(r, out, room, "ErrorCode=-1\n");
    cs::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        WLOG(1, "fstat(%s) failed, errno=%d.", path.c_str(), errno);
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    Answer a(r, out, room);
    a.add("ErrorCode=0\nFile=\"%s\",%lld,\"bin\"\n", name, static_cast<long long>(st.st_size));
    char buf[1024];
    for (off_t done = 0; done < st.st_size;) {
        const size_t take = static_cast<size_t>(std::min<off_t>(sizeof buf, st.st_size - done));
        if (const cs::IoOutcome in = cs::read_exact(fd.get(), buf, take); !in.ok()) {
            WLOG(1, "fread() fail, errno=%d.", in.error);
            return answer_text(r, out, room, "ErrorCode=-1\n");
        }
        a.add_text(buf, take);
        done += static_cast<off_t>(take);
    }
    int rv = a.finish();
    return rv >= 0 ? rv : answer_text(r, out, room, "ErrorCode=-1\n");
}

int selvane_upload_file(request* r, char*, int, char* out, int room) {
    return answer_text(r, out, room, upload(r) == 0 ? "ErrorCode=0\n" : "ErrorCode=-1\n");
}
