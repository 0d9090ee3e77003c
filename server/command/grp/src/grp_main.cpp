// The group command: frame, command line and main sequence. It checks its arguments, asks
// the local control daemon whether the group and the servers involved are usable, then
// sends one request to the target server's control daemon and folds its answer.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "apicl.h"
#include "grp.h"

#include "cs_text.h"
// Turns one command line into one group request and an exit status. main loads the settings into
// grpframe, ckopt fills the option record, and work runs cksvgrp over a connection to the local
// server before grpoperate may act. Once the name check has passed, each way out of main goes
// through grpend, which releases what grpframe has counted, including the API client that work
// initialised.
CmdFrame grpframe("grp");

namespace {

bool is_opt(const char* arg, const char* name) {
    return strcasecmp(arg, name) == 0;
}

// maxlen leaves out the terminator, so field must hold maxlen + 1 bytes: 31 for grpname[32], 255
// for the 256-byte host fields. On failure the field is left as it was.
int copy_value(int argc, char** argv, int* i, size_t maxlen, char* field) {
    const char* v = nullptr;
    if (int rc = cmdframe_value(argc, argv, i, maxlen, &v); rc != 0) return rc;
    cs::copy_field(field, maxlen + 1, v);
    return 0;
}

// Expects a zeroed record: option 0 is how a missing operation is noticed at the end, and an empty
// string means that a name was not given.
int ckopt(int argc, char** argv, MOX_GRP_OPTION* opt) {
    // argc counts the command name, so one to nine arguments are accepted.
    if (int rc = cmdframe_ckargc(argc, 2, 10); rc != 0) return rc;
    static const struct {
        const char* name;
        int option;
        bool needs_group;
    } ops[] = {{"-s", 1, false}, {"-t", 2, false}, {"-m", 3, false},
               {"-l", 4, false}, {"-n", 5, true},  {"-c", 6, true}};
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Help ends parsing where it is met; a bad option before it is reported instead.
        if (is_opt(arg, "--help")) return CMD_HELP;
        bool matched = false;
        for (const auto& op : ops) {
            if (!is_opt(arg, op.name)) continue;
            matched = true;
            // A later operation replaces an earlier one, but a group name already read stays: "-s
            // g1 -t" stops g1.
            opt->option = op.option;
            const bool has_value = i + 1 < argc && argv[i + 1][0] != '-';
            // In "-s -f" the next argument is no name, so the group stays empty and "-f" is read
            // on the next turn. In "-c -f" the name is required, so copy_value rejects the line.
            if (op.needs_group || has_value) {
                if (int rc = copy_value(argc, argv, &i, 31, opt->grpname); rc != 0) return rc;
            }
        }
        if (matched) continue;
        int rc = 0;
        if (is_opt(arg, "-g")) {
            rc = copy_value(argc, argv, &i, 31, opt->grpname);
        } else if (is_opt(arg, "-h")) {
            rc = copy_value(argc, argv, &i, 255, opt->desthost);
        } else if (is_opt(arg, "-a")) {
            rc = copy_value(argc, argv, &i, 255, opt->acthost);
        } else if (is_opt(arg, "-p")) {
            const char* v = nullptr;
            rc = cmdframe_value(argc, argv, &i, 1024, &v);
            if (rc == 0) rc = cknum_ushort(v, &opt->port);
        } else if (is_opt(arg, "--apito")) {
            const char* v = nullptr;
            rc = cmdframe_value(argc, argv, &i, 1024, &v);
            if (rc == 0) rc = cmdframe_apito(v, &opt->wait);
        } else if (is_opt(arg, "-f")) {
            opt->force = 1;
        } else {
            rc = CMD_ERR_OPTION;
        }
        if (rc != 0) return rc;
    }
    if (opt->option < 1 || opt->option > 6) return CMD_ERR_OPTION;
    // Tested after the loop because "-a" may stand before the operation it belongs to.
    if (opt->acthost[0] != '\0' && opt->option != 3 && opt->option != 4) return CMD_ERR_OPTION;
    return 0;
}

void usage(const char* name) {
    std::printf("\n");
    std::printf("Usage: Start\n");
    std::printf("         %s -s [grpname] [-h <hostname>] [-f]\n", name);
    std::printf("                [--apito <timeout>]\n");
    std::printf("     : Stop\n");
    std::printf("         %s -t [grpname] [-h <hostname>] [-f]\n", name);
    std::printf("                [--apito <timeout>]\n");
    std::printf("     : Move\n");
    std::printf("         %s -m [grpname] [-h <hostname>] [-a <hostname>]\n", name);
    std::printf("                [--apito <timeout>]\n");
    std::printf("     : Migrate\n");
    std::printf("         %s -l [grpname] [-h <hostname>] [-a <hostname>]\n", name);
    std::printf("                [--apito <timeout>]\n");
    std::printf("     : Started server\n");
    std::printf("         %s -n <grpname>\n", name);
    std::printf("\n");
    std::fflush(stdout);
}

void printhelp(const char* name) {
    usage(name);
    std::printf("  -s       Start group.\n");
    std::printf("  -t       sTop group.\n");
    std::printf("  -m       Move group.\n");
    std::printf("  -l       Migrate VM group.\n");
    std::printf("  -n       priNt started server.\n");
    std::printf(
        "  grpname  target 'group name'.\n"
        "           (if not specify 'group name', execute all group.)\n");
    std::printf("  -h       execute on 'Host name'.\n");
    std::printf("  -a       'dest host' is destination of group. (-m option only)\n");
    std::printf("  -f       Force activate or deactivate.\n");
    std::printf("  --apito  change internal communication timeout.\n");
    std::printf("\n");
    std::fflush(stdout);
}

// Takes the caller's place in the source, which CMDFRAME_AT supplies as three arguments, so the
// log shows where the run ended.
int grpend(const char* file, int line, const char* func, int ret) {
    return cmdframe_end(grpframe, file, line, func, "grpend", ret);
}

int work(MOX_GRP_OPTION* opt) {
    int rc = apicl_init("grp");
    traceapicl(rc, CMDFRAME_AT, "apicl_init(grp)");
    if (rc != 0) return rc;
    // Counted only after success, so that cmdframe_end makes one apicl_term for it whichever
    // return follows.
    ++grpframe.apicl;
    // 0 can only mean that "--apito" was not given, since cmdframe_apito refuses it.
    if (opt->wait != 0) apicl_settout(opt->wait);
    apicl_setport(opt->port, 0);
    char local[256] = {};
    if (cmd_gethostname(local) != 0) return CMD_ERR_INTERNAL;
    // Without "-h" the request goes to the local server. This must come before cksvgrp and
    // grpoperate, which read desthost.
    if (opt->desthost[0] == '\0') cs::copy_field(opt->desthost, local);
    if (rc = cksv(opt->desthost); rc != 0) return rc;
    void* h = nullptr;
    rc = apicl_connect(local, &h);
    traceapicl(rc, CMDFRAME_AT, "apicl_connect(%s)", local);
    if (rc != 0) return rc;
    rc = cksvgrp(h, opt);
    // The connection serves the checks only and is closed whether they pass or not; grpoperate is
    // given no handle.
    apicl_close(h);
    if (rc != 0) return rc;
    rc = grpoperate(opt);
    if (rc == RC_ERROR_SOMEERROR) return GRP_ERR_SOME;
    if (rc == RC_ERROR_NAME) return GRP_ERR_NAME;
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing has been taken yet, so this return needs no grpend.
    if (int rc = cmdframe_namecheck(argv[0], "moxgrp", nullptr); rc != 0) return rc;
    const char* slash = std::strrchr(argv[0], '/');
    const char* name = slash != nullptr ? slash + 1 : argv[0];
    if (getuid() != 0) return grpend(CMDFRAME_AT, CMD_ERR_ROOT);
    int rc = cmdframe_xmlinit(grpframe);
    if (rc == 0) rc = cmdframe_getinfo(grpframe, true);
    // A load that stopped halfway is undone here too, since xmlstep tells how far it came.
    if (rc != 0) return grpend(CMDFRAME_AT, rc);
    cmdframe_setcore(grpframe);
    MOX_GRP_OPTION opt{};
    if (rc = ckopt(argc, argv, &opt); rc != 0) {
        // Ending first puts the result text above the usage. The exit status is then fixed: a
        // range error has code 17 inside, yet the command leaves with 16, and help leaves with 0.
        grpend(CMDFRAME_AT, rc);
        if (rc == CMD_HELP) {
            printhelp(name);
            return 0;
        }
        usage(name);
        return CMD_ERR_OPTION;
    }
    if (opt.option == 5) notprint_suc();
    // work runs to its end before grpend is entered, so the configuration is still loaded while
    // cksv needs it.
    return grpend(CMDFRAME_AT, work(&opt));
}
