// The resource command: frame, command line and main sequence. It finds the resource's
// group and type in the configuration, checks that the target server is usable, and runs
// the chosen operation. It always folds its result and always names itself "moxrsc".
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "apicl.h"
#include "rsc.h"

#include "cs_text.h"
// Takes one operation on one resource from the command line to the exit status. main prepares the
// frame and has ckopt fill a MOX_RSC_OPTION; work then starts the API client, settles the target
// host, looks up group and type, and hands the record to rscoperate. rscframe and rsc_named are
// shared through rsc.h, and rsc_named tells whether desthost came from -h or has to be the local
// host. Each way out of main passes through rscend.
CmdFrame rscframe("rsc");
bool rsc_named = false;

namespace {

bool is_opt(const char* arg, const char* name) {
    return strcasecmp(arg, name) == 0;
}

// opt must arrive zeroed: an empty rscname means that no operation has been seen yet, and option 0
// is refused at the end.
int ckopt(int argc, char** argv, MOX_RSC_OPTION* opt) {
    if (int rc = cmdframe_ckargc(argc, 2, 10); rc != 0) return rc;
    static const struct {
        const char* name;
        int option;
    } ops[] = {{"-s", 1}, {"-t", 2}, {"-n", 4}, {"-v", 5}, {"-c", 6}};
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* v = nullptr;
        // Starts as an error, so a word that matches no branch below is refused without a branch
        // of its own.
        int rc = CMD_ERR_OPTION;
        if (is_opt(arg, "--help")) return CMD_HELP;
        bool matched = false;
        for (const auto& op : ops) {
            if (!is_opt(arg, op.name)) continue;
            matched = true;
            // A name already present means an operation was given before: "-s data1 -t data1" is
            // refused instead of the last one winning.
            if (opt->rscname[0] != '\0') return CMD_ERR_OPTION;
            // 31 characters plus the terminator fill rscname exactly; the 255 for -h does the same
            // for desthost.
            if (rc = cmdframe_value(argc, argv, &i, 31, &v); rc != 0) return rc;
            cs::copy_field(opt->rscname, v);
            opt->option = op.option;
        }
        if (matched) continue;
        if (is_opt(arg, "-h")) {
            if (rsc_named) return CMD_ERR_OPTION;
            rc = cmdframe_value(argc, argv, &i, 255, &v);
            if (rc == 0) {
                cs::copy_field(opt->desthost, v);
                rsc_named = true;
            }
        } else if (is_opt(arg, "-p")) {
            // 1024 only limits the length of the text; whether it is a usable port is left to
            // cknum_ushort.
            rc = cmdframe_value(argc, argv, &i, 1024, &v);
            if (rc == 0) rc = cknum_ushort(v, &opt->port);
        } else if (is_opt(arg, "--apito")) {
            rc = cmdframe_value(argc, argv, &i, 1024, &v);
            if (rc == 0) rc = cmdframe_apito(v, &opt->wait);
        } else if (is_opt(arg, "-f")) {
            opt->force = 1;
            rc = 0;
        }
        if (rc != 0) return rc;
    }
    // Catches a line made only of modifiers: "-h node1 -f" leaves option at 0.
    const int o = opt->option;
    return o == 1 || o == 2 || o == 4 || o == 5 || o == 6 ? 0 : CMD_ERR_OPTION;
}

void usage() {
    const char* name = "moxrsc";
    std::printf("\n");
    std::printf("Usage: Start\n");
    std::printf("         %s -s <rscname> [-h <hostname>] [-f] [--apito <timeout>]\n", name);
    std::printf("     : Stop\n");
    std::printf("         %s -t <rscname> [-h <hostname>] [-f] [--apito <timeout>]\n", name);
    std::printf("     : Started server\n");
    std::printf("         %s -n <rscname>\n", name);
    std::printf("     : Failover count\n");
    std::printf("         %s -v <rscname>\n", name);
    std::printf("\n");
    std::fflush(stdout);
}

void printhelp() {
    usage();
    std::printf("  -s       Start resource.\n");
    std::printf("  -t       sTop resource.\n");
    std::printf("  -n       priNt started server.\n");
    std::printf("  rscname  target 'resource name'.\n");
    std::printf("  -h       execute on 'Host name'.\n");
    std::printf("  -f       Force activate or deactivate.\n");
    std::printf("  -v       Refer to failover count.\n");
    std::printf("  --apito  change internal communication timeout.\n");
    std::printf("\n");
    std::fflush(stdout);
}

int rscend(const char* file, int line, const char* func, int ret) {
    return cmdframe_end(rscframe, file, line, func, "end", ret);
}

int work(MOX_RSC_OPTION* opt) {
    int rc = apicl_init("rsc");
    traceapicl(rc, CMDFRAME_AT, "apicl_init(rsc)");
    if (rc != 0) return rc;
    // Raised only after apicl_init succeeded, so a failed start is not counted in the frame.
    ++rscframe.apicl;
    // 0 stands for no --apito, and the client's own time-out is then left alone.
    if (opt->wait != 0) apicl_settout(opt->wait);
    apicl_setport(opt->port, 0);
    char local[256] = {};
    // Needed even with -h, because the server check takes the local name as well as the target.
    if (cmd_gethostname(local) != 0) return CMD_ERR_INTERNAL;
    if (!rsc_named) cs::copy_field(opt->desthost, local);
    // Comes before the resource look-up, so an unusable server is reported ahead of an unknown
    // resource name.
    if (rc = cmdframe_cksvstat(opt->desthost, local, true); rc != 0) return rc;
    if (rc = xml_getgrpname(opt->rscname, opt->rsctype, opt->grpname); rc != 0) return rc;
    rc = rscoperate(opt);
    // Gives a name refused by the operation the same code, 67, as one not found in the
    // configuration.
    return rc == RC_ERROR_NAME ? RSC_ERR_NAME : rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (getuid() != 0) return rscend(CMDFRAME_AT, CMD_ERR_ROOT);
    int rc = cmdframe_xmlinit(rscframe);
    if (rc == 0) rc = cmdframe_getinfo(rscframe, false);
    if (rc != 0) return rscend(CMDFRAME_AT, rc);
    cmdframe_setcore(rscframe);
    MOX_RSC_OPTION opt{};
    if (rc = ckopt(argc, argv, &opt); rc != 0) {
        // The result is dropped on purpose: help exits with 0 and any other refusal with
        // CMD_ERR_OPTION, while rscend still receives the detailed code.
        rscend(CMDFRAME_AT, rc);
        if (rc == CMD_HELP) {
            printhelp();
            return 0;
        }
        usage();
        return CMD_ERR_OPTION;
    }
    if (opt.option == 4) notprint_suc();
    return rscend(CMDFRAME_AT, work(&opt));
}
