// The run of moxroset: root only; configuration and log set up before the options are
// checked, so that a refused command line is logged too; one target or all of them; one
// result printed and folded into the exit status.
#include <unistd.h>

#include <cstdio>

#include "cmdframe.h"
#include "moxxml.h"
#include "roset.h"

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

int xml_getinfo() {
    if (int rc = cmdframe_getinfo(frame, false); rc != 0) return rc;
    int size = sizeof roset_timeout;
    int rc = xmllib_get_value("/root/roset/timeout", MOXXML_VALUE_INT, &roset_timeout, &size);
    tracexml(rc, CMDFRAME_AT, "xmllib_get_value(/root/roset/timeout)");
    if (rc != 0) return rc | CMD_XMLERR_BASE;
    CMD_TRACE(4, "timeout : %d", roset_timeout);
    return 0;
}

int finish(const char* file, int line, const char* func, int ret) {
    roset_unload_disk_policy();
    return cmdframe_end(frame, file, line, func, "rosetend", ret);
}

}  // namespace

int main(int argc, char** argv) {
    notprint_suc();
    if (getuid() != 0) return finish(CMDFRAME_AT, CMD_ERR_ROOT);
    int rc = cmdframe_xmlinit(frame);
    if (rc == 0) rc = xml_getinfo();
    if (rc != 0) return finish(CMDFRAME_AT, rc);
    cmdframe_setcore(frame);

    roset_target target{};
    target.roflag = 2;
    rc = ckopt(argc, argv, &target);
    if (rc != 0) {
        const int code = finish(CMDFRAME_AT, rc);
        if (rc == CMD_HELP) {
            printhelp(kProgram);
            return code;
        }
        usage(kProgram);
        return CMD_ERR_OPTION;
    }
    rc = target.scope != 0 ? mkth_all(&target) : mkth(&target);
    return finish(CMDFRAME_AT, rc);
}
