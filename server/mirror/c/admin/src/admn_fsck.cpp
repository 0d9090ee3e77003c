// The file-system check before a mount: the program by file-system type, run by the
// command runner under the configured time-out. A reiserfs check that asks for a repair
// option runs again with it only where the settings allow it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "admn_log.h"
#include "admn_mount.h"
#include "admn_runner.h"
#include "cs_run.h"
#include "mdadmn.h"

namespace mdadmn {

ActiveSettings::ActiveSettings(const char* alias, int unreadable, int* code) {
    uint32_t size = 0;
    int r = 0;
    if (!TarvosGetActiveTimeoutValue(alias, nullptr, &size, &r) && r != 0x31000D) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Get NMP active config information error(ret: %x)", r);
        *code = unreadable;
        return;
    }
    rec_ = static_cast<LPPG_ACTIVE_TIME>(std::calloc(1, size < sizeof *rec_ ? sizeof *rec_ : size));
    if (rec_ == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "malloc error, errno <%d>, msg<%s>", errno, strerror(errno));
        *code = 0x27000C;
        return;
    }
    if (!TarvosGetActiveTimeoutValue(alias, rec_, &size, &r)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Get NMP active config information error(ret: %x)", r);
        std::free(rec_);
        rec_ = nullptr;
        *code = unreadable;
        return;
    }
    *code = MDADMN_OK;
}

ActiveSettings::~ActiveSettings() {
    std::free(rec_);
}

std::vector<std::string> words_of(const char* text) {
    return cs::split_blanks(text != nullptr ? text : "");
}

}  // namespace mdadmn

using namespace mdadmn;

namespace {

void append(std::vector<std::string>& to, const std::vector<std::string>& words) {
    to.insert(to.end(), words.begin(), words.end());
}

// One run of a check. It is announced once it starts (event 39 for a repeated reiserfs
// check, which carries its option, else event 2); its output goes to the check's own log
// of the mirror type, so that a long repair is read apart from the library's trace; its
// end is event 3, or event 37 with an exit status above 1.
void run_check(PG_CMD_INFO& cmd, int type, const std::string& device, const std::string& option) {
    const int module = type == HD_TYPE ? MDFUNC_MODULE_HD_FSCK : MDFUNC_MODULE_MD_FSCK;
    const std::string program = cmd.argv.empty() ? "" : cmd.argv[0];
    bool own_log = false;
    cmd.on_start = [&] {
        if (option.empty()) {
            ADMN_EVENT(2, device.c_str());
        } else {
            ADMN_EVENT(39, program.c_str(), device.c_str(), option.c_str());
        }
        own_log = Juplog_initialize(module) == TRUE;
    };
    cmd.on_output = [&](std::string_view line) {
        LOGLIB_OBJ* to = own_log ? g_fsck_log : g_log;
        log_trace(to, MOXLOG_LEVEL_INFO, __FILE__, __LINE__, __func__, "cmd output: %.*s",
                  static_cast<int>(line.size()), line.data());
    };
    moxthread(&cmd);
    if (own_log) JupLogCloseByModule(module);
    if (cmd.cmdret > 1) {
        ADMN_EVENT(37, program.c_str(), device.c_str(), cmd.cmdret);
    } else if (cmd.cmdret >= 0) {
        ADMN_EVENT(3, device.c_str());
    }
}

}  // namespace

extern "C" {

BOOL JupStartFsck(PG_NMPINFO* lpPgNmpInfo, int* lpErrorno) {
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Enter");
    if (lpPgNmpInfo == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    int type = 0, code = 0;
    if (!TarvosGetShmNmpTypeFromAlias(lpPgNmpInfo->mdalias, &type, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpTypeFromAlias(%s).errno(0x%0x)",
                 lpPgNmpInfo->mdalias, code);
        set_code(lpErrorno, 0x23000E);
        return FALSE;
    }
    ActiveSettings s(lpPgNmpInfo->mdalias, 0x240103, &code);
    if (!s.ok()) {
        set_code(lpErrorno, code);
        return FALSE;
    }
    const PG_ACTIVE_TIME& a = *s.get();
    const std::string fstype = lpPgNmpInfo->fstype;
    const std::string device = lpPgNmpInfo->mdname;
    PG_CMD_INFO cmd;
    cmd.cmdid = CMD_KIND_FSCK;
    if (fstype == "reiserfs") {
        cmd.feed = "Yes\n";
        append(cmd.argv, words_of(a.rfsckPath));
        append(cmd.argv, words_of(a.fsckOption));
        cmd.timeout = a.fsckTimeout;
    } else if (fstype == "xfs") {
        append(cmd.argv, words_of(a.xfsRepairPath));
        append(cmd.argv, words_of(a.xfsRepairOption));
        cmd.timeout = a.xfsTimeout;
    } else {
        append(cmd.argv, words_of(a.fsckPath));
        cmd.argv.insert(cmd.argv.end(), {"-t", fstype});
        append(cmd.argv, words_of(a.fsckOption));
        cmd.timeout = a.fsckTimeout;
    }
    cmd.argv.push_back(device);
    const std::string program = cmd.argv.empty() ? "" : cmd.argv[0];
    ADMN_LOG(MOXLOG_LEVEL_INFO, "command line: %s", command_text(cmd).c_str());
    run_check(cmd, type, device, "");

    BOOL ok = FALSE;
    if (cmd.ret == MDADMN_OK) {
        ok = TRUE;
    } else if (cmd.ret == MDADMN_ERR_CMD_TIMEOUT) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "fsck(or xfs_repair) timeout. (%s)",
                 command_text(cmd).c_str());
        ADMN_EVENT(47, lpPgNmpInfo->mdalias);
        code = 0x240107;
    } else if (fstype == "reiserfs" && cmd.cmdret >= 0 && cmd.cmdret <= 2) {
        ok = TRUE;
    } else if (fstype == "reiserfs" && (cmd.cmdret == 4 || cmd.cmdret == 6)) {
        const bool rebuild = cmd.cmdret == 4;
        const std::string option = rebuild ? "--rebuild-tree" : "--fix-fixable";
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "ret=%d,need to do %s comannd with %s option", cmd.cmdret,
                 program.c_str(), option.c_str());
        PG_CMD_INFO again;
        again.cmdid = CMD_KIND_FSCK;
        again.feed = "Yes\n";
        again.timeout = a.fsckTimeout;
        again.argv = {a.rfsckPath != nullptr && a.rfsckPath[0] != '\0' ? a.rfsckPath
                                                                       : "reiserfsck"};
        append(again.argv, words_of(option.c_str()));
        again.argv.push_back(device);
        ADMN_LOG(MOXLOG_LEVEL_INFO, "cmdline(%s)", command_text(again).c_str());
        if ((rebuild ? a.rebuildopt : a.fixopt) == 1) {
            run_check(again, type, device, option);
            // Judged like the first run: a repair that fails leaves a broken file system.
            ok = again.ret == MDADMN_OK || (again.cmdret >= 0 && again.cmdret <= 2);
            code = again.ret == MDADMN_ERR_CMD_TIMEOUT ? 0x240107 : MDADMN_ERR_CMD_FAILED;
            if (again.ret == MDADMN_ERR_CMD_TIMEOUT) ADMN_EVENT(47, lpPgNmpInfo->mdalias);
        } else {
            ADMN_EVENT(38, again.argv[0].c_str(), device.c_str(), option.c_str());
            code = MDADMN_ERR_CMD_FAILED;
        }
    } else {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "fsck(or xfs_repair) error: %0x (%s)<%d>", cmd.ret,
                 command_text(cmd).c_str(), cmd.cmdret);
        code = cmd.ret;
    }
    set_code(lpErrorno, ok ? MDADMN_OK : code);
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Leave");
    return ok;
}

}  // extern "C"
