// moxmdchng (also moxhdchng): after a disk was exchanged, makes the file systems and lays out
// the cluster partitions of every mirror defined here whose device is that disk. It stops at
// the first mirror that fails: the rest of a disk is not worth touching after that.
#include <cstring>

#include "mdcmdcommon.h"
#include "mdinit.h"

using namespace mdinit;

namespace {

void usage() {
    say("Usage:\n"
        "        moxmdchng {--execute | -e} <diskname>\n"
        "        --execute, -e              Change and Initialize mirrordisk(s)\n"
        "        diskname                   Disk device name\n");
}

int change(const Session& s, const char* disk) {
    bool matched = false, failed = false;
    const DM_NMPLIST_BOTH_SERVERS& list = s.list();
    for (int i = 0; i < list.nmpcount; ++i) {
        const Mirror m = local_side(list.nmplist[i]);
        if (std::strcmp(m.device, disk) != 0) continue;
        matched = true;
        int work = 0, code = 0;
        TarvosLogDeviceInfo(m.alias, &work);
        if (!CheckNmpPartition(m.dppath, &code)) {
            say("Cluster Partition or Data Partition does not exist.\n");
            return kExitFailure;
        }
        int mkfs = 1;
        if (!TarvosGetMkfsConf(m.alias, &mkfs, &code)) mkfs = 1;
        if (mkfs != 0) {
            const MkfsResult r = make_file_system(m, false);
            if (r == MkfsResult::failed) return kExitFailure;
            failed = failed || r != MkfsResult::done;
            // A DP that could not be made writable leaves this mirror, not the disk's others.
            if (r == MkfsResult::skipped) continue;
        }
        if (!initialise_cp(m)) return kExitFailure;
    }
    if (!matched) {
        say("Specify a valid disk device name.\n");
        return kExitFailure;
    }
    if (failed) return kExitFailure;
    say("The main handle on change disk success\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    JupSetLang();
    g_rscType = CheckCmdType(argv[0]);
    int code = 0;
    if (g_rscType != MDCMD_TYPE_MD && g_rscType != MDCMD_TYPE_HD) {
        code = MDCMD_ERR_CMDNAME;
        PrintErrMessage(g_rscType, &code);
        return kExitFailure;
    }
    if (!isRoot()) {
        code = MDCMD_ERR_ROOT;
        PrintErrMessage(g_rscType, &code);
        return kExitFailure;
    }
    if (argc != 3 || (std::strcmp(argv[1], "--execute") != 0 && std::strcmp(argv[1], "-e") != 0)) {
        usage();
        return kExitFailure;
    }
    const char* disk = argv[2];
    if (!CheckDEVName(disk)) {
        say("Specify a valid disk device name.\n");
        return kExitFailure;
    }
    say("Mirror info will be set as default.\n");
    setcore();
    Session s(Command::chng, g_rscType);
    const int rc = s.begin(nullptr);
    if (rc != kGoOn) return s.end(rc);
    return s.end(change(s, disk));
}
