// The command line of moxroset: operation, target and resource type, checked before any
// device is touched.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "cmdcommon.h"
#include "roset.h"

namespace {

// Turns the argument words into a roset_target or an error code. ckopt walks argv once, compares
// words through is_opt without regard to case, and has take_value copy an option's value and step
// over it. Which of device, resource and type were given is kept in local flags, and combinations
// are judged after the loop, so the order of options does not matter. The caller hands in a zeroed
// target.
bool is_opt(const char* arg, const char* name) {
    return strcasecmp(arg, name) == 0;
}

// The value after argv[*i]: 16 when missing or an option; `toolong` when longer than max.
int take_value(int argc, char** argv, int* i, size_t max, int toolong, char* out) {
    // The bounds test comes first, so a trailing "-d" never reads past the last argument.
    if (*i + 1 >= argc || argv[*i + 1][0] == '-') return CMD_ERR_OPTION;
    const char* value = argv[++*i];
    if (std::strlen(value) > max) return toolong;
    // Copies the value whole with its terminator; a refused one leaves `out` untouched.
    std::memcpy(out, value, std::strlen(value) + 1);
    return 0;
}

}  // namespace

int ckopt(int argc, char** argv, roset_target* t) {
    if (argc < 2 || argc > 6) return CMD_ERR_OPTION;
    bool device = false;
    bool resource = false;
    bool type = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (is_opt(arg, "-w") || is_opt(arg, "-o")) {
            t->op = ROSET_OP_SET;
            // The last direction wins: "-o -W" ends with roflag 0.
            t->roflag = is_opt(arg, "-o") ? 1 : 0;
            CMD_TRACE(4, "%s",
                      t->roflag == 1 ? "option -o : change device I/O to read only."
                                     : "option -w : change device I/O to r/w.");
        } else if (is_opt(arg, "-s")) {
            t->op = ROSET_OP_GET;
            CMD_TRACE(4, "option -s : get device roset info.");
        } else if (is_opt(arg, "-d")) {
            if (int rc = take_value(argc, argv, &i, 1024, 80, t->devname); rc != 0) return rc;
            std::snprintf(t->disktype, sizeof t->disktype, "disk");
            device = true;
            CMD_TRACE(4, "option -d : disk devname=%s", t->devname);
        } else if (is_opt(arg, "-r")) {
            if (int rc = take_value(argc, argv, &i, 32, 67, t->rscname); rc != 0) return rc;
            // Left empty because the type is not known from the name; mkth calls getrscinfo for a
            // resource without a device name.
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
            return CMD_HELP;
        } else {
            return CMD_ERR_OPTION;
        }
    }
    if (t->op == 0) return CMD_ERR_OPTION;
    if (!device && !resource && t->scope == 0) return CMD_ERR_OPTION;
    // A scope picks its own devices, so "-a -d /dev/sdb" is refused rather than one of the two
    // being ignored.
    if ((device || resource) && t->scope != 0) return CMD_ERR_OPTION;
    // A device and a resource name together would act on one and report the other.
    if (device && resource) return CMD_ERR_OPTION;
    if (resource && !type) return 26;
    return 0;
}
