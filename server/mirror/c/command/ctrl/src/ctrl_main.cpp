// moxmdctrl (and moxhdctrl, the same program under the hybrid-disk name): the
// administrator's command for the mirror disks of this server. The program name selects the
// kind of disk and the wording, the number of words the form.
#include <string_view>
#include <vector>

#include "ctrl_run.h"
#include "mdadmn.h"
#include "mdcmdcommon.h"

int main(int argc, char** argv) {
    const int type = argc > 0 ? CheckCmdType(argv[0]) : MDCMD_TYPE_UNKNOWN;
    if (type == MDCMD_TYPE_UNKNOWN) {
        const int code = MDCMD_ERR_CMDNAME;
        PrintErrMessage(MDCMD_TYPE_MD, &code);
        return 255;
    }
    g_rscType = type;
    JupSetLang();
    if (isRoot() != 1) {
        const int code = MDCMD_ERR_ROOT;
        PrintErrMessage(type, &code);
        return 255;
    }
    const bool hybrid = type == MDCMD_TYPE_HD;
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    mdctrl::Invocation inv{hybrid, argc, argv, mdctrl::parse(words, hybrid)};
    if (inv.cmd.op == mdctrl::Op::usage) {
        mdctrl::print_usage(hybrid);
        return 255;
    }
    if (inv.cmd.op == mdctrl::Op::nothing) return 0;
    return mdctrl::run(inv);
}
