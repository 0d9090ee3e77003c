// The command line of moxmdctrl (and moxhdctrl): the number of words selects the form, each
// form accepts fixed words at fixed places. Parsing decides only the form and its operands;
// checking the operands against the system is the operations' job.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mdctrl {

enum class Op {
    usage,    // wrong words: the usage text, exit 255
    nothing,  // an accepted word that does not fit the option: exit 0 without acting
    sync_all,
    nosync_all,
    compress_all,
    nocompress_all,
    getreq,
    setreq,
    active,  // also deactivation: see Command::active_option
    isolate,
    recovery,
    cancel,
    force_single,
    force_from,
    rwait,
    mdcswitch,
    compress,
    nocompress,
    sync,
    nosync,
    setcur,
    perf_start,
    perf_stop,
    perf_other,  // "--perf" with another word: an invalid parameter
    view,
    schedule,
};

struct Command {
    Op op = Op::usage;
    std::string alias;
    int active_option = 0;   // MDADMN_ACT_* of Op::active
    int force_mode = 0;      // 1 data area, 3 whole partition (Op::force_from)
    std::string server;      // the recovery source of Op::force_from
    std::string value;       // request count, mdc priority, time-out
    bool has_value = false;  // a priority or time-out was given
    bool rcancel = false;
    bool check_alias = true;     // the alias must pass CheckResourceName
    bool discard_newer = false;  // Op::force_from may overwrite a destination updated later
};

// The word that lets a forced recovery overwrite data newer than its source's.
inline constexpr std::string_view kDiscardNewer = "-discardnewer";

// words: the arguments after the program name; hybrid: the program is moxhdctrl.
Command parse(const std::vector<std::string_view>& words, bool hybrid);

}  // namespace mdctrl
