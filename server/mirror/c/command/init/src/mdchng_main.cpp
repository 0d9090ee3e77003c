// moxmdchng (also moxhdchng): after a disk was exchanged, makes the file systems and lays out
// the cluster partitions of every mirror defined here that lives on that disk. It stops at
// the first mirror that fails: the rest of a disk is not worth touching after that.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "mdcmdcommon.h"
#include "mdinit.h"

using namespace mdinit;

namespace {

std::optional<dev_t> device_number(const char* path) {
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return st.st_rdev;
}

// The whole disk of a block device: the device itself unless the kernel lists it as a
// partition, whose sysfs entry then lies in its disk's.
std::optional<dev_t> disk_of(dev_t dev) {
    const std::string dir =
        "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    if (::access((dir + "/partition").c_str(), F_OK) != 0) return dev;
    std::ifstream in(dir + "/../dev");
    unsigned int maj = 0, min = 0;
    char colon = 0;
    if (!(in >> maj >> colon >> min) || colon != ':') return std::nullopt;
    return makedev(maj, min);
}

// Whether the mirror lives on the disk: its recorded device, or its cluster or data
// partition being the disk or a partition of it. (The configuration never records the
// device, so the partitions decide.)
bool lives_on(const Mirror& m, const char* disk) {
    if (m.device[0] != '\0' && std::strcmp(m.device, disk) == 0) return true;
    const std::optional<dev_t> wanted = device_number(disk);
    if (!wanted) return false;
    for (const char* part : {m.cppath, m.dppath}) {
        const std::optional<dev_t> dev = device_number(part);
        if (dev && (*dev == *wanted || disk_of(*dev) == wanted)) return true;
    }
    return false;
}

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
        if (!lives_on(m, disk)) continue;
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
    if (!caller_allowed(argv[0])) return kExitFailure;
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
