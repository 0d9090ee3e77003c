// moxmdstat (and moxhdstat, the same program under the hybrid-disk name): the operator's
// read-only view of the mirror disks and a live display of their statistics. Every query
// goes through the administration library, which asks the agents of both servers.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "ic_api.h"
#include "mdadmn.h"
#include "mdcmdcommon.h"
#include "mdstat.h"

namespace {

constexpr int kModuleMd = 8;
constexpr int kModuleHd = 15;
// The largest value an exit status can carry, used for every failure that has no more specific
// status.
constexpr int kExitFailure = 255;
constexpr int kConnectorFailed = 0x280003;
constexpr int kBothGroupsDown = 0x270072;

enum class Form { list, mirror, connect, active, detail, perf, nothing };

// The command line as parse understood it. The pointers refer to the words in argv and are not
// copies; the numbers stay text until run converts them, so a bad number is reported as a
// parameter error and not with the usage text.
struct Line {
    Form form = Form::nothing;
    const char* alias = nullptr;
    const char* interval = nullptr;  // --perf only; null: the configured interval
    const char* count = nullptr;     // null: one line (alias only) or no limit
    bool once = false;               // -n
    bool alias_only = false;         // an option and an alias, nothing else
};

// A null shortName marks an option without a short form; it has to be tested first, because strcmp
// must not be given a null pointer.
bool is(const char* arg, const char* longName, const char* shortName) {
    return std::strcmp(arg, longName) == 0 ||
           (shortName != nullptr && std::strcmp(arg, shortName) == 0);
}

// Decides by the number of words first and by the option second. It checks neither the alias nor
// the numbers, which is left to run; false makes main print the usage.
bool parse(int argc, char** argv, Line* l) {
    if (argc < 2) return false;
    const char* opt = argv[1];
    if (argc == 2) {
        if (is(opt, "--list", "-l")) {
            l->form = Form::list;
            return true;
        }
        // These three options are accepted without an alias and do nothing: main returns 0 for
        // them before the library is started.
        if (is(opt, "--driver", nullptr) || is(opt, "--agent", nullptr) ||
            is(opt, "--sync", nullptr)) {
            l->form = Form::nothing;
            return true;
        }
        return false;
    }
    // In every form with three or more words the alias is the last word, whatever stands between
    // it and the option.
    l->alias = argv[argc - 1];
    if (argc == 3) {
        struct Option {
            const char* longName;
            const char* shortName;
            Form form;
        };
        static constexpr Option kOptions[] = {
            {"--mirror", "-m", Form::mirror}, {"--connect", "-c", Form::connect},
            {"--active", "-a", Form::active}, {"--detail", "-d", Form::detail},
            {"--perf", "-p", Form::perf},
        };
        for (const Option& o : kOptions) {
            if (!is(opt, o.longName, o.shortName)) continue;
            l->form = o.form;
            // Makes run confirm the current servers under the hybrid name, which it does not do
            // for --list or for --perf with further words.
            l->alias_only = true;
            return true;
        }
        return false;
    }
    if (!is(opt, "--perf", "-p") || argc > 6) return false;
    l->form = Form::perf;
    const bool n = std::strcmp(argv[2], "-n") == 0;
    if (argc == 4) {
        // With four words, "--perf -n md1" would leave "-n" in the interval's place, so it is
        // refused; "--perf 5 md1" gives interval 5 and no count.
        if (n) return false;
        l->interval = argv[2];
    } else if (argc == 5) {
        // Five words have two readings: "--perf -n 5 md1" sets once and interval 5 without a
        // count, while "--perf 5 10 md1" sets interval 5 and count 10.
        l->once = n;
        l->interval = n ? argv[3] : argv[2];
        if (!n) l->count = argv[3];
    } else {
        // Six words always read the count before the alias; without -n the third word is
        // left unread.
        l->once = n;
        // For example, "--perf -n 5 10 md1" gives once, interval 5 and count 10.
        l->interval = n ? argv[3] : argv[2];
        l->count = argv[4];
    }
    return true;
}

void usage(int type) {
    const bool hd = type == MDCMD_TYPE_HD;
    const char* cmd = hd ? "moxhdstat" : "moxmdstat";
    const char* alias = hd ? "<hybriddisk-alias>" : "<mirrordisk-alias>";
    const char* disk = hd ? "hybrid disk" : "mirror disk";
    std::printf("\nUsage:\n");
    std::printf("\t%s {--connect | -c} %s\n", cmd, alias);
    std::printf("\t%s {--mirror | -m} %s\n", cmd, alias);
    std::printf("\t%s {--active | -a} %s\n", cmd, alias);
    std::printf("\t%s {--detail | -d} %s\n", cmd, alias);
    std::printf("\t%s {--list | -l}\n", cmd);
    // The statistics display is the mirror command's also under the hybrid name.
    std::printf(
        "\tmoxmdstat {--perf | -p} [<display-interval> [<display-count>]] "
        "<mirrordisk-alias>\n");
    std::printf("\nOption:\n");
    std::printf("\t--connect, -c                Get %s net interface status\n", disk);
    std::printf("\t--mirror, -m                 Get %s status\n", disk);
    std::printf("\t--active, -a                 Get %s active status\n", disk);
    std::printf("\t--detail, -d                 Get detail information of %s\n", disk);
    std::printf("\t--list, -l                   Get %s list\n", disk);
    std::printf("\t--perf, -p                   Display mirror disk statistics\n");
    std::printf("\nParameters:\n");
    if (hd) {
        std::printf("\thybriddisk-alias             Alias of hybrid-disk \n\n");
    } else {
        std::printf("\tmirrordisk-alias             Alias of mirror-disk \n\n");
    }
    std::printf("\tdisplay-interval             Display interval\n");
    std::printf("\tdisplay-count                Display count\n\n");
}

// MDADMN_OK prints nothing, so a check that fails without setting a code ends in a silent failure
// status.
void tell(int code) {
    if (code != MDADMN_OK) PrintErrMessage(g_rscType, &code);
}

// The hybrid command acts only through the current servers it can confirm.
bool current_servers_confirmed(const char* alias, int* code) {
    // The names are required by the call but not used here; only its result and error matter. Both
    // groups being down counts as confirmed, so the query still runs. Of the other errors, two
    // reach the operator as they are and the rest become one internal error.
    PG_SERVERS_NAMES names{};
    int err = 0;
    if (DmNormalConfirmCurrent(0, alias, &names, &err) || err == kBothGroupsDown) return true;
    *code =
        err == MDADMN_HD_NOT_CURRENT || err == MDADMN_HD_CHANGING ? err : MDADMN_ERR_HD_INTERNAL;
    return false;
}

// Validity is kept apart from the value because 0 is a meaningful value: it selects the configured
// interval, or no limit for the count.
struct Number {
    bool ok;
    int value;
};

Number number(const char* text) {
    // An omitted word is valid and yields 0, the default for both interval and count.
    if (text == nullptr) return {true, 0};
    int value = 0;
    return {mdcmd::cknum_int(text, &value) == 1, value};
}

// The checks every working form passes, then its action; false on a failure (printed).
bool run(const Line& l) {
    // --list is the one form without an alias; its pointer is null there, so the checks that read
    // the alias must be skipped.
    const bool aliased = l.form != Form::list;
    int code = MDADMN_OK;
    if (aliased && CheckResourceName(l.alias) != 1) {
        tell(MDCMD_ERR_ALIAS);
        return false;
    }
    int pid = -1, module = -1;
    if (!DmIsProcessRun(&pid, &module) || module != MDADMN_MODULE_AGENT) {
        tell(MDCMD_ERR_AGENT);
        return false;
    }
    // From here on every path has to reach ic_api_term at the end. That is why the later checks
    // form one chain that leaves ok false, instead of returning early as the checks above do.
    if (ic_api_init() != 0) {
        tell(kConnectorFailed);
        return false;
    }
    // The statistics display runs on and asks nobody else; every other form is one answer.
    if (l.form != Form::perf) DmAskPeersForStatusOnly();
    bool ok = false;
    Number interval{true, 0}, count{true, 0};
    if (aliased && !JupJudgeCmdAndAlias(g_rscType, l.alias, &code)) {
        tell(code);
    } else if (l.form == Form::perf &&
               (!(interval = number(l.interval)).ok || !(count = number(l.count)).ok)) {
        tell(MDCMD_ERR_PARAM);
    } else if (g_rscType == MDCMD_TYPE_HD && l.alias_only &&
               !current_servers_confirmed(l.alias, &code)) {
        tell(code);
    } else {
        switch (l.form) {
            case Form::list:
                ok = g_rscType == MDCMD_TYPE_HD ? mdstat::list_hybrid_disks()
                                                : mdstat::list_mirrors();
                break;
            case Form::mirror:
                ok = mdstat::mirror_status(l.alias);
                break;
            case Form::connect:
                ok = mdstat::connect_info(l.alias);
                break;
            case Form::active:
                ok = mdstat::active_status(l.alias);
                break;
            case Form::detail:
                ok = mdstat::detail_info(l.alias);
                break;
            case Form::perf:
                // The alias alone: one line after one configured interval.
                ok = mdstat::perf(l.alias, interval.value, l.interval == nullptr ? 1 : count.value,
                                  l.once);
                break;
            case Form::nothing:
                ok = true;
                break;
        }
    }
    ic_api_term();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    JupSetLang();
    const int type = argc > 0 ? CheckCmdType(argv[0]) : MDCMD_TYPE_UNKNOWN;
    if (type == MDCMD_TYPE_UNKNOWN) {
        // g_rscType is not set yet, so the message is printed with type 0 instead of a resource
        // type.
        const int code = MDCMD_ERR_CMDNAME;
        PrintErrMessage(0, &code);
        return kExitFailure;
    }
    g_rscType = type;
    if (isRoot() != 1) {
        const int code = MDCMD_ERR_ROOT;
        PrintErrMessage(g_rscType, &code);
        return kExitFailure;
    }
    Line line;
    if (!parse(argc, argv, &line)) {
        usage(type);
        return kExitFailure;
    }
    // Leaves before DmStart, so these options need neither the agent nor the connector, although
    // the root check above still applies to them.
    if (line.form == Form::nothing) return 0;

    int code = 0;
    const bool started = DmStart(type == MDCMD_TYPE_HD ? kModuleHd : kModuleMd, &code);
    setcore();
    const bool ok = run(line);
    // DmStop is paired only with a start that succeeded; the query itself is run in either case.
    if (started) DmStop(&code);
    // For these two forms a positive g_iReturn takes precedence over ok. Local nibble 1 and remote
    // nibble 2, for instance, give 1 << 4 | 2, exit status 18. With 0 or -1 the status comes from
    // ok, as for the other forms.
    if ((line.form == Form::mirror || line.form == Form::active) && mdstat::g_iReturn > 0)
        return mdstat::g_iReturn;
    return ok ? 0 : kExitFailure;
}
