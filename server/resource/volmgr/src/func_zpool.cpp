// ZFS pools: activation refuses a pool imported here already, imports it, and forces the
// import after a plain failure only where allowed and only when the server that last held
// the pool does not answer ping at any of its configured addresses; a holder that is no
// server of the cluster, or has no address to ask, is never forced over. A failed
// activation that leaves the pool imported exports it by force. Pool commands take the
// volume-manager command lock when "zpool/lock" is on.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cs_text.h"
#include "func_reader.h"
#include "moxxml.h"
#include "volmgr_func.h"
#include "volmgr_log.h"

namespace {

// Drives the zpool and ping tools for one pool described by a ZPOOL_PARAM, which zpool_getrscparam
// must have filled. Each command is built anew in the record's one MOXFUNC_CMD, so a command that
// follows a failure overwrites what failed; zpool_active therefore keeps copies and puts them
// back. The listing tells whether the pool is here, the text of a failed import tells who held it
// last, and the ping tells whether that server still answers. zpool_active and zpool_deactive set
// the force flags for single tries and restore them before returning.
#define LOG(level, ...) VM_LOG(_zpool_log_handle, level, __VA_ARGS__)

constexpr struct {
    const char* text;
    int value;
} kHealth[] = {
    {"ONLINE", ZPOOL_ONLINE},   {"DEGRADED", ZPOOL_DEGRADED},   {"FAULTED", ZPOOL_FAULTED},
    {"OFFLINE", ZPOOL_OFFLINE}, {"UNAVAILABLE", ZPOOL_UNAVAIL}, {"REMOVED", ZPOOL_REMOVED},
};

// An address as a device entry gives it: nothing that ping could take for an option.
bool address_ok(const char* a) {
    if (a[0] == '\0') return false;
    for (const char* p = a; *p != '\0'; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p)) && *p != '.' && *p != ':') return false;
    return true;
}

int run(ZPOOL_PARAM* p, int timeout, int fail) {
    return moxfunc_run(_zpool_log_handle, &p->cmd, timeout, p->zpool_lock, VM_ERR, fail);
}

template <class Step>
int each(ZPOOL_PARAM* list, int num, const char* name, Step step) {
    int result = 0;
    for (int i = 0; i < num; ++i) {
        if (int r = step(&list[i]); r != 0) {
            LOG(2, "%s NG(ret=0x%x, %s=%s), ignore", name, r, "dev", list[i].devname);
            if (result == 0) result = r;
        }
    }
    return result;
}

}  // namespace

int zpool_getrscparam(const char* rsc, ZPOOL_PARAM* p) {
    const FuncReader rd{_zpool_log_handle, rsc};
    if (!RD_TEXT(rd, "devname", p, devname)) return VM_ERR_PARAM;
    if (!moxfunc_name_ok(p->devname)) {
        LOG(1, "param NG(%s=%s)", "devname", p->devname);
        return VM_ERR_PARAM;
    }
    if (!RD_NUM(rd, "import/timeout", p, import_to) ||
        !RD_NUM(rd, "import/force", p, import_force) ||
        !RD_TEXT(rd, "import/option", p, import_opt) ||
        !RD_NUM(rd, "export/timeout", p, export_to) ||
        !RD_NUM(rd, "export/force", p, export_force) ||
        !RD_TEXT(rd, "export/option", p, export_opt))
        return VM_ERR_PARAM;
    LOG(8, "devname=%s", p->devname);
    LOG(8, "import: to=%d, f=%d, opt=%s", p->import_to, p->import_force, p->import_opt);
    LOG(8, "export: to=%d, f=%d, opt=%s", p->export_to, p->export_force, p->export_opt);
    if (!RD_NUM(rd, "zpool/listto", p, zpool_listto) ||
        !RD_TEXT(rd, "zpool/cmdpath", p, zpool_cmdpath) ||
        !RD_TEXT(rd, "zpool/devpath", p, zpool_devpath) ||
        !RD_TEXT(rd, "zpool/pingcmd", p, zpool_pingcmd) ||
        !RD_NUM(rd, "zpool/pingchk", p, zpool_pingchk) ||
        !RD_NUM(rd, "zpool/pingcnt", p, zpool_pingcnt) ||
        !RD_NUM(rd, "zpool/pingto", p, zpool_pingto) || !RD_NUM(rd, "zpool/lock", p, zpool_lock))
        return VM_ERR_PARAM;
    LOG(8, "zpool: cmd=%s, lock=%d, listto=%d", p->zpool_cmdpath, p->zpool_lock, p->zpool_listto);
    LOG(8, "ping: cmd=%s, chk=%d, cnt=%d, to=%d", p->zpool_pingcmd, p->zpool_pingchk,
        p->zpool_pingcnt, p->zpool_pingto);
    LOG(8, "exit(ret=%d)", 0);
    return VM_OK;
}

// The tool ends its line with a newline, so "ONLINE\n" is trimmed and then has to match whole. A
// warning printed along with it makes the text match nothing and gives VM_ERR.
int zpool_health_of(const char* output) {
    std::string_view text(output);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    for (const auto& h : kHealth)
        if (text == h.text) return h.value;
    LOG(1, "%s NG(ret=0x%x, %s=%s)", "stat", -1, "stat", std::string(text).c_str());
    return VM_ERR;
}

// Three kinds of answer: VM_ERR when the listing timed out or could not be read, ZPOOL_NOTLISTED
// when the command failed, else the health. Callers compare with VM_ERR before they test bits, as
// its bits say nothing about the pool.
int zpool_list_health(ZPOOL_PARAM* p) {
    MOXFUNC_CMD* cmd = &p->cmd;
    moxfunc_cmd_reset(cmd, MOXFUNC_EXEC_POPEN);
    moxfunc_cmd_arg(cmd, p->zpool_cmdpath);
    moxfunc_cmd_words(cmd, "list -H -o health");
    moxfunc_cmd_arg(cmd, p->devname);
    moxfunc_cmd_show(cmd, "", " 2>&1");
    int exitval = 0;
    if (moxfunc_locked_thread(_zpool_log_handle, cmd, p->zpool_listto, p->zpool_lock, &exitval) !=
        0)
        return VM_ERR;
    if (exitval != 0 || cmd->ret != 0) return ZPOOL_NOTLISTED;
    return zpool_health_of(cmd->stdout_);
}

int zpool_import(ZPOOL_PARAM* p) {
    MOXFUNC_CMD* cmd = &p->cmd;
    moxfunc_cmd_reset(cmd, MOXFUNC_EXEC_POPEN);
    moxfunc_cmd_arg(cmd, p->zpool_cmdpath);
    moxfunc_cmd_arg(cmd, "import");
    if (p->zpool_devpath[0] != '\0') {
        moxfunc_cmd_arg(cmd, "-d");
        moxfunc_cmd_arg(cmd, p->zpool_devpath);
    }
    // Only the value 1 adds the option; zpool_active sets the flag to 0 for its plain try.
    if (p->import_force == 1) moxfunc_cmd_arg(cmd, "-f");
    if (p->import_opt[0] != '\0') {
        moxfunc_cmd_arg(cmd, "-o");
        moxfunc_cmd_arg(cmd, p->import_opt);
    }
    moxfunc_cmd_arg(cmd, p->devname);
    moxfunc_cmd_show(cmd, "", " 2>&1");
    return run(p, p->import_to, VM_ERR_IMPORT);
}

int zpool_export(ZPOOL_PARAM* p) {
    MOXFUNC_CMD* cmd = &p->cmd;
    moxfunc_cmd_reset(cmd, MOXFUNC_EXEC_POPEN);
    moxfunc_cmd_arg(cmd, p->zpool_cmdpath);
    moxfunc_cmd_arg(cmd, "export");
    if (p->export_force == 1) moxfunc_cmd_arg(cmd, "-f");
    moxfunc_cmd_arg(cmd, p->devname);
    moxfunc_cmd_show(cmd, "", " 2>&1");
    return run(p, p->export_to, VM_ERR_EXPORT);
}

// Takes the word in front of the hostid mark. "accessed by node1 (hostid: 5)" has the mark at 17
// and the blank before the name at 11, so the 5 characters from 12 are copied: node1. True with an
// empty host means that no holder was found in the text; false means that the name did not fit.
bool zpool_holder(const char* output, char* host, int size) {
    host[0] = '\0';
    const std::string_view text(output);
    const size_t mark = text.find(" (hostid: ");
    // A mark at 0 has no word before it, and mark - 1 would wrap round.
    if (mark == std::string_view::npos || mark == 0) return true;
    const size_t blank = text.rfind(' ', mark - 1);
    if (blank == std::string_view::npos) return true;
    if (cs::copy_field(host, static_cast<size_t>(size), text.substr(blank + 1, mark - blank - 1)))
        return true;
    host[0] = '\0';
    return false;
}

// Answers 1 if the holder replied, 2 if it stayed silent, 3 if it is no server of the cluster or
// has no usable address, and VM_ERR if that could not be found out. Of these only 2 lets
// zpool_active force the import.
int zpool_ping(ZPOOL_PARAM* p) {
    if (!moxfunc_host_ok(p->host)) {
        LOG(2, "param NG(%s=%s)", "host", p->host);
        return 3;
    }
    if (int r = xmllib_init("volmgr"); r != 0) {
        LOG(2, "%s NG(ret=0x%x)", "xmllib_init", r);
        return VM_ERR;
    }
    int result = VM_ERR;
    if (int r = xmllib_load_config(); r != 0) {
        LOG(2, "%s NG(ret=0x%x)", "xmllib_load_config", r);
        xmllib_term();
        return VM_ERR;
    }
    char path[1200];
    std::snprintf(path, sizeof path, "/root/server@%s/device", p->host);
    int size = 0;
    // The call without a buffer only asks for the size, so the "not enough size" code is the good
    // case here.
    const int er = xmllib_enum_value(path, nullptr, &size);
    std::vector<std::string> addresses;
    if (er != MOX_XMLERR_NOTENOUGH_SIZE || size <= 0) {
        LOG(2, "param NG(%s=%s)", "enum(srvdev)", "none");
        result = 3;
    } else {
        std::vector<char> names(static_cast<size_t>(size));
        if (int r = xmllib_enum_value(path, names.data(), &size); r != 0) {
            LOG(2, "param NG(%s=%s)", "enum(srvdev)", "none");
        } else {
            result = 0;
            // Entries have a fixed width and are copied by it, hence the extra byte in dev for the
            // terminator. A rest shorter than one entry is left out.
            for (size_t at = 0; at + MOXXML_ENUM_ENTRY_LEN <= names.size();
                 at += MOXXML_ENUM_ENTRY_LEN) {
                char dev[MOXXML_ENUM_ENTRY_LEN + 1] = "";
                std::memcpy(dev, names.data() + at, MOXXML_ENUM_ENTRY_LEN);
                if (std::atoi(dev) > 99) continue;
                char key[1500];
                std::snprintf(key, sizeof key, "/root/server@%s/device@%s/info", p->host, dev);
                char info[46] = "";
                int isize = sizeof info;
                const bool read = xmllib_get_value(key, MOXXML_VALUE_STRING, info, &isize) == 0;
                // An interconnect is written with its prefix length ("198.18.1.2/24").
                if (char* slash = std::strchr(info, '/')) *slash = '\0';
                if (!read || !address_ok(info)) {
                    LOG(2, "param NG(%s=%s)", key, "none");
                    continue;
                }
                addresses.emplace_back(info);
            }
        }
    }
    // The addresses are copies, so the configuration can go before the ping starts. result is
    // looked at only afterwards, so that a failed search releases the library as well.
    xmllib_unload_config();
    xmllib_term();
    if (result != 0) return result;
    // A holder without any address could never be told alive: it is not forced over.
    if (addresses.empty()) {
        LOG(2, "param NG(%s=%s)", "address", "none");
        return 3;
    }
    MOXFUNC_CMD* cmd = &p->cmd;
    moxfunc_cmd_reset(cmd, MOXFUNC_EXEC_POPEN);
    // Split into words, so the configured command may carry options of its own. All addresses go
    // to one run.
    moxfunc_cmd_words(cmd, p->zpool_pingcmd);
    moxfunc_cmd_arg(cmd, "-c");
    moxfunc_cmd_arg(cmd, std::to_string(p->zpool_pingcnt).c_str());
    for (const std::string& a : addresses) moxfunc_cmd_arg(cmd, a.c_str());
    moxfunc_cmd_show(cmd, "", "");
    int exitval = 0;
    // Runs without the command lock: a ping does not touch the pools, and holding the lock would
    // make other volume commands wait for up to zpool_pingto seconds.
    if (int r = moxfunc_thread(p->zpool_pingto, cmd, &exitval); r != 0) {
        LOG(1, "%s NG(ret=0x%x)", "moxfunc_thread", r);
        return VM_ERR;
    }
    // Status 0 is taken as a reply and 1 as silence; any other, such as 2 or 127, proves nothing
    // and must not read as silence.
    if (exitval == 0 && cmd->ret == 0) return 1;
    if (exitval == 0 && cmd->ret == 1) return 2;
    LOG(1, "cmd NG([%s], ret=%d)", cmd->cmdline, cmd->ret);
    return VM_ERR;
}

int zpool_active(ZPOOL_PARAM* p) {
    const int force = p->import_force;
    p->import_force = 0;
    int result = VM_OK;
    const int h = zpool_list_health(p);
    if (h == VM_ERR) LOG(2, "%s NG(ret=0x%x), ignore", "zpool_list_health", h);
    // VM_ERR is set apart first: an unknown state does not stop the import, a pool that is listed
    // does.
    if (h != VM_ERR && (h & ZPOOL_NOTLISTED) == 0) {
        LOG(1, "%s NG(ret=0x%x)", "zpool_list_health", h);
        result = VM_ALREADY;
    } else if (int r = zpool_import(p); r != 0) {
        LOG(1, "%s NG(ret=0x%x)", "zpool_import", r);
        result = r;
        if (force != 0) {
            char host[sizeof p->host] = "";
            // Cut, the ping would ask another host, and no answer would force the import away
            // from the one that holds the pool.
            const bool whole =
                p->zpool_pingchk == 0 || zpool_holder(p->cmd.stdout_, host, sizeof host);
            // Starts as "no answer": with zpool_pingchk 0, or when the failed import names no
            // holder, the import is forced without a ping.
            int ping = 2;
            if (host[0] != '\0') {
                std::memcpy(p->host, host, sizeof host);
                // The record shows the failed import, not the ping, when nothing is forced.
                const MOXFUNC_CMD failed = p->cmd;
                ping = zpool_ping(p);
                p->cmd = failed;
            }
            // Comes before the ping tests, because a name that did not fit leaves host empty and
            // ping at 2, which would force the import.
            if (!whole) {
                LOG(1, "%s NG(%s too long)", "zpool_holder", "host");
                result = VM_ERR_PING;
            } else if (ping == 1 || ping == 3) {
                LOG(1, "%s NG(ret=0x%x, %s=%s)", "zpool_ping", ping, "host", p->host);
                result = ping == 1 ? VM_OTHERHOST : VM_NOTCLUSTER;
            } else if (ping != 2) {
                LOG(1, "%s NG(ret=0x%x)", "zpool_ping", ping);
                result = VM_ERR_PING;
            } else {
                p->import_force = force;
                result = zpool_import(p);
                if (result != 0) LOG(1, "%s NG(ret=0x%x)", "zpool_import(-f)", result);
            }
        }
    }
    p->import_force = force;
    // VM_ALREADY is left out, or a pool that was imported before this call would be exported by
    // force.
    if (result != VM_OK && result != VM_ALREADY) {
        const MOXFUNC_CMD failed = p->cmd;
        const int after = zpool_list_health(p);
        // If the state can't be read the pool might be imported, for instance after an import that
        // timed out, so it is exported then as well.
        if (after == VM_ERR || (after != ZPOOL_NOTLISTED && (after & ZPOOL_IMPORTED) != 0)) {
            LOG(1, "%s NG(ret=0x%x), ignore", "zpool_list_health", after);
            const int old = p->export_force;
            p->export_force = 1;
            if (int r = zpool_export(p); r != 0)
                LOG(1, "%s NG(ret=0x%x), ignore", "zpool_export(-f)", r);
            p->export_force = old;
        }
        p->cmd = failed;
    }
    return result;
}

int zpool_deactive(ZPOOL_PARAM* p) {
    const int force = p->export_force;
    p->export_force = 0;
    int result = VM_OK;
    const int h = zpool_list_health(p);
    if (h == VM_ERR) LOG(2, "%s NG(ret=0x%x), ignore", "zpool_list_health", h);
    // Only a state that is known and not imported ends here without an export; with VM_ERR the
    // export is tried and its own result counts.
    if (h != VM_ERR && (h & ZPOOL_IMPORTED) == 0) {
        LOG(1, "%s NG(ret=0x%x)", "zpool_list_health", h);
        result = VM_NOTIMPORTED;
    } else if ((result = zpool_export(p)) != 0) {
        LOG(1, "%s NG(ret=0x%x)", "zpool_export", result);
        if (force != 0) {
            p->export_force = force;
            result = zpool_export(p);
            if (result != 0) LOG(1, "%s NG(ret=0x%x)", "zpool_export(-f)", result);
        }
    }
    p->export_force = force;
    return result;
}

// One import per pool with import_force as configured: no listing, no ping and no second try as in
// zpool_active.
int zpool_import_all(ZPOOL_PARAM* list, int num) {
    return each(list, num, "zpool_import", zpool_import);
}

// Here too the configured flag holds from the start: export_force 1 puts -f on the only try, where
// zpool_deactive tries without it first.
int zpool_export_all(ZPOOL_PARAM* list, int num) {
    return each(list, num, "zpool_export", zpool_export);
}
