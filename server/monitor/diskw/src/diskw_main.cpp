// moxdiskw: one check of one disk, file or server per run, judged by the resource monitor
// from the exit status and the description left in the resource-management segment.
#include <unistd.h>

#include <csignal>

#include <cstring>

#include "diskw.h"
#include "moxipc.h"
#include "moxxml.h"
#include "shmrm.h"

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
    const bool rm_attached = shmrm_attach() == 0;
    if (!rm_attached) TR(2, "shmrm_attach() failed. (ret=%d)", 1);
    const bool cm_attached = shmcm_attach() == 0;
    if (!cm_attached) TR(2, "shmcm_attach() failed. (ret=%d)", 1);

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
            int ratio = 0;
            int period = 0;
            if (!cm_attached || shmcm_getratio(&ratio, &period) != 0 || ratio <= 0) ratio = 1;
            TR(4, "ratio:%d", ratio);
            info.timeout = (info.timeout - info.margin) * ratio;
            ret = diskw_check(&info);
            if (ret != 0 && strcasecmp(info.method, "READ(vxvm)") == 0) diskw_act_vxvmcmd(&info);
        }
    }
    if (ret != 21 && info.name[0] != '\0' && rm_attached) {
        std::string text = diskw_message();
        if (text.empty()) text = "Success.";
        char buf[128] = {};
        std::memcpy(buf, text.data(), std::min(text.size(), sizeof buf - 1));
        if (int r = shmrm_setdescript(nullptr, "diskw", info.name, buf, sizeof buf); r != 0)
            TR(2, "shmrm_setdescript() failed. (ret=%d)", r);
    }
    if (bindflag != 0 && info.unbind != 0) diskw_unbind_act(&info);
    TR(4, "ret(%d)", ret);
    // A worker given up after a time-out may hang in the kernel: the run ends here.
    if (diskw_abandoned()) {
        if (pid_t g = diskw_ping_group.load(); g > 0) kill(-g, SIGKILL);
        traceclose();
        _exit(ret);
    }
    if (cm_attached) shmcm_detach();
    if (rm_attached) shmrm_detach();
    if (xml_held) {
        xmllib_unload_config();
        xmllib_term();
    }
    traceclose();
    return ret;
}
