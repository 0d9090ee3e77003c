// moxdiskw: one check of one disk, file or server per run, judged by the resource monitor
// from the exit status and the description left in the resource-management segment.
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <string>

#include "diskw.h"
#include "monframe.h"
#include "moxxml.h"

namespace {

void frame_line(int level, const char* func, const char* text) {
    trace(level, __FILE__, __LINE__, func, "%s", text);
}

void kill_ping() {
    if (pid_t g = diskw_ping_group.load(); g > 0) kill(-g, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    diskw_clear_message();
    if (xmllib_init("diskw") != 0) return 24;
    if (xmllib_load_config() != 0) {
        xmllib_term();
        return 25;
    }
    if (xmllib_load_policy("diskw") != 0) {
        xmllib_unload_config();
        xmllib_term();
        return 26;
    }
    xmllib_unload_policy("diskw");
    traceopen("diskw");
    bool xml_held = true;
    monframe::Frame frame(frame_line, __func__);
    frame.attach("shmrm_attach() failed. (ret=1)", "shmcm_attach() failed. (ret=1)");

    static DISKW_INFO info;
    std::memset(&info, 0, sizeof info);
    int objectflag = 0;
    int ret = 0;
    if (geteuid() != 0) {
        TR(1, "Not root. (uid=%d)", static_cast<int>(geteuid()));
        ret = 21;
    } else if ((ret = diskw_parse_args(argc, argv, &info, &objectflag)) == 0) {
        ret = diskw_xml_get_config(&info, objectflag);
        if (ret != 0) TR(1, "diskw_xml_get_config(%p) failed. (ret=%d)", &info, ret);
        xmllib_unload_config();
        xmllib_term();
        xml_held = false;
        if (ret == 0) {
            info.timeout = (info.timeout - info.margin) * frame.ratio();
            ret = diskw_check(&info);
            if (ret != 0 && strcasecmp(info.method, "READ(vxvm)") == 0) diskw_act_vxvmcmd(&info);
        }
    }
    if (ret != 21) {
        const std::string text = diskw_message();
        frame.describe("diskw", info.name, text.empty() ? "Success." : text.c_str(),
                       monframe::kRecordWidth);
    }
    if (bindflag != 0 && info.unbind != 0) diskw_unbind_act(&info);
    // A worker given up after a time-out may hang in the kernel; the ping it started goes
    // with the run.
    return frame.finish(ret, diskw_abandoned(),
                        {.abandon = kill_ping,
                         .release =
                             [&xml_held] {
                                 if (!xml_held) return;
                                 xmllib_unload_config();
                                 xmllib_term();
                             },
                         .close_trace = [] { traceclose(); }});
}
