// Settings of a module (install path, key directory and file, modes) and its key
// file. Only the install path is mandatory; everything else falls back to defaults.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs_text.h"
#include "ipc_module.h"
#include "moxxml.h"
#include "moxxml_read.h"

namespace moxipc {

// Looks up a module's settings in the configuration and creates the key file they name.
// ConfigSession brackets the configuration library and has to be open around the lookups, since
// Config neither initialises nor terminates it. load_settings takes the install path while the
// policy "all" is loaded, drops that policy, then reads the rest under "ipc" and fills the record
// behind KeyFields. create_keyfile works from that filled record and writes its keypath field.
// Failures return a code from the module's ResultCodes, while a result from the on_all hook passes
// through unchanged.
int Config::text(const char* key, char* buf, size_t cap) {
    const moxxml::Read r = moxxml::read_text(key, {buf, cap});
    if (!r.ok()) IPC_LOG(log_, kError, "xmllib_get_value(%s) failed(ret:%d)", key, r.code);
    return r.code;
}

// Every key of the ipc policy has a default: one that is left out is traced, not logged as
// an error; a value that is there and cannot be read is an error.
void Config::log_default(const char* key, int code) {
    IPC_LOG(log_, code == MOX_XMLERR_NOTEXIST_PATH ? kDetail : kError,
            "xmllib_get_value(%s) failed(ret:%d)", key, code);
}

// The caller is not told that the default was used; only the log line shows it.
void Config::text_or(const char* key, char* buf, size_t cap, const char* dflt) {
    const moxxml::Read r = moxxml::read_text(key, {buf, cap});
    if (!r.ok()) {
        log_default(key, r.code);
        cs::copy_field(buf, cap, dflt);
    }
}

int32_t ocw_ipc_group(Config& conf, ModuleLog& log) {
    int32_t use = 0;
    // An unreadable switch counts as off and is not logged here.
    if (conf.number("/root/cluster/ocw/use", &use) != 0 || use == 0) return -1;
    char name[256] = {};
    const moxxml::Read r = moxxml::read_text("/root/cluster/ocw/group", {name, sizeof name});
    if (!r.ok() || name[0] == '\0') {
        IPC_LOG(log, kInfo, "no cluster/ocw/group: the clusterware's objects stay root's");
        return -1;
    }
    group gr{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    // getgrnam_r returns 0 with found left null when the name has no entry, so both tests are
    // needed. The strings of gr point into buf; only the numeric gid leaves this function.
    if (getgrnam_r(name, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        IPC_LOG(log, kError, "cluster/ocw/group %s is no group of this server", name);
        return -1;
    }
    return static_cast<int32_t>(found->gr_gid);
}

int Config::number(const char* key, int32_t* out) {
    return moxxml::read_int(key, *out).code;
}

// Returns dflt itself after a failed read, so the result does not depend on what the read left in
// value.
int32_t Config::number_or(const char* key, int32_t dflt) {
    int32_t value = dflt;
    int rc = number(key, &value);
    if (rc != MOX_XMLERR_SUCCESS) {
        log_default(key, rc);
        return dflt;
    }
    return value;
}

int Config::load_policy(const char* type) {
    return xmllib_load_policy(type);
}
int Config::unload_policy(const char* type) {
    return xmllib_unload_policy(type);
}
int Config::enum_value(const char* path, char* buf, int* size) {
    return xmllib_enum_value(path, buf, size);
}

ConfigSession::~ConfigSession() {
    close();
}

// inited_ is set before the configuration is loaded, so that close() on the failure path
// terminates the library but skips the unload. When xmllib_init fails, both flags stay false and
// close() has nothing to do.
int ConfigSession::open(const ResultCodes& rc) {
    if (xmllib_init("ipc") != MOX_XMLERR_SUCCESS) return rc.xml_init;
    inited_ = true;
    if (xmllib_load_config() != MOX_XMLERR_SUCCESS) {
        close();
        return rc.load_config;
    }
    loaded_ = true;
    return 0;
}

// Undoes open() in reverse order. Each flag is cleared before its call, so the destructor after an
// explicit close() does nothing more, and a failed unload neither stops xmllib_term nor is tried
// again.
void ConfigSession::close() {
    if (loaded_) {
        loaded_ = false;
        int rc = xmllib_unload_config();
        if (rc != MOX_XMLERR_SUCCESS) {
            IPC_LOG(log_, kError, "xmllib_unload_config() failed(ret:%d)", rc);
        }
    }
    if (inited_) {
        inited_ = false;
        int rc = xmllib_term();
        if (rc != MOX_XMLERR_SUCCESS) IPC_LOG(log_, kError, "xmllib_term() failed(ret:%d)", rc);
    }
}

namespace {

// Both semaphore modules name the policy "sem" in their lines.
std::string policy_word(const ModuleDesc& desc) {
    // Compares three letters, so "semevt" gives "sem" too. This word is for log lines; the lookups
    // use key(), which keeps the module's full word.
    return std::strncmp(desc.word, "sem", 3) == 0 ? std::string("sem") : std::string(desc.word);
}

// For the word "sem" and the tail "key/dir" this gives "/root/ipc/sem/key/dir".
std::string key(const ModuleDesc& desc, const char* tail) {
    return std::string("/root/ipc/") + desc.word + "/" + tail;
}

}  // namespace

int load_settings(const ModuleDesc& desc, ModuleLog& log, KeyFields kf,
                  const SettingsHooks& hooks) {
    Config conf(log);
    int rc = conf.load_policy("all");
    if (rc != MOX_XMLERR_SUCCESS) {
        IPC_LOG(log, kError, "xmllib_load_policy(all) failed(ret:%d)", rc);
        return desc.rc.policy_all;
    }
    // Each return between here and the unload below has to call this first, or the policy stays
    // loaded. A failed unload is logged and does not change the result.
    auto unload_all = [&] {
        int urc = conf.unload_policy("all");
        if (urc != MOX_XMLERR_SUCCESS) {
            IPC_LOG(log, kError, "xmllib_unload_policy(all) failed(ret:%d)", urc);
        }
    };
    if (conf.text("/root/all/path", kf.ipath, IPC_PATH_MAX) != MOX_XMLERR_SUCCESS) {
        unload_all();
        return desc.rc.install_path;
    }
    if (hooks.on_all) {
        rc = hooks.on_all(conf);
        if (rc != 0) {
            unload_all();
            return rc;
        }
    }
    unload_all();

    const std::string pword = policy_word(desc);
    rc = conf.load_policy("ipc");
    // A policy that fails to load does not end the reading: each lookup below falls back by
    // itself. The flag keeps the unload from running for a policy that was not loaded.
    const bool ipc_loaded = rc == MOX_XMLERR_SUCCESS;
    if (!ipc_loaded) {
        IPC_LOG(log, kError, "xmllib_load_policy(%s) failed(ret:%d)", pword.c_str(), rc);
    }
    conf.text_or(key(desc, "key/dir").c_str(), kf.keydir, IPC_PATH_MAX, "work/ipc");
    conf.text_or(key(desc, "key/file").c_str(), kf.keyfile, IPC_PATH_MAX, desc.default_keyfile);
    *kf.dirmode = static_cast<uint32_t>(conf.number_or(key(desc, "mode/dir").c_str(), 0755));
    *kf.filemode = static_cast<uint32_t>(conf.number_or(key(desc, "mode/file").c_str(), 0644));
    // The hook supplies just the default, so a readable mode/ipc still wins over it. It runs in
    // either case, and sem_loadinfo relies on that to set the group of the semaphore set.
    uint32_t dflt_ipc = hooks.default_ipcmode ? hooks.default_ipcmode(conf) : 0;
    if (dflt_ipc == 0) dflt_ipc = desc.default_ipcmode;
    *kf.ipcmode = static_cast<uint32_t>(
        conf.number_or(key(desc, "mode/ipc").c_str(), static_cast<int32_t>(dflt_ipc)));
    if (hooks.on_ipc) hooks.on_ipc(conf);
    if (ipc_loaded) {
        rc = conf.unload_policy("ipc");
        if (rc != MOX_XMLERR_SUCCESS) {
            IPC_LOG(log, kError, "xmllib_unload_policy(%s) failed(ret:%d)", pword.c_str(), rc);
        }
    }

    IPC_LOG(log, kDetail, "install path:%s", kf.ipath);
    IPC_LOG(log, kDetail, "key:dir=%s,file=%s", kf.keydir, kf.keyfile);
    IPC_LOG(log, kDetail, "mode:dir=0%o,file=0%o,ipc=0%o", *kf.dirmode, *kf.filemode, *kf.ipcmode);
    if (hooks.log_extra) hooks.log_extra();

    // The key path must fit its 1024-byte field, terminator included.
    size_t keypath_len =
        std::strlen(kf.ipath) + 1 + std::strlen(kf.keydir) + 1 + std::strlen(kf.keyfile);
    // The two added ones are the slashes. An install path of 6 characters with "work/ipc" and
    // "sem.key" gives 6 + 1 + 8 + 1 + 7 = 23. The longest path accepted is 1023 characters, which
    // leaves one byte for the terminator.
    if (keypath_len >= IPC_PATH_MAX) {
        IPC_LOG(log, kError, "key path too long(%zu)", keypath_len);
        return desc.rc.settings;
    }
    return 0;
}

// Builds keypath in two stages, first the directory and then the file, using the same buffer. A
// directory or file that already exists is accepted, so the call can be repeated.
int create_keyfile(const ModuleDesc& desc, ModuleLog& log, KeyFields kf) {
    int n = std::snprintf(kf.keypath, IPC_PATH_MAX, "%s/%s", kf.ipath, kf.keydir);
    // snprintf returns the length it wanted to write, so a value of 1024 or more means the path
    // was cut.
    if (n < 0 || n >= static_cast<int>(IPC_PATH_MAX)) {
        IPC_LOG(log, kError, "key path too long(%s)", kf.keydir);
        return desc.rc.keydir;
    }
    struct stat st {};
    if (stat(kf.keypath, &st) != 0) {
        // mkdir makes the last component only: with the directory "work/ipc", "work" must already
        // exist under the install path. The process umask also applies to dirmode.
        if (mkdir(kf.keypath, static_cast<mode_t>(*kf.dirmode)) != 0) {
            IPC_LOG(log, kError, "mkdir(%s) failed(errno:%d)", kf.keypath, errno);
            return desc.rc.keydir;
        }
        IPC_LOG(log, kDetail, "key dir(%s) is created", kf.keypath);
    } else {
        IPC_LOG(log, kDetail, "key dir(%s) is exist", kf.keypath);
    }

    // n is the offset of the terminator, so the file name is appended in place, with 1024 - n
    // bytes left for it.
    int m = std::snprintf(kf.keypath + n, IPC_PATH_MAX - static_cast<size_t>(n), "/%s", kf.keyfile);
    if (m < 0 || n + m >= static_cast<int>(IPC_PATH_MAX)) {
        IPC_LOG(log, kError, "key path too long(%s)", kf.keyfile);
        return desc.rc.keyfile_create;
    }
    // O_EXCL tells a new file from an existing one in a single step. An existing file is left as
    // it is, and filemode applies to a new one only. Keeping the file matters because ftok derives
    // the key from its inode: a replaced file could give another key.
    int fd = ::open(kf.keypath, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    static_cast<mode_t>(*kf.filemode));
    if (fd >= 0) {
        IPC_LOG(log, kDetail, "key file(%s) is created", kf.keypath);
        ::close(fd);
    } else if (errno == EEXIST) {
        IPC_LOG(log, kDetail, "key file(%s) is exist", kf.keypath);
    } else {
        IPC_LOG(log, kError, "open(%s) failed(errno:%d)", kf.keypath, errno);
        return desc.rc.keyfile_create;
    }
    return 0;
}

}  // namespace moxipc
