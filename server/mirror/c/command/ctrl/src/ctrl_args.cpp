/*
 * Turns the words after the program name into a Command by exact comparison, without touching the
 * system. parse picks a helper by the number of words; the helper matches the option's long or
 * short spelling, then the fixed words around it, and copies the operands into the Command, so the
 * result does not depend on the argument array. A line that fits no form comes back as a default
 * Command, whose op is Op::usage. Where a form names a mirror, the alias is its last word.
 */
#include "ctrl_args.h"

#include <array>

#include "mdadmn.h"

namespace mdctrl {
namespace {

// An empty shorter means the option has no short spelling; testing for that first keeps an empty
// command word from matching it.
bool is(std::string_view word, std::string_view longer, std::string_view shorter = {}) {
    return word == longer || (!shorter.empty() && word == shorter);
}

// Every first word of the command; a five-word line starting with one of them and an accepted
// third word that does not fit it is a line that does nothing.
bool known_option(std::string_view w) {
    // The array size must equal the number of entries: a larger size would leave empty views at
    // the end, and an empty word would then count as a known option.
    static constexpr std::array<std::string_view, 28> options{
        "--active",     "-a",     "--deactive",  "-d",        "--break",    "-b",
        "--recovery",   "-r",     "--cancel",    "-c",        "--force",    "-f",
        "--rwait",      "-w",     "--mdcswitch", "-s",        "--compress", "-p",
        "--nocompress", "-n",     "--sync",      "--nosync",  "--getreq",   "--setreq",
        "--setcur",     "--perf", "--view",      "--schedule"};
    for (std::string_view o : options)
        if (w == o) return true;
    return false;
}

Command with_alias(Op op, std::string_view alias) {
    Command c;
    c.op = op;
    c.alias = alias;
    return c;
}

// The comparisons exclude one another, so at most one assignment runs; an unmatched word leaves op
// at Op::usage.
Command one_word(std::string_view w) {
    Command c;
    if (w == "--sync") c.op = Op::sync_all;
    if (w == "--nosync") c.op = Op::nosync_all;
    if (is(w, "--compress", "-p")) c.op = Op::compress_all;
    if (is(w, "--nocompress", "-n")) c.op = Op::nocompress_all;
    if (w == "--getreq") c.op = Op::getreq;
    return c;
}

// hybrid matters for "--setcur" alone: under the mirror-disk name that option falls through to the
// end and yields Op::usage.
Command two_words(std::string_view w, std::string_view arg, bool hybrid) {
    if (is(w, "--active", "-a")) {
        Command c = with_alias(Op::active, arg);
        c.active_option = MDADMN_ACT_MOUNT;
        return c;
    }
    if (is(w, "--deactive", "-d")) {
        Command c = with_alias(Op::active, arg);
        c.active_option = MDADMN_ACT_DEACTIVE;
        return c;
    }
    if (is(w, "--break", "-b")) return with_alias(Op::isolate, arg);
    if (is(w, "--recovery", "-r")) return with_alias(Op::recovery, arg);
    if (is(w, "--cancel", "-c")) return with_alias(Op::cancel, arg);
    if (is(w, "--force", "-f")) return with_alias(Op::force_single, arg);
    if (is(w, "--rwait", "-w")) return with_alias(Op::rwait, arg);
    if (is(w, "--mdcswitch", "-s")) return with_alias(Op::mdcswitch, arg);
    if (is(w, "--compress", "-p")) return with_alias(Op::compress, arg);
    if (is(w, "--nocompress", "-n")) return with_alias(Op::nocompress, arg);
    if (w == "--sync") return with_alias(Op::sync, arg);
    if (w == "--nosync") return with_alias(Op::nosync, arg);
    if (w == "--view") return with_alias(Op::view, arg);
    if (w == "--setcur" && hybrid) return with_alias(Op::setcur, arg);
    Command c;
    if (w == "--setreq") {
        c.op = Op::setreq;
        // The count stays text here; operation has CheckReqCount judge it and setreq converts it.
        c.value = arg;
    } else if (w == "--perf") {
        c.op = arg == "start" ? Op::perf_start : arg == "stop" ? Op::perf_stop : Op::perf_other;
    }
    return c;
}

// The operand sits between option and alias: "--mdcswitch 1 md1" gives value "1" and alias "md1".
Command three_words(std::string_view w, std::string_view a1, std::string_view alias) {
    if (is(w, "--active", "-a")) {
        if (a1 != "-nomount" && a1 != "-force") return {};
        Command c = with_alias(Op::active, alias);
        c.active_option = a1 == "-nomount" ? MDADMN_ACT_NOMOUNT : MDADMN_ACT_FORCE;
        return c;
    }
    if (is(w, "--force", "-f")) {
        Command c = with_alias(Op::force_from, alias);
        c.force_mode = 1;
        c.server = a1;
        return c;
    }
    if (is(w, "--mdcswitch", "-s")) {
        Command c = with_alias(Op::mdcswitch, alias);
        c.value = a1;
        // Tells this form from the two-word one, where no priority is given and mdcswitch passes 0
        // to the library.
        c.has_value = true;
        return c;
    }
    if (w == "--schedule") return with_alias(Op::schedule, alias);
    return {};
}

// The forced recovery that may overwrite newer data of its destination (ctrl_run.cpp).
Command force_discarding(std::string_view server, std::string_view alias, int mode) {
    Command c = with_alias(Op::force_from, alias);
    c.force_mode = mode;
    c.server = server;
    c.discard_newer = true;
    return c;
}

Command four_words(std::string_view w, std::string_view a1, std::string_view a2,
                   std::string_view alias) {
    // This test must come first, because kDiscardNewer is not among the second words accepted
    // below and the line would end as usage.
    if (is(w, "--force", "-f") && a1 == kDiscardNewer) return force_discarding(a2, alias, 1);
    if (a1 != "-force" && a1 != "-timeout" && a1 != "-v") return {};
    if (!known_option(w)) return {};
    // From here on the words are acceptable, so a pair that does not belong together stays
    // Op::nothing: "--sync -v x md1" exits 0 without acting.
    Command c = with_alias(Op::nothing, alias);
    // Skips the CheckResourceName test in alias_checks; the remaining alias checks still apply.
    // The discarding form above has returned already and keeps the test.
    c.check_alias = false;
    if (is(w, "--active", "-a") && a1 == "-force") {
        // Unlike the other mismatches below the known_option test, a wrong third word after
        // "--active -force" is a usage error.
        if (a2 != "-ro" && a2 != "-nomount") return {};
        c.op = Op::active;
        c.active_option = a2 == "-ro" ? MDADMN_ACT_FORCE_RO : MDADMN_ACT_FORCE_NOMOUNT;
    } else if (is(w, "--force", "-f") && a1 == "-v") {
        c.op = Op::force_from;
        c.force_mode = 3;
        c.server = a2;
    } else if (is(w, "--rwait", "-w") && a1 == "-timeout") {
        c.op = Op::rwait;
        c.value = a2;
        c.has_value = true;
    }
    return c;
}

Command five_words(const std::vector<std::string_view>& w) {
    if (is(w[0], "--force", "-f") && w[1] == "-v" && w[2] == kDiscardNewer)
        return force_discarding(w[3], w[4], 3);
    if (w[1] != "-timeout" || w[3] != "-rcancel" || !is(w[0], "--rwait", "-w")) return {};
    // For example "--rwait -timeout 30 -rcancel md1" yields value "30", alias "md1" and rcancel
    // set.
    Command c = with_alias(Op::rwait, w[4]);
    c.check_alias = false;
    c.value = w[2];
    c.has_value = true;
    c.rcancel = true;
    return c;
}

}  // namespace

Command parse(const std::vector<std::string_view>& words, bool hybrid) {
    // The word count is settled here, so five_words may index up to w[4] without checking; no
    // words at all, or more than five, give usage.
    switch (words.size()) {
        case 1:
            return one_word(words[0]);
        case 2:
            return two_words(words[0], words[1], hybrid);
        case 3:
            return three_words(words[0], words[1], words[2]);
        case 4:
            return four_words(words[0], words[1], words[2], words[3]);
        case 5:
            return five_words(words);
        default:
            return {};
    }
}

}  // namespace mdctrl
