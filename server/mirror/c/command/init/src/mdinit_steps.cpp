// What both commands do to one mirror: the file system of its data partition and the
// layout of its cluster partition, each failure told in the operator's words.
#include <cstdio>

#include "mdinit.h"

#include "cs_text.h"
namespace mdinit {
namespace {

// The CP field whose write failed, by CPInitialize's code.
const char* field_word(int code) {
    // Maps the codes that concern one field of the cluster partition to the word the operator
    // reads. Two different codes, MDADMN_ERR_CP_BITMAP and MDADMN_ERR_CP_OTHER, share the word
    // "bitmap", so the word alone does not identify the code. A code added here is reported by
    // initialise_cp itself and no longer reaches tell_cp_failure.
    static const struct {
        int code;
        const char* word;
    } fields[] = {
        {MDADMN_ERR_CP_BITMAP, "bitmap"},
        {MDADMN_ERR_CP_OTHER, "bitmap"},
        {MDADMN_ERR_CP_INIT, "initflag"},
        {MDADMN_ERR_CP_MAGIC, "magicword"},
        {MDADMN_ERR_CP_VERSION, "version"},
        {MDADMN_ERR_CP_CREATED, "timestamp"},
        {MDADMN_ERR_CP_DIRTY, "dirtyflag"},
        {MDADMN_ERR_CP_ACTIVE, "activeflag"},
        {MDADMN_ERR_CP_ABNORMAL, "abnormalflag"},
        {MDADMN_ERR_CP_DIFF, "diffflag"},
        {MDADMN_ERR_CP_DISK_ERROR, "diskerrorflag"},
        {MDADMN_ERR_CP_SHUTDOWN, "shutdownflag"},
        {MDADMN_ERR_CP_RANDOM, "randomflag"},
        {MDADMN_ERR_CP_MOUNT, "mountflag"},
        {MDADMN_ERR_CP_DISCONNECT, "disconnecttime"},
        {MDADMN_ERR_CP_LASTUPDATE, "lastupdateflag"},
        {MDADMN_ERR_CP_BREAK, "mirrorbreak"},
        {MDADMN_ERR_CP_NMP_SIZE, "nmpsize"},
        {MDADMN_ERR_CP_CURRENT, "currentflag"},
        {MDADMN_ERR_CP_HEARTBEAT, "heartbeat"},
        {MDADMN_ERR_CP_UMOUNT_MAX, "umount time (MAX)"},
        {MDADMN_ERR_CP_UMOUNT_LAST, "umount time (LATEST)"},
        {MDADMN_ERR_CP_FSCK_MAX, "fsck time (MAX)"},
        {MDADMN_ERR_CP_FSCK_LAST, "fsck time (LATEST)"},
    };
    for (const auto& f : fields) {
        if (f.code == code) return f.word;
    }
    // Null is an answer, not an error: it tells initialise_cp that the code concerns the partition
    // as a whole, and the switch in tell_cp_failure then picks the message.
    return nullptr;
}

// Last resort for a code that neither the field table nor the switch in tell_cp_failure knows. The
// code itself is not printed, only the mirror's alias.
void tell_unknown(const Mirror& m) {
    say("Internal error (<%s> cluster partition: unknown error). \nFailed to initialize the "
        "cluster partition. \nCheck if any hardware error has occurred on the disk.\n",
        m.alias);
}

// Words a failed MkfsNmpDev for make_file_system. The two known codes add a second line with the
// alias and the file system type, because the type may be the cause; the last branch takes every
// other code.
void tell_mkfs_failure(const Mirror& m, int code) {
    if (code == MDADMN_ERR_CP_MKFS) {
        say("Failed to initialize the cluster partition <%s>. \nThe data partition of the "
            "specified mirror disk resource may not exist, \nhardware error may have occurred "
            "on the disk, \nor specified file system may not be supported by OS. \nCheck "
            "them.\n",
            m.dppath);
        say("mirror<%s>: fstype<%s>\n", m.alias, m.fstype);
    } else if (code == MDADMN_ERR_CP_MKFS_ALLOC) {
        say("A malloc error. Failed to reserve the memory space. \nReboot the local server.");
        say("mirror<%s>: fstype<%s>\n", m.alias, m.fstype);
    } else {
        say("Unknown error occurred when formatting mirror-disk<%s>. \nThe data partition of "
            "the specified mirror disk resource may not exist \nor hardware error may have "
            "occurred on the disk. \nCheck them.\n",
            m.alias);
    }
}

}  // namespace

// Unlike the helpers above it has external linkage, so it can be called from outside this file. It
// handles failures to find, open or size the partition; field codes are matched earlier in
// initialise_cp, and one passed here directly would end as an unknown error.
void tell_cp_failure(const Mirror& m, int code) {
    switch (code) {
        case MDADMN_ERR_CP_NO_SECTOR:
            say("The partition does not exist. \nCheck if the cluster partition of specified "
                "mirror disk resource exists (<%s>).\n",
                m.cppath);
            break;
        case MDADMN_ERR_CP_OPEN:
        case 0x91001C:  // the size check could not open or size the partition
            say("Internal error (open error <%s>). \nThe cluster partition of the mirror disk "
                "resource may not exist \nor the OS resource may be insufficient.\n",
                m.cppath);
            break;
        case MDADMN_ERR_CP_SMALL:
            say("Check if the cluster partition size of specified \nmirror disk resource is "
                "larger than 10MB.<%s>\n",
                m.cppath);
            break;
        default:
            tell_unknown(m);
    }
}

// Runs in a fixed order: make the data partition writable, format it, make it read-only again. The
// result tells the caller how far it got, and each failure has already been printed when the
// function returns.
MkfsResult make_file_system(const Mirror& m, bool alert) {
    PG_DP_INFO dp{};
    cs::copy_field(dp.dppath, m.dppath);
    cs::copy_field(dp.mdalias, m.alias);
    int code = 0;
    // The second argument is the read-only state wanted: 0 opens the partition for writing, 1
    // further down closes it again. Formatting needs the first call to succeed.
    if (!JupRoset(&dp, 0, &code)) {
        say("An error has occurred when the data partition is set to writable mode. "
            "\n<Device:%s>. \nReboot the local server.\n",
            m.dppath);
        // Nothing has been formatted at this point, so this differs from failed, where MkfsNmpDev
        // was run and reported an error.
        return MkfsResult::skipped;
    }
    // Raised only once the partition is writable and just before formatting, so a skipped mirror
    // leaves no alert.
    if (alert) DmAlertOutput(21, m.alias);
    if (!MkfsNmpDev(m.fstype, m.dppath, &code)) {
        tell_mkfs_failure(m, code);
        return MkfsResult::failed;
    }
    if (!JupRoset(&dp, 1, &code)) {
        say("An error has occurred when the data partition is set to read-only mode. "
            "\n<Device:%s>. \nReboot the local server.\n",
            m.dppath);
        // The file system has been made; only the return to read-only mode failed. A separate
        // result keeps the caller from taking this for a failed format.
        return MkfsResult::done_not_read_only;
    }
    return MkfsResult::done;
}

// Returns true only when CPInitialize succeeds. On failure exactly one message is printed: the
// field's word if the code has one, otherwise the text tell_cp_failure chooses.
bool initialise_cp(const Mirror& m) {
    int code = 0;
    if (CPInitialize(m.cppath, m.dppath, m.bitmap_mb, &code)) return true;
    if (const char* word = field_word(code)) {
        say("Internal error (<%s> cluster partition: %s). \nCheck if the size of cluster "
            "partition is \nsufficient and any hardware error has occurred on the disk.\n",
            m.alias, word);
    } else {
        tell_cp_failure(m, code);
    }
    return false;
}

}  // namespace mdinit
