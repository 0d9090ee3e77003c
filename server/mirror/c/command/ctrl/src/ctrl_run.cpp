// moxmdctrl's operations: each form runs the common checks (library, agent, connector,
// alias, driver), then one operation of the administration library, and prints one result
// line. Failures are printed once at the end from g_Errno, except where a form prints its own
// failure lines (the sync switch, compression, a wait's outcome).
#include "ctrl_run.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "ic_api.h"
#include "mdadmn.h"
#include "mdcmdcommon.h"
#include "mdfunc_ioctl.h"
#include "mdfunc_shm.h"

#include "cs_text.h"
namespace mdctrl {
namespace {

constexpr int kModuleMd = 10;
constexpr int kModuleHd = 17;
constexpr int kExitOk = 0;
constexpr int kExitFail = 255;
// The starting value of State::err; run prints no message while err still holds it.
constexpr int kOk = 0x200000;
constexpr int kNotInOrder = 0x280015;
constexpr int kNotDefined = 0x270054;
constexpr int kAliasUnknown = 0x230004;
constexpr int kNoIndex = 0x27000B;
constexpr int kNoConfig = 0x27000D;
constexpr int kNoStatus = 0x270005;
constexpr int kUserCancelled = 0x270050;
constexpr int kForceRefused = 0x270051;
constexpr int kNoList = 0x240126;
constexpr int kNoMirror = 0x240127;
constexpr int kNoneInOrder = 0x28001C;
constexpr int kNoConnector = 0x280003;
constexpr int kServerNames = 0x230013;
// This code and kReadFailure are compared with what the library returns, to translate it into a
// clearer error; neither is used as a failure of this program's own.
constexpr int kPathUnknown = 0x36000C;
constexpr int kReadFailure = 0x290000;
constexpr int kSvgIndex = 0x27007C;
// The largest accepted time-out, itself included.
constexpr int kTimeoutMax = 999999;

// Passed by reference through all steps of one command, so that a step can record why it failed
// and leave the printing to run. It holds a reference to the Invocation, which must outlive it.
struct State {
    const Invocation& inv;
    int type;
    int err = kOk;
    bool own_lines = false;  // the failure was printed already

    const char* alias() const { return inv.cmd.alias.c_str(); }
    // Returns false so that a step can record its code and fail in one statement, "return
    // st.fail(code)". A later call replaces the earlier code.
    bool fail(int code) {
        err = code;
        return false;
    }
    void print(int code) const { PrintErrMessage(type, &code); }
    void print_with_alias(int code, const char* alias) const {
        PrintErrMessage(type, &code, alias);
    }
};

// The library and the connector for the length of one command.
class Session {
  public:
    explicit Session(bool hybrid) {
        int code = 0;
        DmStart(hybrid ? kModuleHd : kModuleMd, &code);
        setcore();
    }
    // Undoes the setup in reverse: the connector goes first, and only if open got as far as
    // starting it, then the library.
    ~Session() {
        if (connector_) ic_api_term();
        int code = 0;
        DmStop(&code);
    }
    // A copy would stop the library, and perhaps the connector, a second time.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The agent must be running before the connector is tried. connector_ is set only after
    // ic_api_init has succeeded, so a failed start is not terminated later.
    bool open(State& st) {
        int pid = -1, module = -1;
        if (!DmIsProcessRun(&pid, &module) || module != MDADMN_MODULE_AGENT)
            return st.fail(MDCMD_ERR_AGENT);
        if (ic_api_init() != 0) return st.fail(kNoConnector);
        connector_ = true;
        return true;
    }

  private:
    bool connector_ = false;
};

// Reduces the library's codes to two: an unknown alias, or any other failure to get the index.
bool index_of(State& st, const char* alias, int* index) {
    int code = 0;
    if (TarvosGetNmpindexFromNmpalias(alias, index, &code)) return true;
    return st.fail(code == MDFUNC_ERR_ALIAS_UNKNOWN ? kAliasUnknown : kNoIndex);
}

// Runs from the name itself to the state of the mirror: spelling, fit with the command's type,
// definition on this server, then being in order. The first failure decides the message.
bool alias_checks(State& st) {
    const char* alias = st.alias();
    int code = 0;
    if (st.inv.cmd.check_alias && CheckResourceName(alias) != 1) return st.fail(MDCMD_ERR_ALIAS);
    if (!JupJudgeCmdAndAlias(st.type, alias, &code)) return st.fail(code);
    int defined = 0;
    // A read failure at this point is reported as an invalid parameter; other codes pass through
    // unchanged.
    if (!JupNmpLocalDefined(alias, &defined, &code))
        return st.fail(code == kReadFailure ? MDCMD_ERR_PARAM : code);
    if (defined != 1) return st.fail(kNotDefined);
    int ok = 0;
    // An unreadable status and a status other than 1 end alike. run prints this code together with
    // the alias.
    if (!TarvosGetShmTraceNmpOkStatusByAlias(alias, &ok, &code) || ok != 1)
        return st.fail(kNotInOrder);
    return true;
}

// The command line is logged only after the driver check has passed, so a command stopped here or
// earlier leaves no entry from this call.
bool driver_and_log(State& st) {
    int code = 0;
    if (!ChkDrv(&code)) return st.fail(code);
    JupArgLogWirte(st.inv.argv, st.inv.argc - 1);
    return true;
}

// ---- hybrid-disk preconditions (every one passes for a mirror disk)

bool must_be_current(State& st) {
    // Asks whether this server is the current one and changes nothing, in contrast to
    // become_current. The names are required by the call but not used.
    if (!st.inv.hybrid) return true;
    PG_SERVERS_NAMES names{};
    int code = 0;
    if (!DmNormalConfirmCurrent(1, st.alias(), &names, &code)) return st.fail(code);
    return true;
}

// Codes specific enough to show the administrator as they are; the callers replace other codes
// with a general one.
bool kept_current_server_error(int code) {
    return code == 0x40000C || code == 0x40000D || code == 0x40000E || code == 0x400010 ||
           code == MDADMN_HD_START_FAILED || code == MDADMN_ERR_HD_CONFIRM;
}

// Makes this server the current one rather than just checking it. Nothing here reverts that if a
// later step fails, so a refused force_single still leaves the change in place.
bool become_current(State& st) {
    if (!st.inv.hybrid) return true;
    int code = 0;
    if (DmSetLocalToCurSrv(st.alias(), &code)) return true;
    return st.fail(kept_current_server_error(code) ? code : MDADMN_ERR_HD_CONFIRM);
}

// Takes an index instead of an alias, and reports failure as "not current" whatever code the
// library gave.
bool is_current_at(State& st, int index) {
    if (!st.inv.hybrid) return true;
    int code = 0;
    if (HdIsMySrvCurSrv(index, &code)) return true;
    return st.fail(MDADMN_HD_NOT_CURRENT);
}

// ---- the forms with an alias

bool activate(State& st) {
    const Command& c = st.inv.cmd;
    int code = 0;
    char server[256] = {};
    // Deactivation names the server recorded first in the mirror's shared-memory entry, while
    // activation uses this host's name. The same name goes to the library and into the result
    // line.
    if (c.active_option == MDADMN_ACT_DEACTIVE) {
        if (!must_be_current(st)) return false;
        PG_SHM_NMP_INFO shm{};
        if (!TarvosGetShmNmpInfoFromAlias(st.alias(), &shm, &code)) return st.fail(code);
        cs::copy_field(server, shm.pg_server_config[0].pg_nmp_server_info.servername);
    } else if (!JupGetHostName(server, &code)) {
        return st.fail(code);
    }
    if (!DmActiveMirror(c.active_option, server, st.alias(), &code)) return st.fail(code);
    const char* what = "active successfully";
    if (c.active_option == MDADMN_ACT_DEACTIVE) what = "deactive successfully";
    // The three forced options share one text; a plain or "-nomount" activation keeps the first
    // one.
    if (c.active_option == MDADMN_ACT_FORCE || c.active_option == MDADMN_ACT_FORCE_RO ||
        c.active_option == MDADMN_ACT_FORCE_NOMOUNT)
        what = "force active successfully";
    std::printf("<%s@%s>: %s\n", st.alias(), server, what);
    return true;
}

// The forms that are one library call on the alias after their precondition.
struct OneCall {
    // precondition records its own failure in State; call hands its code back to one_call, which
    // records it.
    Op op;
    bool (*precondition)(State&);
    BOOL (*call)(const char* alias, int* code);
    bool bracketed;  // the alias shown as "<alias>"
    const char* text;
};

// with_alias searches this table before its switch, so an operation listed here needs no case
// there. For a hybrid disk, recovery makes this server current, whereas isolate and cancel demand
// that it already is. The lambda captures nothing, so it converts to the plain function pointer
// and fixes the extra argument of DmBuildMirror.
constexpr OneCall kOneCalls[] = {
    {Op::isolate, must_be_current, DmIsolateMirror, false, "Isolated completed successfully"},
    {Op::recovery, become_current,
     [](const char* alias, int* code) { return DmBuildMirror(alias, 1, code); }, true,
     "recovery started"},
    {Op::cancel, must_be_current, DmCancleBuildMirror, true, "recovery cancelled"},
};

// The precondition comes first because it may refuse, or change the current server, before the
// library acts on the mirror.
bool one_call(State& st, const OneCall& form) {
    int code = 0;
    if (!form.precondition(st)) return false;
    if (!form.call(st.alias(), &code)) return st.fail(code);
    if (form.bracketed)
        std::printf("<%s>: %s\n", st.alias(), form.text);
    else
        std::printf("%s: %s\n", st.alias(), form.text);
    return true;
}

// The local data may be declared the latest only when the peer cannot hold newer ones.
bool single_force_allowed(const MIRROR_STATUS& s) {
    // The two colours share one integer, local in the lowest byte and remote in the next: 0x0302
    // splits into local 0x02 and remote 0x03.
    const int local = s.color & 0xff, remote = (s.color >> 8) & 0xff;
    // An orange local side is accepted without looking at the peer or at the other flags.
    if (local == MDADMN_ORANGE) return true;
    // Otherwise the local side must be initialised, red and not force-activated, and the remote
    // one not green. A gray remote passes at once; for other colours the peer's copy must be
    // neither active nor activating.
    return s.localcp.isInit == 1 && s.localcp.isActive != MDADMN_FORCE_ACTIVE &&
           local == MDADMN_RED && remote != MDADMN_GREEN &&
           (remote == MDADMN_GRAY ||
            (s.remotecp.isActive != MDADMN_ACTIVE && s.remotecp.isActive != MDADMN_ACTIVATING));
}

bool confirmed(bool hybrid) {
    std::printf(
        "The data of %s in the local server may not be the latest.\nDo you still want "
        "to continue? (Y/N)",
        hybrid ? "hybrid disk" : "mirror disk");
    // The prompt does not end in a newline, so without the flush it could stay in the buffer while
    // the program waits for the answer.
    std::fflush(stdout);
    // Kept as int so that end of input stays distinct from a character; it then counts as a
    // refusal. Just the first character is looked at, so "yes" is accepted too.
    const int answer = std::getchar();
    return answer == 'Y' || answer == 'y';
}

// Gathers the mirror's index, configuration and status, then tests whether the action is allowed
// before asking anything, so the administrator is not asked about a recovery that would be
// refused.
bool force_single(State& st) {
    if (!become_current(st)) return false;
    int index = -1, code = 0;
    if (!index_of(st, st.alias(), &index)) return false;
    PG_NMPINFO info{};
    if (!JupGetNmpInfo(index, &info, &code)) return st.fail(kNoConfig);
    MIRROR_STATUS status{};
    // This call reports success as 0, the reverse of the BOOL calls around it.
    if (JupCommGetMirrorStatus(index, &info, &status) != 0) return st.fail(kNoStatus);
    if (!single_force_allowed(status)) return st.fail(kForceRefused);
    // The question appears only when the local copy is dirty or isolated. The short circuit keeps
    // a clean copy from prompting, which also lets such a command run unattended.
    if ((status.localcp.isDirty == 1 || status.localcp.isIsolate == 1) && !confirmed(st.inv.hybrid))
        return st.fail(kUserCancelled);
    if (!DmSingleForceBuildMirror(st.alias(), 0, 1, &code)) return st.fail(code);
    std::printf("%s: %s\n", st.alias(), "Forced recovery has completed successfully.");
    return true;
}

// A forced copy overwrites its destination with the source's data whatever the colours say,
// so on RED/RED the last update times (both sides keep one since their last complete mirror:
// the latest write made without the peer) are the only record of which side went on alone.
// A source older than its destination would erase writes the destination acknowledged; the
// administrator takes that only by saying so. Without a readable status the library's own
// checks decide, as they do for a source that is neither side.
bool source_not_older(State& st, bool source_local) {
    const Command& c = st.inv.cmd;
    if (c.discard_newer) return true;
    int index = -1, code = 0;
    PG_NMPINFO info{};
    MIRROR_STATUS status{};
    // The three calls depend on one another in this order: the index finds the configuration, and
    // both are needed for the status.
    if (!TarvosGetNmpindexFromNmpalias(st.alias(), &index, &code) ||
        !JupGetNmpInfo(index, &info, &code) || JupCommGetMirrorStatus(index, &info, &status) != 0)
        return true;
    // The status is stored as local and remote, the question is about source and destination. With
    // a local source, local time 100 and remote time 200 mean the destination is newer, and the
    // copy is refused; with a remote source the same times pass.
    const PG_NMP_TIME_INFO& src = source_local ? status.localtime : status.remotetime;
    const PG_NMP_TIME_INFO& dst = source_local ? status.remotetime : status.localtime;
    // Equal times pass. The casts compare the times as unsigned 32-bit numbers, so 0x80000000
    // counts as later than 0x7fffffff rather than as negative.
    if (static_cast<uint32_t>(dst.lastupdateTime) <= static_cast<uint32_t>(src.lastupdateTime))
        return true;
    char host[256] = {};
    if (!JupGetHostName(host, &code)) return st.fail(code);
    // The newer side is the destination: the peer when the source is local, otherwise this host.
    // strnlen bounds the read in case the name fills its field without a terminator.
    const std::string newer =
        source_local ? std::string(status.remoteserver,
                                   strnlen(status.remoteserver, sizeof status.remoteserver))
                     : std::string(host);
    std::fprintf(stderr,
                 "Error: The data of %s on server %s are newer than those of the recovery source "
                 "%s. \nA forced recovery from %s discards them. \nTo discard them, add %.*s "
                 "before the server name.\n",
                 st.alias(), newer.c_str(), c.server.c_str(), c.server.c_str(),
                 static_cast<int>(kDiscardNewer.size()), kDiscardNewer.data());
    // The text above already explains the refusal, so run must not add the one for kForceRefused.
    st.own_lines = true;
    return st.fail(kForceRefused);
}

// Works out which side of the mirror the named server stands for, lets source_not_older compare
// the two sides, and only then starts the copy. A hybrid disk finds the side by server group, a
// mirror disk by the two names in shared memory.
bool force_from(State& st) {
    const Command& c = st.inv.cmd;
    const char* server = c.server.c_str();
    int code = 0;
    if (CheckServerName(server) != 1) return st.fail(MDCMD_ERR_SERVER);
    bool ask_source = false;   // the source is another server of group 0
    bool source_local = true;  // the source holds this server's side of the mirror
    bool one_side = true;      // the source is a server of the mirror
    if (st.inv.hybrid) {
        int index = -1, group = -1;
        if (!index_of(st, st.alias(), &index)) return false;
        // group receives the server group of the source; an unknown server gets its own message,
        // other failures share kSvgIndex.
        if (!TarvosGetShmSvGIndexOFSrv(index, server, &group, &code))
            return st.fail(code == MDFUNC_ERR_SERVER_UNKNOWN ? MDADMN_ERR_SERVER_UNKNOWN
                                                             : kSvgIndex);
        char host[256] = {};
        if (!JupGetHostName(host, &code)) return st.fail(code);
        PG_SERVERS_NAMES pair{};
        // A source in group 1 is paired with this host: host sv1 and source sv3 give {sv1, sv3}.
        // Otherwise the source alone fills the first entry and the second stays empty.
        cs::copy_field(pair.svname[0], group == 1 ? host : server);
        if (group == 1) cs::copy_field(pair.svname[1], server);
        if (!HdConfirmBothCurSrv(st.alias(), &pair, &code)) {
            // The fallback is MDADMN_HD_START_FAILED here, not MDADMN_ERR_HD_CONFIRM as in
            // become_current.
            const bool kept = kept_current_server_error(code) && code != MDADMN_HD_START_FAILED;
            return st.fail(kept ? code : MDADMN_HD_START_FAILED);
        }
        // A source in group 0 that is not this host needs the other library call below. It still
        // counts as the local side when the update times are compared.
        ask_source = group == 0 && c.server != host;
        source_local = group == 0;
    } else {
        PG_SERVERS_NAMES names{};
        int index = -1;
        if (!index_of(st, st.alias(), &index)) return false;
        if (TarvosGetShmServerName(index, &names, &code)) {
            // The comparison stops at the field's size, so a name that fills the field needs no
            // terminator. Entry 0 is the local side, entry 1 the remote one.
            source_local = std::strncmp(server, names.svname[0], sizeof names.svname[0]) == 0;
            one_side =
                source_local || std::strncmp(server, names.svname[1], sizeof names.svname[1]) == 0;
        }
    }
    // A name of neither side is the library's to refuse, with its own code.
    if (one_side && !source_not_older(st, source_local)) return false;
    const BOOL started = ask_source
                             ? DmForceBuildMirrorLocalOther(server, st.alias(), c.force_mode, &code)
                             : DmForceBuildMirror(server, st.alias(), c.force_mode, 1, &code);
    if (!started) return st.fail(code);
    std::printf("<%s>: %s\n", st.alias(), "force recovery started");
    return true;
}

// A time-out's value as the wait reads it: text that is not a number counts as 0.
bool timeout_in_range(const std::string& text) {
    // Blanks and a plus sign are skipped by hand because std::from_chars accepts neither. Thus "
    // +30" gives 30 and "30s" gives 30, "abc" counts as 0 and passes, while "-1" and "1000000" are
    // refused.
    long value = 0;
    const char* first = text.c_str();
    const char* last = first + text.size();
    while (first < last && (*first == ' ' || *first == '\t')) ++first;
    if (first < last && *first == '+') ++first;
    const auto r = std::from_chars(first, last, value);
    // Must be tested before the value is used: on overflow from_chars leaves it at 0, which would
    // look like a valid time-out.
    if (r.ec == std::errc::result_out_of_range) return false;
    if (r.ec != std::errc()) value = 0;
    return value >= 0 && value <= kTimeoutMax;
}

// Returns the exit status itself instead of a bool, because a broken mirror (254) and an expired
// wait (253) must be told apart from a general failure (255).
int rwait(State& st) {
    const Command& c = st.inv.cmd;
    if (c.has_value && !timeout_in_range(c.value)) {
        st.fail(MDCMD_ERR_PARAM);
        return kExitFail;
    }
    int code = 0;
    // A null pointer stands for an option that was not given, so an absent time-out differs from a
    // time-out of "0".
    const int r = DmRecoveryWait(st.alias(), c.has_value ? c.value.c_str() : nullptr,
                                 c.rcancel ? "-rcancel" : nullptr, &code);
    switch (r) {
        case 0:
            std::printf("<%s>: %s\n", st.alias(), "recovery completed");
            return kExitOk;
        case -2:
            std::printf("<%s>: %s\n", st.alias(), "mirror broken");
            // The outcome line is the whole message. err is still kOk here, and the flag marks the
            // non-zero status as already explained.
            st.own_lines = true;
            return 254;
        case -3:
            std::printf("<%s>: %s\n", st.alias(), "recovery timeout");
            st.own_lines = true;
            return 253;
        default:
            st.fail(code);
            return kExitFail;
    }
}

// A hybrid disk needs the index first, because the current-server test goes by index; for a mirror
// disk that step is skipped.
bool mdcswitch(State& st) {
    const Command& c = st.inv.cmd;
    int index = -1, code = 0;
    if (st.inv.hybrid) {
        if (!TarvosGetNmpindexFromNmpalias(st.alias(), &index, &code)) return st.fail(kNoConfig);
        if (!is_current_at(st, index)) return false;
    }
    // Passed by address to the switch and printed afterwards. It goes in as 0 when no priority was
    // given, and a given one is checked against the alias before the switch.
    int priority = 0;
    if (c.has_value) {
        if (mdcmd::cknum_int(c.value.c_str(), &priority) != 1) return st.fail(MDCMD_ERR_PARAM);
        if (!JupCheckMdcPriority(st.alias(), priority, &code)) return st.fail(code);
    }
    if (!DmNmpMdcSwitchWithLock(st.alias(), &priority, &code)) return st.fail(code);
    std::printf("<%s>: %s <priority:%d>.\n", st.alias(),
                "Succeeded to switch mirror disk connection.\nNow using mdc", priority);
    return true;
}

// One mirror's compression; its own failure lines for the codes naming a server.
bool compress_one(State& st, const char* alias, int index, bool on) {
    int code = 0;
    PG_SERVERS_NAMES names{};
    // The names are read before the flag is changed, so that a failure can name the server
    // concerned; if they cannot be read, nothing is changed.
    if (!TarvosGetShmServerName(index, &names, &code)) return st.fail(kServerNames);
    if (DmNmpCompress(index, on ? 1 : 0, &code)) {
        std::printf(
            "<%s> : %s\n", alias,
            on ? "Succeeded to set compress flag ON." : "Succeeded to set compress flag OFF.");
        return true;
    }
    const char* failed =
        on ? "Failed to set compress flag ON on" : "Failed to set compress flag OFF on";
    // Set directly instead of through fail, since the failure lines still have to be chosen.
    st.err = code;
    if (code == MDADMN_ERR_COMPRESS_REMOTE || code == MDADMN_ERR_COMPRESS_LOCAL) {
        const char* server = code == MDADMN_ERR_COMPRESS_REMOTE ? names.svname[1] : names.svname[0];
        std::printf("<%s> : %s %s.\n", alias, failed, server);
        st.own_lines = true;
    } else if (code == MDADMN_ERR_COMPRESS_BOTH) {
        std::printf("<%s> : %s\n", alias,
                    on ? "Failed to set compress flag ON on both servers."
                       : "Failed to set compress flag OFF on both servers.");
        st.own_lines = true;
    }
    // For codes without lines above, own_lines is left as it was, and the caller relies on that:
    // run then prints err, and each_mirror ends its walk.
    return false;
}

bool compress(State& st, bool on) {
    int index = -1;
    int code = 0;
    if (!TarvosGetNmpindexFromNmpalias(st.alias(), &index, &code))
        return st.fail(code == MDFUNC_ERR_ALIAS_UNKNOWN ? kAliasUnknown : kNoIndex);
    // The index found above serves both this test and the compression call, so it has to be looked
    // up first.
    if (!is_current_at(st, index)) return false;
    return compress_one(st, st.alias(), index, on);
}

// One mirror's sync switch; every failure has its own lines (or none).
bool sync_one(State& st, const char* alias, bool on) {
    PG_SERVERS_NAMES names{};
    int code = 0;
    // Set before the call so that it covers all failures, including codes the switch below does
    // not know: those print nothing and show only in the exit status.
    st.own_lines = true;
    // The names filled in here are used in the failure lines below, entry 0 as the local server
    // and entry 1 as the remote one.
    if (DmSetNMPSyncFlagWithLock(0, alias, on ? 1 : 0, &names, &code)) {
        std::printf("%s %s %s\n", "sync flag of", alias,
                    on ? "is successfully set to ON. " : "is successfully set to OFF.");
        return true;
    }
    st.err = code;
    const char* local = names.svname[0];
    const char* remote = names.svname[1];
    const char* check = "Check the communication status of mirror connect";
    const char* done_on = "Succeeded to set sync flag ON on ";
    const char* fail_on = "Failed to set sync flag ON on ";
    const char* done_off = "Succeeded to set sync flag OFF on ";
    const char* fail_off = "Failed to set sync flag OFF on ";
    const char* recovering =
        "Cannot change the settings of sync status during mirror recovery. \nChange the "
        "settings after mirror recovery is completed.";
    const char* isolated =
        "Cannot change the settings of sync status during isolated. \nChange the settings "
        "after mirror recovery is completed.";
    const char* forced =
        "Cannot change the settings of sync status during force actived. \nChange the "
        "settings after mirror recovery is completed.";
    switch (code) {
        // One server switched and the other did not. This case and the next are for ON, with local
        // and remote exchanged; the two after them do the same for OFF.
        case 0x270047:
            std::printf("%s:\n%s %s\n%s %s\n%s\n", alias, done_on, local, fail_on, remote, check);
            break;
        case 0x270049:
            std::printf("%s:\n%s %s\n%s %s\n%s\n", alias, done_on, remote, fail_on, local, check);
            break;
        case 0x270048:
            std::printf("%s:\n%s %s\n%s %s\n%s\n", alias, done_off, local, fail_off, remote, check);
            break;
        case 0x27004A:
            std::printf("%s:\n%s %s\n%s %s\n%s\n", alias, done_off, remote, fail_off, local, check);
            break;
        case MDADMN_ERR_SYNC_RECOVERING:
            std::printf("%s:\n%s\n", alias, recovering);
            break;
        case 0x27004C:
        case 0x27004D:
            std::printf("%s %s %s\n", "Failed to set sync flag of", alias,
                        "on both servers. \nShut down the cluster and reboot server.");
            break;
        case 0x270052:
            std::printf("%s:\n%s\n", alias, isolated);
            break;
        case 0x270053:
            std::printf("%s:\n%s\n", alias, forced);
            break;
        default:
            break;
    }
    return false;
}

bool sync(State& st, bool on) {
    if (!must_be_current(st)) return false;
    return sync_one(st, st.alias(), on);
}

// Becoming current is the whole operation. For a mirror disk become_current succeeds without doing
// anything, so it matters that parse accepts "--setcur" only for hybrid disks.
bool setcur(State& st) {
    if (!become_current(st)) return false;
    std::printf("Localhost: %s\n", "Set to current server successfully");
    return true;
}

// ---- the forms over every mirror of the command's type

bool list_mirrors(State& st, PG_ALIAS_INFO* list) {
    int code = 0;
    *list = PG_ALIAS_INFO{};
    if (!TarvosGetShmALLNmpAliasFromType(st.type, list, &code)) return st.fail(kNoList);
    // An empty list is a failure, so the walks that follow start with at least one entry.
    if (list->nmp_count <= 0) return st.fail(kNoMirror);
    return true;
}

// Caps the reported count at the table's limit, so a larger number cannot lead the loops past the
// end.
int count_of(const PG_ALIAS_INFO& list) {
    return list.nmp_count < MDFUNC_SHM_MAX_NMP ? list.nmp_count : MDFUNC_SHM_MAX_NMP;
}

// Applies one switch to the mirrors defined on this server. Mirrors that are out of order or not
// current are reported and skipped, and a single success is enough for the command to succeed.
bool each_mirror(State& st, const PG_ALIAS_INFO& list, bool compression, bool on) {
    bool any_defined = false, any_done = false;
    for (int i = 0; i < count_of(list); ++i) {
        const PG_SINGLE_ALIAS_INFO& m = list.pg_single_alias[i];
        if (m.local_defined != 1) continue;
        any_defined = true;
        // One byte longer than the field and zeroed, so an alias that fills the whole field still
        // ends in a terminator.
        char alias[sizeof m.mdalias + 1] = {};
        std::memcpy(alias, m.mdalias, sizeof m.mdalias);
        int ok = 0, code = 0;
        if (!TarvosGetShmTraceNmpOkStatusByAlias(alias, &ok, &code)) {
            st.print_with_alias(kNotInOrder, alias);
            st.own_lines = true;
            // An unreadable status ends the walk, but mirrors already switched still count as
            // success.
            return any_done;
        }
        if (ok != 1) {
            st.print_with_alias(kNotInOrder, alias);
            continue;
        }
        if (st.inv.hybrid) {
            PG_SERVERS_NAMES names{};
            if (!DmNormalConfirmCurrent(1, alias, &names, &code)) {
                // Not being current concerns this mirror alone, so the walk goes on; any other
                // code ends it.
                if (code != MDADMN_HD_NOT_CURRENT) return st.fail(code);
                std::printf("%s :%s\n", alias,
                            "This server is not current server.Cannot perform this action.");
                continue;
            }
        }
        if (!compression) {
            // sync_one stands on the left of || so that it runs even after an earlier mirror has
            // succeeded; the other way round the remaining mirrors would be skipped.
            any_done = sync_one(st, alias, on) || any_done;
            continue;
        }
        // Cleared for each mirror, as an earlier failure may have set it; the test after the call
        // must see this mirror's result alone.
        st.own_lines = false;
        if (compress_one(st, alias, m.nmp_index, on)) {
            any_done = true;
        } else if (!st.own_lines) {
            // An error without lines of its own ends the walk; it is printed at the end.
            return false;
        }
    }
    if (!any_defined) return st.fail(kNotDefined);
    // With two mirrors of which one fails with its own lines and the other succeeds, the old code
    // is dropped and the command exits 0.
    if (any_done) st.err = kOk;
    st.own_lines = !any_done;
    return any_done;
}

// The mirror whose driver holds the request count: the first one defined here that is in
// order (and, for hybrid disks, of which this server is the current server).
bool request_mirror(State& st, const PG_ALIAS_INFO& list, int* index) {
    // Remembers that a defined mirror was passed over for not being in order, so the final message
    // can differ from that for having no usable mirror.
    bool bad = false;
    for (int i = 0; i < count_of(list); ++i) {
        const PG_SINGLE_ALIAS_INFO& m = list.pg_single_alias[i];
        if (m.local_defined == 0) continue;
        char alias[sizeof m.mdalias + 1] = {};
        std::memcpy(alias, m.mdalias, sizeof m.mdalias);
        int ok = 0, code = 0;
        if (!TarvosGetShmTraceNmpOkStatusByAlias(alias, &ok, &code)) {
            st.print_with_alias(kNotInOrder, alias);
            st.own_lines = true;
            return false;
        }
        if (ok != 1) {
            bad = true;
            continue;
        }
        // Being current elsewhere does not set bad: if all the mirrors in order are skipped here
        // and none was out of order, the result is kNoMirror.
        if (st.inv.hybrid && !HdIsMySrvCurSrv(m.nmp_index, &code)) continue;
        *index = m.nmp_index;
        return true;
    }
    return st.fail(bad ? kNoneInOrder : kNoMirror);
}

// The count is read through the driver path of the one mirror that request_mirror picks; setreq
// picks in the same way, so both address the same mirror while the states stay unchanged.
bool getreq(State& st, const PG_ALIAS_INFO& list) {
    int index = -1, code = 0;
    if (!request_mirror(st, list, &index)) return false;
    char path[16] = {};
    if (!TarvosGetShmNmpPath(0, index, path, &code))
        return st.fail(code == kPathUnknown ? kNotDefined : MDCMD_ERR_NMP_PATH);
    int count = 0;
    if (!TarvosGetReqCount(path, &count, &code)) return st.fail(MDCMD_ERR_GET_REQCOUNT);
    std::printf("current I/O request count <%d>\n", count);
    return true;
}

bool setreq(State& st, const PG_ALIAS_INFO& list) {
    int index = -1, code = 0;
    if (!request_mirror(st, list, &index)) return false;
    char path[16] = {};
    if (!TarvosGetShmNmpPath(0, index, path, &code)) {
        // The failure is worded here, by code, so run must stay silent; err is kept for the
        // record.
        st.own_lines = true;
        st.err = code;
        if (code == kPathUnknown)
            std::fprintf(stderr, "Error: %s\n",
                         st.inv.hybrid ? "Hybrid disk resource was not found on local server. "
                                         "Cannot perform this action.\n"
                                       : "Mirror disk resource was not found on local server. "
                                         "Cannot perform this action.\n");
        else
            std::fprintf(stderr,
                         "Error: Internal error (errorcode: 0x%x). \nShut down the cluster and "
                         "reboot the server.\n",
                         static_cast<unsigned>(code));
        return false;
    }
    int max = 0, min = 0, configured = 0;
    if (!TarvosGetReqCountFromFile(&max, &min, &configured, &code))
        return st.fail(MDCMD_ERR_CONFIG);
    const std::string& text = st.inv.cmd.value;
    long wanted = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), wanted);
    // On overflow from_chars leaves wanted at 0, which would mean no limit. One above max sends it
    // to the branch that lowers it to max instead.
    if (r.ec == std::errc::result_out_of_range) wanted = static_cast<long>(max) + 1;
    int count = 0;
    // Zero is tested first because it means no limit and must not be raised to the minimum. With
    // min 100 and max 5000, 0 stays 0, 50 becomes 100 and 9000 becomes 5000.
    if (wanted == 0) {
        std::printf("The I/O request count will be set to 0 (no limit).\n");
    } else if (wanted > max) {
        std::printf("The I/O request count will be set to maximum<%d>\n", max);
        count = max;
    } else if (wanted < min) {
        std::printf("The I/O request count will be set to minimum<%d>\n", min);
        count = min;
    } else {
        count = static_cast<int>(wanted);
    }
    if (!TarvosSetReqCount(path, count, &code)) return st.fail(MDCMD_ERR_SET_REQCOUNT);
    std::printf("current I/O request count <%d>\n", count);
    return true;
}

// The forms that work from the list of mirrors instead of a named one. The "--perf" forms have no
// alias either, but operation deals with them before asking.
bool without_alias(Op op) {
    return op == Op::sync_all || op == Op::nosync_all || op == Op::compress_all ||
           op == Op::nocompress_all || op == Op::getreq || op == Op::setreq;
}

// The operation of a form that names a mirror; the exit status.
int with_alias(State& st) {
    // The table comes first; isolate, recovery and cancel are handled here and would otherwise
    // reach the default below and exit 0 without acting.
    for (const OneCall& form : kOneCalls)
        if (form.op == st.inv.cmd.op) return one_call(st, form) ? kExitOk : kExitFail;
    switch (st.inv.cmd.op) {
        case Op::active:
            return activate(st) ? kExitOk : kExitFail;
        case Op::force_single:
            return force_single(st) ? kExitOk : kExitFail;
        case Op::force_from:
            return force_from(st) ? kExitOk : kExitFail;
        case Op::rwait:
            return rwait(st);
        case Op::mdcswitch:
            return mdcswitch(st) ? kExitOk : kExitFail;
        case Op::compress:
        case Op::nocompress:
            return compress(st, st.inv.cmd.op == Op::compress) ? kExitOk : kExitFail;
        case Op::sync:
        case Op::nosync:
            return sync(st, st.inv.cmd.op == Op::sync) ? kExitOk : kExitFail;
        case Op::setcur:
            return setcur(st) ? kExitOk : kExitFail;
        default:  // "--view", "--schedule": the checks alone
            return kExitOk;
    }
}

// Sorts the forms by the checks they need: the performance forms need just the driver, the list
// forms a mirror of the right type as well, and the rest the full alias checks.
int operation(State& st) {
    const Op op = st.inv.cmd.op;
    if (op == Op::perf_start || op == Op::perf_stop || op == Op::perf_other) {
        if (!driver_and_log(st)) return kExitFail;
        int code = 0;
        // The comma operator records the code, drops the false that fail returns and yields the
        // exit status. A wrong "--perf" word is reported only after the driver check and the log
        // entry.
        if (op == Op::perf_other) return st.fail(MDCMD_ERR_PARAM), kExitFail;
        const BOOL done =
            op == Op::perf_start ? NmpPerfStart("all", "mdctrl", &code) : NmpPerfTerminate(&code);
        if (!done) return st.fail(code), kExitFail;
        return kExitOk;
    }
    if (without_alias(op)) {
        // The count is judged before the mirrors are listed, so a malformed one fails without a
        // log entry.
        if (op == Op::setreq && CheckReqCount(st.inv.cmd.value.c_str()) != 1)
            return st.fail(MDCMD_ERR_REQCOUNT), kExitFail;
        PG_ALIAS_INFO list{};
        // The short circuit matters: with no mirror of this type, the driver is not checked and
        // the command is not logged.
        if (!list_mirrors(st, &list) || !driver_and_log(st)) return kExitFail;
        bool done = false;
        if (op == Op::getreq)
            done = getreq(st, list);
        else if (op == Op::setreq)
            done = setreq(st, list);
        else
            done = each_mirror(st, list, op == Op::compress_all || op == Op::nocompress_all,
                               op == Op::sync_all || op == Op::compress_all);
        return done ? kExitOk : kExitFail;
    }
    if (!alias_checks(st) || !driver_and_log(st)) return kExitFail;
    return with_alias(st);
}

}  // namespace

int run(const Invocation& inv) {
    State st{inv, inv.hybrid ? MDCMD_TYPE_HD : MDCMD_TYPE_MD};
    // Starts as failure, so an unsuccessful open needs no branch of its own.
    int status = kExitFail;
    {
        // The inner block ends the session before run returns. The error is printed inside it,
        // while the library is still started.
        Session session(inv.hybrid);
        if (session.open(st)) status = operation(st);
        // Pushes out the result lines still in the buffer before an error message follows them.
        std::fflush(stdout);
        if (status != kExitOk && !st.own_lines) {
            // This code's message takes the alias as an extra argument, so it cannot go through
            // the plain print.
            if (st.err == kNotInOrder)
                st.print_with_alias(kNotInOrder, st.alias());
            else if (st.err != kOk)
                st.print(st.err);
        }
    }
    return status;
}

}  // namespace mdctrl
