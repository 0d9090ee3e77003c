// The start and end that moxmdinit and moxmdchng share, and the wording of their texts.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mdcmdcommon.h"
#include "mdinit.h"

namespace mdinit {
namespace {

// Library log modules: mirror-disk and hybrid-disk forms of each command.
int log_module(Command c, bool hybrid) {
    if (c == Command::init) return hybrid ? 16 : 9;
    return hybrid ? 18 : 11;
}

}  // namespace

// g_rscType is set even when the caller is refused, as the error text is chosen by it. The name is
// tested before the user, so a wrong name run by an ordinary user is reported as a wrong name.
bool caller_allowed(const char* argv0) {
    JupSetLang();
    g_rscType = CheckCmdType(argv0);
    int code = 0;
    if (g_rscType != MDCMD_TYPE_MD && g_rscType != MDCMD_TYPE_HD) {
        code = MDCMD_ERR_CMDNAME;
    } else if (!isRoot()) {
        code = MDCMD_ERR_ROOT;
    } else {
        return true;
    }
    PrintErrMessage(g_rscType, &code);
    return false;
}

std::string worded(std::string_view text) {
    if (g_rscType != MDCMD_TYPE_HD) return std::string(text);
    // The agent serves both kinds under one name.
    static const struct {
        // The first entry that matches wins, so the order counts: "Mirror Agent" maps to itself
        // and must stand before "Mirror", or the agent would be called "Hybrid Agent".
        std::string_view from, to;
    } words[] = {{"Mirror Agent", "Mirror Agent"},
                 {"mirror", "hybrid"},
                 {"Mirror", "Hybrid"},
                 {"moxmd", "moxhd"}};
    std::string out;
    // `at` moves past a whole matched word, so replaced text is not scanned again. "mirrordisk"
    // matches at 0 and gives "hybrid", `at` becomes 6, and "disk" is then copied character by
    // character.
    for (size_t at = 0; at < text.size();) {
        bool replaced = false;
        for (const auto& w : words) {
            if (text.substr(at, w.from.size()) != w.from) continue;
            out += w.to;
            at += w.from.size();
            replaced = true;
            break;
        }
        if (!replaced) out += text[at++];
    }
    return out;
}

// The format is reworded before the arguments are put in, so an alias such as "mirror1" is printed
// as it is even by a hybrid command. The word table holds no percent sign and must not get one, or
// the conversions would no longer fit the arguments.
void say(const char* format, ...) {
    const std::string text = worded(format);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, text.c_str(), ap);
    va_end(ap);
    std::fflush(stdout);
}

// The result holds pointers and not copies of the texts, so it may be used only until Session::end
// frees the list.
Mirror local_side(const DM_NMP_LIST& e) {
    // The list puts this server's side first.
    const PG_SHM_NMP_SERVER_INFO& s = e.nmp_sever_info[0];
    return {e.mdalias, e.fstype, s.cppath, s.dppath, s.devicename, e.bitmap_size};
}

// Each flag is set right after its step succeeds, and that is how end knows what to undo. If the
// pid file cannot be written, only `logging_` is true and end just stops the log. A new step needs
// its own flag and its counterpart in end.
int Session::begin(const char* alias) {
    int code = 0;
    if (!DmStart(log_module(command_, hybrid()), &code)) {
        PrintErrMessage(rsc_type_, &code);
        return kExitFailure;
    }
    logging_ = true;

    int pid = -1, holder = -1;
    // Looked at before this run writes its own pid. When another process holds it, `pid_written_`
    // stays false, so end does not delete the holder's pid file.
    if (JupIsProcessRun(&pid, &holder)) {
        switch (holder) {
            case MDADMN_MODULE_AGENT:
                say("Stop the Mirror Agent.\n");
                break;
            case MDADMN_MODULE_INIT:
                say("The moxmdinit command is currently running. \nExecute after it is "
                    "completed.\n");
                break;
            default:
                say("The moxmdchng command is currently running. \nExecute after it is "
                    "completed.\n");
        }
        return kExitFailure;
    }
    if (!DmWritePid(command_ == Command::init ? MDADMN_MODULE_INIT : MDADMN_MODULE_CHNG)) {
        say("Internal error (PID write failed). \nCheck if memory or OS resources are "
            "sufficient.\n");
        return kExitFailure;
    }
    pid_written_ = true;

    if (!JupStart(MDADMN_STACK_COMMANDS, &code)) {
        if (code == 0x240010) {
            say("Mirror disk resource was not found. \nSet the mirror disk resource properly.\n");
            // Only moxmdinit tells this case apart by its exit code, 100; moxmdchng ends with 255
            // as for other failures.
            return command_ == Command::init ? kExitNoMirror : kExitFailure;
        }
        if (code == MDADMN_ERR_DEVICE) {
            say("Cluster Partition or Data Partition does not exist.\n");
        } else {
            say("Internal error (initialization failed). \nFailed to read the configuration "
                "file, or failed to initialize the \nshared memory or semaphore. \nCheck if the "
                "file is configured properly and reboot the local server.\n");
        }
        return kExitFailure;
    }
    started_ = true;

    if (alias != nullptr && !JupJudgeCmdAndAlias(rsc_type_, alias, &code)) {
        PrintErrMessage(rsc_type_, &code);
        return kExitFailure;
    }
    // Mirror disks defined here, or hybrid disks defined here with this server's side first.
    if (!DmGetNmpList(hybrid() ? 4 : 1, &list_, &code)) {
        say("Failed to acquire the list of mirror disks. Reboot the local server.\n");
        return kExitFailure;
    }
    // An empty list ends the run with 0 and not as a failure. Since 0 can thus be a final exit
    // code, kGoOn has to be a different value, -1.
    if (list_->nmpcount <= 0) {
        say("Mirror disk resource was not found on local server. Cannot perform this action.\n");
        return 0;
    }
    return kGoOn;
}

// Works after a begin that stopped at any step: free accepts the null `list_`, and the flags skip
// what was not taken. They are cleared on the way, so a second call would release nothing twice.
int Session::end(int exitCode) {
    std::free(list_);
    list_ = nullptr;
    int code = 0;
    if (started_ && !JupTerminate(MDADMN_STACK_COMMANDS, &code)) {
        say("Internal error (termination failed). \nFailed to release the shared memory. \nCheck "
            "if any system error has occurred while running the program.\n");
        // A failed release overrides whatever the run returned, so even a 0 or 100 becomes 255.
        exitCode = kExitFailure;
    }
    started_ = false;
    // The pid file goes only after the shared segments are released, so it keeps the agent and the
    // other command out until then. The log is stopped last and so covers the steps before it.
    if (pid_written_) DmDeletePid();
    pid_written_ = false;
    if (logging_) DmStop(&code);
    logging_ = false;
    return exitCode;
}

}  // namespace mdinit
