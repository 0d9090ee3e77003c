// VxVM disk groups: activation imports temporarily, retrying with the clear and then the
// force option where the configuration allows, then recovers and starts the volumes;
// deactivation stops the volumes, flushes and deports, only the deport deciding. The
// "_all" steps of the command run one command per group and never fail as a whole.
#include <cstdio>
#include <cstring>
#include <string>

#include "func_reader.h"
#include "moxipc.h"
#include "moxlog_event.h"
#include "volmgr_func.h"
#include "volmgr_log.h"

namespace {

// Turns one disk group's configured parameters into vxdg, vxrecover and vxvol command lines and
// runs them. vxvm_getrscparam must have filled the VXVM_PARAM first; every step then rebuilds the
// one MOXFUNC_CMD inside it, so after a call that record shows the last command run, unless the
// caller saved a copy. start() and finish() frame each build, and run() or the import step maps
// the outcome to a VM_ code. vxvm_active and vxvm_deactive chain the steps for one group, while
// the "_all" functions run one step over a list.
#define LOG(level, ...) VM_LOG(_vxvm_loghandle, level, __VA_ARGS__)

void start(VXVM_PARAM* p, const char* tool) {
    moxfunc_cmd_reset(&p->cmd, MOXFUNC_EXEC_POPEN);
    moxfunc_cmd_arg(&p->cmd, tool);
}

// The shown line quotes the disk group as the administrator's form does.
void finish(VXVM_PARAM* p, const char* before, const char* after) {
    // As long as cmdline itself, so the copy below fits exactly. With path vxdg, subcommand flush
    // and group dg1 the line reads: exec vxdg flush "dg1" 2>&1. The quotes are only shown; the
    // argument in args has none.
    char line[MOXFUNC_CMDLINE_LEN];
    std::snprintf(line, sizeof line, "exec %s \"%s\"%s%s 2>&1", before, p->devname,
                  after[0] != '\0' ? " " : "", after);
    std::memcpy(p->cmd.cmdline, line, sizeof line);
}

// A time-out is VM_ERR whatever the step; fail is returned when the tool could not run or ended
// with a code other than 0.
int run(VXVM_PARAM* p, int timeout, int lock, int fail) {
    return moxfunc_run(_vxvm_loghandle, &p->cmd, timeout, lock, VM_ERR, fail);
}

void event(int id, const char* dg) {
    if (_vxvm_loghandle != nullptr)
        moxlog::event(_vxvm_loghandle, id, __FILE__, __LINE__, __func__, dg);
}

// Every group gets its command; the first failure is the result, so the command can tell
// the operator. A group that is imported already is no failure of an import.
template <class Step>
int each(VXVM_PARAM* list, int num, const char* name, Step step) {
    int result = 0;
    for (int i = 0; i < num; ++i) {
        const int r = step(&list[i]);
        // VM_ALREADY is forgiven for the import step only, told by comparing the function pointer.
        if (r == 0 || (r == VM_ALREADY && step == vxvm_vxdg_import)) continue;
        LOG(2, "%s NG(ret=0x%x, %s=%s), ignore", name, r, "dev", list[i].devname);
        // Three groups giving 0, VM_ERR_IMPORT and VM_ERR result in VM_ERR_IMPORT, with the third
        // command still run.
        if (result == 0) result = r;
    }
    return result;
}

}  // namespace

// Reads in blocks and stops at the first failing field, so after VM_ERR_PARAM the fields behind it
// hold nothing from the configuration and the record must not be used for a command.
int vxvm_getrscparam(const char* rsc, VXVM_PARAM* p) {
    const FuncReader rd{_vxvm_loghandle, rsc};
    if (!RD_TEXT(rd, "devname", p, devname)) return VM_ERR_PARAM;
    if (!moxfunc_name_ok(p->devname)) {
        LOG(1, "param NG(%s=%s)", "devname", p->devname);
        return VM_ERR_PARAM;
    }
    if (!RD_NUM(rd, "import/timeout", p, import_to) ||
        !RD_NUM(rd, "import/timeout2", p, import_to2) ||
        !RD_NUM(rd, "import/clear", p, import_clear) ||
        !RD_NUM(rd, "import/force", p, import_force) ||
        !RD_NUM(rd, "export/timeout", p, export_to) ||
        !RD_NUM(rd, "export/timeout2", p, export_to2) ||
        !RD_NUM(rd, "export/timeout3", p, export_to3))
        return VM_ERR_PARAM;
    LOG(8, "devname=%s", p->devname);
    LOG(8, "import: to1=%d, to2=%d", p->import_to, p->import_to2);
    LOG(8, " opt: clear=%d, force=%d", p->import_clear, p->import_force);
    LOG(8, "deport: to1=%d, to2=%d, to3=%d", p->export_to, p->export_to2, p->export_to3);
    if (!RD_TEXT(rd, "vxvm/vxdg/path", p, vxvm_vxdg_path) ||
        !RD_TEXT(rd, "vxvm/vxdg/import/subcmd", p, vxvm_vxdg_import_subcmd) ||
        !RD_TEXT(rd, "vxvm/vxdg/import/option/tmp", p, vxvm_vxdg_import_option_tmp) ||
        !RD_TEXT(rd, "vxvm/vxdg/import/option/clear", p, vxvm_vxdg_import_option_clear) ||
        !RD_TEXT(rd, "vxvm/vxdg/import/option/force", p, vxvm_vxdg_import_option_force) ||
        !RD_TEXT(rd, "vxvm/vxdg/deport/subcmd", p, vxvm_vxdg_deport_subcmd) ||
        !RD_TEXT(rd, "vxvm/vxdg/flush/subcmd", p, vxvm_vxdg_flush_subcmd) ||
        !RD_NUM(rd, "vxvm/vxdg/lock", p, vxvm_vxdg_lock) ||
        !RD_NUM(rd, "vxvm/vxdg/import/ret/imported", p, vxvm_vxdg_import_ret_imported))
        return VM_ERR_PARAM;
    LOG(8, "vxdg: cmdpath=%s, lock=%d, imported=%d", p->vxvm_vxdg_path, p->vxvm_vxdg_lock,
        p->vxvm_vxdg_import_ret_imported);
    LOG(8, " subcmd: import=%s, deport=%s, flush=%s", p->vxvm_vxdg_import_subcmd,
        p->vxvm_vxdg_deport_subcmd, p->vxvm_vxdg_flush_subcmd);
    LOG(8, " opt: tmp=%s, clear=%s, force=%s", p->vxvm_vxdg_import_option_tmp,
        p->vxvm_vxdg_import_option_clear, p->vxvm_vxdg_import_option_force);
    if (!RD_TEXT(rd, "vxvm/vxrecover/path", p, vxvm_vxrecover_path) ||
        !RD_TEXT(rd, "vxvm/vxrecover/option/dg", p, vxvm_vxrecover_option_dg) ||
        !RD_TEXT(rd, "vxvm/vxrecover/option/act", p, vxvm_vxrecover_option_act) ||
        !RD_NUM(rd, "vxvm/vxrecover/lock", p, vxvm_vxrecover_lock))
        return VM_ERR_PARAM;
    LOG(8, "vxrcvr: cmdpath=%s, lock=%d", p->vxvm_vxrecover_path, p->vxvm_vxrecover_lock);
    LOG(8, " opt: dg=%s, act=%s", p->vxvm_vxrecover_option_dg, p->vxvm_vxrecover_option_act);
    if (!RD_TEXT(rd, "vxvm/vxvol/path", p, vxvm_vxvol_path) ||
        !RD_TEXT(rd, "vxvm/vxvol/option/dg", p, vxvm_vxvol_option_dg) ||
        !RD_TEXT(rd, "vxvm/vxvol/option/act", p, vxvm_vxvol_option_act) ||
        !RD_NUM(rd, "vxvm/vxvol/lock", p, vxvm_vxvol_lock))
        return VM_ERR_PARAM;
    LOG(8, "vxvol: cmdpath=%s, lock=%d", p->vxvm_vxvol_path, p->vxvm_vxvol_lock);
    LOG(8, " opt: dg=%s, act=%s", p->vxvm_vxvol_option_dg, p->vxvm_vxvol_option_act);
    LOG(8, "exit(ret=%d)", 0);
    return VM_OK;
}

// The options stand before the subcommand and the group comes last: with "-t", "-C" and "import"
// configured and import_clear on, vxdg gets -t -C import dg1. The flags in the record decide, so
// this one step serves all tries of vxvm_active.
int vxvm_vxdg_import(VXVM_PARAM* p) {
    start(p, p->vxvm_vxdg_path);
    MOXFUNC_CMD* cmd = &p->cmd;
    moxfunc_cmd_words(cmd, p->vxvm_vxdg_import_option_tmp);
    if (p->import_clear != 0) moxfunc_cmd_words(cmd, p->vxvm_vxdg_import_option_clear);
    if (p->import_force != 0) moxfunc_cmd_words(cmd, p->vxvm_vxdg_import_option_force);
    moxfunc_cmd_words(cmd, p->vxvm_vxdg_import_subcmd);
    moxfunc_cmd_show(cmd, "", "");
    // Taken before the group name is added, since finish() adds the name itself, in quotes.
    const std::string before = cmd->cmdline;
    moxfunc_cmd_arg(cmd, p->devname);
    finish(p, before.c_str(), "");
    int exitval = 0;
    if (moxfunc_locked_thread(_vxvm_loghandle, cmd, p->import_to, p->vxvm_vxdg_lock, &exitval) != 0)
        return VM_ERR;
    // First exitval, then ret: a run that failed before giving a status leaves ret at 0 from the
    // reset, which would pass for a good import.
    if (exitval != 0) return VM_ERR_IMPORT;
    // Tested ahead of the check for 0, so the configured status has to differ from 0, or each good
    // import would count as VM_ALREADY.
    if (cmd->ret == p->vxvm_vxdg_import_ret_imported) return VM_ALREADY;
    if (cmd->ret != 0) {
        LOG(1, "cmd NG([%s], ret=%d, stdout=[\n%s\n])", cmd->cmdline, cmd->ret, cmd->stdout_);
        return VM_ERR_IMPORT;
    }
    return VM_OK;
}

int vxvm_vxrecover(VXVM_PARAM* p) {
    start(p, p->vxvm_vxrecover_path);
    moxfunc_cmd_words(&p->cmd, p->vxvm_vxrecover_option_dg);
    moxfunc_cmd_show(&p->cmd, "", "");
    const std::string before = p->cmd.cmdline;
    moxfunc_cmd_arg(&p->cmd, p->devname);
    moxfunc_cmd_words(&p->cmd, p->vxvm_vxrecover_option_act);
    finish(p, before.c_str(), p->vxvm_vxrecover_option_act);
    return run(p, p->import_to2, p->vxvm_vxrecover_lock, VM_ERR_IMPORT);
}

int vxvm_vxvol(VXVM_PARAM* p) {
    start(p, p->vxvm_vxvol_path);
    moxfunc_cmd_words(&p->cmd, p->vxvm_vxvol_option_dg);
    moxfunc_cmd_show(&p->cmd, "", "");
    const std::string before = p->cmd.cmdline;
    moxfunc_cmd_arg(&p->cmd, p->devname);
    moxfunc_cmd_words(&p->cmd, p->vxvm_vxvol_option_act);
    finish(p, before.c_str(), p->vxvm_vxvol_option_act);
    return run(p, p->export_to3, p->vxvm_vxvol_lock, VM_ERR_EXPORT);
}

namespace {

// Flush and deport differ only in subcommand and time-out, so they share the lock setting and the
// failure code.
int vxdg_sub(VXVM_PARAM* p, const char* subcmd, int timeout) {
    start(p, p->vxvm_vxdg_path);
    moxfunc_cmd_words(&p->cmd, subcmd);
    moxfunc_cmd_show(&p->cmd, "", "");
    const std::string before = p->cmd.cmdline;
    moxfunc_cmd_arg(&p->cmd, p->devname);
    finish(p, before.c_str(), "");
    return run(p, timeout, p->vxvm_vxdg_lock, VM_ERR_EXPORT);
}

}  // namespace

int vxvm_vxdg_flush(VXVM_PARAM* p) {
    return vxdg_sub(p, p->vxvm_vxdg_flush_subcmd, p->export_to2);
}

int vxvm_vxdg_deport(VXVM_PARAM* p) {
    return vxdg_sub(p, p->vxvm_vxdg_deport_subcmd, p->export_to);
}

// Imports with up to three tries. The flags in the record are cleared for the first and set again
// one by one as the tries escalate, because vxvm_vxdg_import reads them from there; the saved
// values go back before the only return.
int vxvm_active(VXVM_PARAM* p) {
    const int clear = p->import_clear;
    const int force = p->import_force;
    p->import_clear = 0;
    p->import_force = 0;
    int r = vxvm_vxdg_import(p);
    if (r != 0 && clear != 0) {
        LOG(2, "import with clear option.(dg=%s)", p->devname);
        p->import_clear = clear;
        r = vxvm_vxdg_import(p);
        if (r != 0) event(VXVM_EVENT_CLEAR, p->devname);
    }
    if (r != 0 && force != 0) {
        LOG(2, "import with force option.(dg=%s)", p->devname);
        // import_clear is still set from the try before, so with both allowed the last try carries
        // clear and force together; with force alone allowed it carries force only.
        p->import_force = force;
        r = vxvm_vxdg_import(p);
        if (r != 0) event(VXVM_EVENT_FORCE, p->devname);
    }
    int result = VM_OK;
    if (r == VM_ALREADY) {
        LOG(4, "actually imported.(dg=%s)", p->devname);
        result = VM_ALREADY;
    } else if (r != 0) {
        LOG(4, "vxdg import failure.(dg=%s)", p->devname);
        // A time-out of the import ends up here too, so the caller sees VM_ERR_IMPORT and not
        // VM_ERR.
        result = VM_ERR_IMPORT;
    } else {
        LOG(4, "vxdg import success.(dg=%s)", p->devname);
        if (vxvm_vxrecover(p) != 0) {
            LOG(1, "vxrecover failure.(dg=%s)", p->devname);
            // The resource message shows the recovery that failed, not the deport.
            const MOXFUNC_CMD failed = p->cmd;
            // A group that was imported but not recovered is given up again. The result of this
            // deport is not looked at, and it overwrites p->cmd, hence the copy.
            vxvm_vxdg_deport(p);
            p->cmd = failed;
            result = VM_ERR_IMPORT;
        } else {
            LOG(4, "vxrecover success.(dg=%s)", p->devname);
        }
    }
    p->import_clear = clear;
    p->import_force = force;
    return result;
}

// The volumes are stopped and the group flushed before the deport, while the group is still here
// to work on. VM_ERR tells of a deport that timed out, VM_ERR_EXPORT of one that failed.
int vxvm_deactive(VXVM_PARAM* p) {
    if (vxvm_vxvol(p) != 0)
        LOG(1, "vxvol failure, ignore.(dg=%s)", p->devname);
    else
        LOG(4, "vxvol success.(dg=%s)", p->devname);
    if (vxvm_vxdg_flush(p) != 0)
        LOG(1, "vxdg flush failure, ignore.(dg=%s)", p->devname);
    else
        LOG(4, "vxdg flush success.(dg=%s)", p->devname);
    if (int r = vxvm_vxdg_deport(p); r != 0) {
        LOG(1, "vxdg deport failure.(dg=%s)", p->devname);
        return r;
    }
    LOG(4, "vxdg deport success.(dg=%s)", p->devname);
    return VM_OK;
}

// Unlike vxvm_active this leaves import_clear and import_force as configured, so the options they
// allow are on the one and only try, and no recovery follows.
int vxvm_vxdg_import_all(VXVM_PARAM* list, int num) {
    return each(list, num, "vxvm_vxdg_import", vxvm_vxdg_import);
}
int vxvm_vxrecover_all(VXVM_PARAM* list, int num) {
    return each(list, num, "vxvm_vxrecover", vxvm_vxrecover);
}
int vxvm_vxvol_all(VXVM_PARAM* list, int num) {
    return each(list, num, "vxvm_vxvol", vxvm_vxvol);
}
int vxvm_vxdg_flush_all(VXVM_PARAM* list, int num) {
    return each(list, num, "vxvm_vxdg_flush", vxvm_vxdg_flush);
}
int vxvm_vxdg_deport_all(VXVM_PARAM* list, int num) {
    return each(list, num, "vxvm_vxdg_deport", vxvm_vxdg_deport);
}
