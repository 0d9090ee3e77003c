// moxmdinit (also moxhdinit): lays out the cluster partitions of the mirrors defined on this
// server and, by the mode, makes the file systems of their data partitions. "normal" and
// "quick" touch only partitions without the magic word (an older one is brought to the
// current version instead); "force" initialises every one. "--downgrade" turns "3.0"
// partitions back into "1.0".
#include <cstring>

#include "mdcmdcommon.h"
#include "mdinit.h"

using namespace mdinit;

namespace {

enum class Mode { normal, quick, force };

// With `downgrade` set the other two members are not used. `alias` points into argv, and null
// means every mirror in the list.
struct Options {
    bool downgrade = false;
    Mode mode = Mode::normal;
    const char* alias = nullptr;
};

void usage() {
    say("Usage:\n"
        "        moxmdinit {--create | -c}    <normal | quick | force> [mirrordisk-alias]\n"
        "        moxmdinit {--downgrade | -d}\n"
        "        normal                     Initialize mirrordisk, initialize Cluster\n"
        "                                   Partition and mkfs Data Partition if NEED\n"
        "        quick                      Initialize mirrordisk, initialize Cluster\n"
        "                                   Partition if NEED\n"
        "        force                      Initialize mirrordisk, initialize Cluster\n"
        "                                   Partition and mkfs Data Partition\n"
        "        mirrordisk-alias           Mirror disk resource name\n"
        "        --downgrade, -d            Downgrade Cluster Partition\n");
}

// The counts include the program name: a downgrade is exactly 2, a creation 3 or 4. "moxmdinit -d
// md1" has 3 and fails the second test, so it ends in the usage. The count is tested first because
// argv[1] is null when no argument was given. On false nothing has been written to `o`.
bool parse(int argc, char** argv, Options* o) {
    if (argc == 2 &&
        (std::strcmp(argv[1], "--downgrade") == 0 || std::strcmp(argv[1], "-d") == 0)) {
        o->downgrade = true;
        return true;
    }
    if ((argc != 3 && argc != 4) ||
        (std::strcmp(argv[1], "--create") != 0 && std::strcmp(argv[1], "-c") != 0)) {
        return false;
    }
    if (std::strcmp(argv[2], "normal") == 0) {
        o->mode = Mode::normal;
    } else if (std::strcmp(argv[2], "quick") == 0) {
        o->mode = Mode::quick;
    } else if (std::strcmp(argv[2], "force") == 0) {
        o->mode = Mode::force;
    } else {
        return false;
    }
    // Only taken over here; main checks the name before any session is begun.
    if (argc == 4) o->alias = argv[3];
    return true;
}

// A partition with the magic word is only checked and brought to the current version.
// True when the mirror is done with (whatever the outcome); `failed` set on a failure.
bool kept_as_it_is(const Mirror& m, bool* failed) {
    // The result has three cases. Below zero the partition could not be examined, which counts as
    // done with a failure, so it is not laid out blindly. Zero means no magic word, and the caller
    // goes on to initialise. Above zero the partition is kept.
    int code = 0;
    const int magic = CheckCPMagicWord(m.cppath, &code);
    if (magic < 0) {
        tell_cp_failure(m, MDADMN_ERR_CP_OPEN);
        *failed = true;
        return true;
    }
    if (magic == 0) return false;
    // The size is checked before the upgrade, so a partition that fails the check is not handed to
    // JupCpUpgrade.
    if (!chkBMPSize(m.cppath, m.bitmap_mb, &code)) {
        tell_cp_failure(m, code);
        *failed = true;
        return true;
    }
    if (!JupCpUpgrade(m.cppath, m.dppath, &code)) {
        if (code == MDADMN_ERR_CP_OPEN) {
            tell_cp_failure(m, code);
        } else {
            say("Failed to upgrade the cluster partition of <%s>.\n", m.alias);
        }
        *failed = true;
    }
    // True even after a failed upgrade: with false, create would go on to lay out a new CP over
    // one that holds the magic word.
    return true;
}

// The data partition's check and file system before its CP is laid out; false when the
// mirror is to be left (a failure, told and counted).
bool prepare_data_partition(const Session& s, const Mirror& m, Mode mode, bool* failed) {
    // For a hybrid disk this step does nothing in any mode: neither the partition check nor the
    // mkfs below is reached, and create goes straight on to the CP.
    if (s.hybrid()) return true;
    int code = 0;
    if (!CheckNmpPartition(m.dppath, &code)) {
        say("Cluster Partition or Data Partition does not exist.\n");
        *failed = true;
        return false;
    }
    // Quick still needs the partitions to exist, which is why it leaves only after that check.
    if (mode == Mode::quick) return true;
    int mkfs = 1;
    // The mkfs is left out only when the setting was read and is 0. If reading it fails the file
    // system is made, as it is for any other value.
    if (TarvosGetMkfsConf(m.alias, &mkfs, &code) && mkfs == 0) {
        DmAlertOutput(22, m.alias);
        return true;
    }
    switch (make_file_system(m, true)) {
        case MkfsResult::done:
            return true;
        // The file system itself was made, so the CP is still laid out, but the failure is kept
        // for the exit status.
        case MkfsResult::done_not_read_only:
            *failed = true;
            return true;
        // Stands for `skipped` and `failed`: without a new file system the CP is not laid out
        // either.
        default:
            *failed = true;
            return false;
    }
}

// A failure is remembered in `failed` and the loop goes on with the next mirror, so one bad mirror
// does not keep the others from being initialised. With three mirrors and the second failing in
// mkfs, the first and third are still done and the exit status is 255.
int create(const Session& s, const Options& o) {
    bool failed = false, matched = false;
    const DM_NMPLIST_BOTH_SERVERS& list = s.list();
    for (int i = 0; i < list.nmpcount; ++i) {
        const Mirror m = local_side(list.nmplist[i]);
        if (o.alias != nullptr && std::strcmp(o.alias, m.alias) != 0) continue;
        // Set before any check, so that a named mirror which fails further down is not also
        // reported as not found.
        matched = true;
        int ok = 0, code = 0;
        if (!TarvosGetShmTraceNmpOkStatusByAlias(m.alias, &ok, &code)) {
            say("Initializing mirror disk of %s failed.(Internal Error,errornum is %x)", m.alias,
                code);
            failed = true;
            // Unlike the other failures this one ends the loop: the status lookup itself failed,
            // and the remaining mirrors are not tried.
            break;
        }
        if (ok != 1) {
            say("Initializing mirror disk of %s failed.\nCheck if the Cluster Partition or Data "
                "Partition is OK.\n",
                m.alias);
            continue;
        }
        int work = 0;
        TarvosLogDeviceInfo(m.alias, &work);
        chkNmpDevice(m.dppath, &code);
        // The mode is tested first, so under force the magic word is not even looked at and an
        // initialised partition is laid out anew.
        if (o.mode != Mode::force && kept_as_it_is(m, &failed)) continue;
        // The data partition comes before the CP. A mirror left here keeps its CP as it was, so
        // one still without the magic word is taken up again by the next normal or quick run.
        if (!prepare_data_partition(s, m, o.mode, &failed)) continue;
        if (!initialise_cp(m)) {
            failed = true;
            continue;
        }
        say("The main handle on initializing mirror disk <%s> success.\n", m.alias);
        if (o.alias != nullptr) break;
    }
    if (o.alias != nullptr && !matched) {
        say("Specified mirror disk resource <%s> was not found. \nSpecify a valid mirror disk "
            "resource name.\n",
            o.alias);
    } else {
        say("Initializing mirror disk complete.\n");
    }
    return failed ? kExitFailure : 0;
}

// Runs over the whole list, as this form takes no alias. The closing text is printed whatever
// happened; only the exit status tells whether a partition failed.
int downgrade(const Session& s) {
    bool failed = false;
    const DM_NMPLIST_BOTH_SERVERS& list = s.list();
    for (int i = 0; i < list.nmpcount; ++i) {
        const Mirror m = local_side(list.nmplist[i]);
        int code = 0;
        if (JupCpDowngrade(m.cppath, &code)) {
            say("Downgrading Cluster Partition <%s> success.\n", m.cppath);
            continue;
        }
        failed = true;
        if (code == MDADMN_ERR_CP_OPEN) {
            tell_cp_failure(m, code);
        } else {
            say("Downgrading Cluster Partition <%s> failed.\n", m.cppath);
        }
    }
    say("Downgrading Cluster Partition complete.\n");
    return failed ? kExitFailure : 0;
}

}  // namespace

// caller_allowed has to come first: it sets g_rscType, which the wording of say, PrintErrMessage
// and the Session all depend on.
int main(int argc, char** argv) {
    if (!caller_allowed(argv[0])) return kExitFailure;
    int code = 0;
    Options o;
    if (!parse(argc, argv, &o)) {
        usage();
        return kExitFailure;
    }
    // Checked ahead of the Session, so a malformed name ends the run with no log, pid file or
    // shared segment to release.
    if (o.alias != nullptr && !CheckResourceName(o.alias)) {
        code = MDCMD_ERR_ALIAS;
        PrintErrMessage(g_rscType, &code);
        return kExitFailure;
    }
    say(o.downgrade ? "Start to downgrade Cluster Partition.\n"
                    : "Mirror info will be set as default.\n");
    setcore();
    Session s(Command::init, g_rscType);
    const int rc = s.begin(o.alias);
    // end is called on this path too, because begin may have stopped halfway with some of its
    // steps taken. A result of 100 from begin comes back as 100 unless the release fails.
    if (rc != kGoOn) return s.end(rc);
    return s.end(o.downgrade ? downgrade(s) : create(s, o));
}
