// The run of moxroset: root only; configuration and log set up before the options are
// checked, so that a refused command line is logged too; one target or all of them; one
// result printed and folded into the exit status.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cmdframe.h"
#include "moxxml.h"
#include "roset.h"

// Carries one invocation from start to exit status. main sets up the frame, reads the time-out
// into roset_timeout, lets ckopt fill a roset_target, and passes that to mkth_all when a scope is
// set or to mkth otherwise. The device code reads roset_timeout as seconds, so xml_getinfo has to
// succeed before a target is handled. Each way out of main goes through finish, which unloads the
// disk policy before it ends the frame.
int roset_timeout = 0;

namespace {

constexpr const char* kProgram = "moxroset";
CmdFrame frame("roset");

void usage(const char* name) {
    std::printf("\n");
    std::printf("Usage: %s -o [-d <devname> | -r <rscname> -t <rsctype>\n", name);
    std::printf("                                            | -a | --lockout] : RO\n");
    std::printf("       %s -w [-d <devname> | -r <rscname> -t <rsctype>\n", name);
    std::printf("                                            | -a | --lockout] : RW\n");
    std::printf("       %s -s [-d <devname> | -r <rscname> -t <rsctype>\n", name);
    std::printf("                                            | -a | --lockout] : status\n");
    std::printf("\n");
}

void printhelp(const char* name) {
    usage(name);
    std::printf("  -o         change device I/O status into 'read Only'.\n");
    std::printf("  -w         change device I/O status into 'read Write'.\n");
    std::printf("  -s         get Status of device I/O.\n");
    std::printf("  -d         specify a 'Device name'.\n");
    std::printf("  -r         specify a 'Resource name'.\n");
    std::printf("  -t         specify a 'resource Type'.\n");
    std::printf("             (must be specified, when option -r)\n");
    std::printf("  -a         All resources are objects.\n");
    std::printf("  --lockout  disk I/O Lockout devices are objects.\n");
    std::printf("\n");
}

// Any non-zero code from the time-out read ends the run. The initial 0 is no fallback: mkth takes
// 0 or less as already timed out and would report CMD_ERR_TIMEOUT for a device.
int xml_getinfo() {
    if (int rc = cmdframe_getinfo(frame, false); rc != 0) return rc;
    int size = sizeof roset_timeout;
    int rc = xmllib_get_value("/root/roset/timeout", MOXXML_VALUE_INT, &roset_timeout, &size);
    tracexml(rc, CMDFRAME_AT, "xmllib_get_value(/root/roset/timeout)");
    if (rc != 0) return rc | CMD_XMLERR_BASE;
    CMD_TRACE(4, "timeout : %d", roset_timeout);
    return 0;
}

// Also runs on exits that come before any resource look-up, such as the root check, so the unload
// has to cope with no policy being loaded.
int finish(const char* file, int line, const char* func, int ret) {
    roset_unload_disk_policy();
    return cmdframe_end(frame, file, line, func, "rosetend", ret);
}

bool is_opt(const char* arg, const char* name) {
    return strcasecmp(arg, name) == 0;
}

// The value after argv[*i]: 16 when missing or an option; `toolong` when longer than max.
int take_value(int argc, char** argv, int* i, size_t max, int toolong, char* out) {
    // *i moves only when a value is taken, and the caller's loop then steps past it. With "-d -o"
    // the "-o" is not eaten as a device name. An empty argument does count as a value and leaves
    // `out` as an empty string.
    if (*i + 1 >= argc || argv[*i + 1][0] == '-') return CMD_ERR_OPTION;
    const char* value = argv[++*i];
    // max leaves out the terminator, so `out` needs room for max + 1 bytes.
    if (std::strlen(value) > max) return toolong;
    std::memcpy(out, value, std::strlen(value) + 1);
    return 0;
}

}  // namespace

// argc includes the program name, so at most five words follow it: "-o -r data1 -t disk" gives
// exactly 6. The target must arrive zeroed, because op 0 and scope 0 mean "not given" in the
// checks after the loop.
int ckopt(int argc, char** argv, roset_target* t) {
    if (argc < 2 || argc > 6) return CMD_ERR_OPTION;
    bool device = false;
    bool resource = false;
    bool type = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (is_opt(arg, "-w") || is_opt(arg, "-o")) {
            t->op = ROSET_OP_SET;
            t->roflag = is_opt(arg, "-o") ? 1 : 0;
            CMD_TRACE(4, "%s",
                      t->roflag == 1 ? "option -o : change device I/O to read only."
                                     : "option -w : change device I/O to r/w.");
        } else if (is_opt(arg, "-s")) {
            t->op = ROSET_OP_GET;
            CMD_TRACE(4, "option -s : get device roset info.");
        } else if (is_opt(arg, "-d")) {
            if (int rc = take_value(argc, argv, &i, 1024, 80, t->devname); rc != 0) return rc;
            // mkth skips the ioctl for the types "vxvm" and "lvm"; a device named directly is
            // given a type that passes that test.
            std::snprintf(t->disktype, sizeof t->disktype, "disk");
            device = true;
            CMD_TRACE(4, "option -d : disk devname=%s", t->devname);
        } else if (is_opt(arg, "-r")) {
            if (int rc = take_value(argc, argv, &i, 32, 67, t->rscname); rc != 0) return rc;
            t->disktype[0] = '\0';
            resource = true;
            CMD_TRACE(4, "option -r : rscname=%s", t->rscname);
        } else if (is_opt(arg, "-t")) {
            if (int rc = take_value(argc, argv, &i, 32, 27, t->rsctype); rc != 0) return rc;
            if (strcasecmp(t->rsctype, "disk") != 0 && strcasecmp(t->rsctype, "raw") != 0)
                return 27;
            type = true;
            CMD_TRACE(4, "option -t : resource_type=%s", t->rsctype);
        } else if (is_opt(arg, "-a")) {
            t->scope = ROSET_SCOPE_ALL;
            CMD_TRACE(4, "option -a : all resource");
        } else if (is_opt(arg, "--lockout")) {
            t->scope = ROSET_SCOPE_LOCKOUT;
            CMD_TRACE(4, "option --lockout : lockout device");
        } else if (is_opt(arg, "--help")) {
            CMD_TRACE(4, "option --help : help option");
            // Returns at once, so words after --help are not looked at, while a bad option before
            // it is still refused.
            return CMD_HELP;
        } else {
            return CMD_ERR_OPTION;
        }
    }
    if (t->op == 0) return CMD_ERR_OPTION;
    // The flags record that an option was given, not that its value has content: an empty -d
    // passes here and fails in open_device with 80.
    if (!device && !resource && t->scope == 0) return CMD_ERR_OPTION;
    if ((device || resource) && t->scope != 0) return CMD_ERR_OPTION;
    // A device and a resource name together would act on one and report the other.
    if (device && resource) return CMD_ERR_OPTION;
    // Only this direction is enforced: "-o -d /dev/sdb -t disk" is accepted, though -t is not
    // needed there.
    if (resource && !type) return 26;
    return 0;
}

int main(int argc, char** argv) {
    notprint_suc();
    if (getuid() != 0) return finish(CMDFRAME_AT, CMD_ERR_ROOT);
    int rc = cmdframe_xmlinit(frame);
    if (rc == 0) rc = xml_getinfo();
    if (rc != 0) return finish(CMDFRAME_AT, rc);
    cmdframe_setcore(frame);

    roset_target target{};
    // 2 is neither read only (1) nor read-write (0), so rosetdisk would refuse it if a set ever
    // arrived without a direction. ckopt replaces it for -o and -w.
    target.roflag = 2;
    rc = ckopt(argc, argv, &target);
    if (rc != 0) {
        // The frame is ended before help or usage is printed. The detailed code, such as 26 or 80,
        // goes to finish only; a refused command line exits with CMD_ERR_OPTION.
        const int code = finish(CMDFRAME_AT, rc);
        if (rc == CMD_HELP) {
            printhelp(kProgram);
            return code;
        }
        usage(kProgram);
        return CMD_ERR_OPTION;
    }
    // mkth returns the single target's own code, while mkth_all goes on past a failed target and
    // returns 83 if one or more failed.
    rc = target.scope != 0 ? mkth_all(&target) : mkth(&target);
    return finish(CMDFRAME_AT, rc);
}
