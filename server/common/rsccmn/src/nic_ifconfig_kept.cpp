// The ifconfig probe's verdict kept between runs. Whether the command prints its old
// format is a property of the program found along PATH and of the language it answers
// in, not of the moment: running and reading it costs an activation 2-3 ms, so the
// verdict is kept in a file below the install path with the program's identity (path,
// device, inode, size, change and modification times) and its language, and taken again
// only while all of them still match. A replaced or edited program, another PATH or
// another language runs the probe afresh. The file is the agent's own, written whole
// under a temporary name and renamed, and read only when it is a plain file of exactly
// one record that only its owner may write. An agent that died between the write and the
// rename leaves its temporary file behind; the next one to keep a verdict removes it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "cs_io.h"
#include "cs_text.h"
#include "nicCommon.h"

namespace {

constexpr char kMagic[8] = "ifcfgv1";
constexpr char kFile[] = "/ifconfig.verdict";

// LC_ALL, LC_MESSAGES and LANG as the program inherits them, in that order.
void language_of(char (&out)[256]) {
    std::string lang;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        lang += v != nullptr ? v : "";
        lang += '\n';
    }
    cs::copy_field(out, lang);
}

// The temporary files of agents no longer alive: "ifconfig.verdict.<pid>" and nothing else,
// so a file of the administrator's that only looks alike keeps its name.
void remove_stale_temporaries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return;
    const std::string_view prefix = std::string_view(kFile).substr(1);
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() <= prefix.size() + 1 || !name.starts_with(prefix) ||
            name[prefix.size()] != '.')
            continue;
        const std::string_view digits = name.substr(prefix.size() + 1);
        if (digits[0] < '1' || digits[0] > '9') continue;
        const std::optional<pid_t> pid = cs::parse_int<pid_t>(digits);
        if (!pid || *pid == getpid()) continue;
        // EPERM: alive under another owner, whose rename is still to come.
        if (kill(*pid, 0) == 0 || errno != ESRCH) continue;
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

}  // namespace

bool nic_ifconfig_identity(const std::string& path, NicIfconfigVerdict* rec) {
    std::memset(rec, 0, sizeof *rec);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A path too long for the record is never kept, rather than kept cut.
    if (!cs::copy_field(rec->path, path)) return false;
    std::memcpy(rec->magic, kMagic, sizeof kMagic);
    rec->dev = st.st_dev;
    rec->ino = st.st_ino;
    rec->size = static_cast<uint64_t>(st.st_size);
    rec->mtime_s = st.st_mtim.tv_sec;
    rec->mtime_ns = st.st_mtim.tv_nsec;
    rec->ctime_s = st.st_ctim.tv_sec;
    rec->ctime_ns = st.st_ctim.tv_nsec;
    language_of(rec->lang);
    return true;
}

int nic_ifconfig_kept_match(std::span<const uint8_t> bytes, const NicIfconfigVerdict& now) {
    NicIfconfigVerdict kept;
    if (bytes.size() != sizeof kept) return -1;
    std::memcpy(&kept, bytes.data(), sizeof kept);
    if (kept.verdict != 0 && kept.verdict != 22) return -1;
    // Everything but the verdict names the program and its language.
    const int verdict = kept.verdict;
    kept.verdict = now.verdict;
    kept.reserved = now.reserved;
    if (std::memcmp(&kept, &now, sizeof kept) != 0) return -1;
    return verdict;
}

int nic_ifconfig_kept(const char* dir, const NicIfconfigVerdict& now) {
    if (dir == nullptr || dir[0] == '\0') return -1;
    const std::string file = std::string(dir) + kFile;
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    NicIfconfigVerdict buf;
    uint8_t bytes[sizeof buf + 1];
    struct stat st {};
    int verdict = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        // One byte more than a record: a longer file is not one.
        const cs::IoOutcome r = cs::pread_exact(fd, bytes, sizeof bytes, 0);
        if (r.result == cs::IoResult::Closed)
            verdict = nic_ifconfig_kept_match({bytes, r.done}, now);
    }
    close(fd);
    return verdict;
}

void nic_ifconfig_keep(const char* dir, const NicIfconfigVerdict& rec) {
    if (dir == nullptr || dir[0] == '\0') return;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return;
    const std::string file = std::string(dir) + kFile;
    const std::string tmp = file + "." + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool ok = cs::pwrite_all(fd, &rec, sizeof rec, 0).ok();
    close(fd);
    // Two agents probing at once each rename a whole record over the other's.
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) unlink(tmp.c_str());
    remove_stale_temporaries(dir);
}
