// ESX status row of the VM monitor: each reading runs moxvmwcmd with an argument vector
// and the password on its standard input, and takes the first line it prints. The command
// runs in a process group of its own under the request time-out: at that time-out the
// reading itself ends the group (TERM, then KILL, reaped) and gives 13, within
// VMW_ESX_END_SECONDS, before the daemon's deadline for the reading. So a 13 is written
// only once its command has gone, and readings never pile up.
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs_run.h"
#include "moxmci.h"
#include "moxxml.h"
#include "vm_dspath.h"
#include "vmw.h"

#include "cs_text.h"
namespace {

struct EsxSettings {
    char inspath[1024];
    char hostname[256];
    int32_t guestos;
    int32_t vcenter;
    char datastore[256];
    char esxserverip[46];
    char vchost[1024];
    char vcuser[256];
    char vcpassword[256];
};
EsxSettings gesx;

void ds_trace(int level, const char* text) {
    VMWTRACE(level, "%s", text);
}

// A path cut to its field names another file of the datastore, or none.
int vmpath_too_long(const std::string& path) {
    VMWTRACE(1, "vmpath is too long(%s)", path.c_str());
    return 1;
}

int get_rsc_int(const char* key, int32_t* v) {
    const std::string path =
        std::string("/root/resource/vm@") + stParam.prscname + "/parameters/" + key;
    int size = sizeof *v;
    const int r = xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, v, &size);
    if (r != 0) VMWTRACE(1, "xmllib_get_value(%s, %d)failed.", path.c_str(), r);
    return r;
}

int get_srv_str(const char* key, char* buf, int cap) {
    const std::string path =
        std::string("/root/resource/vm@") + stParam.prscname + "/parameters/" + key;
    int size = cap;
    const int r =
        xmllib_get_srvsep_value(gesx.hostname, path.c_str(), MOXXML_VALUE_STRING, buf, &size);
    if (r != 0) VMWTRACE(1, "xmllib_get_value(%s, %s, %d)failed.", gesx.hostname, path.c_str(), 0);
    return r;
}

int unpack_into(const char* packed, char* out, int cap, bool vcenter) {
    if (int r = mci_unpack_pwd(packed, out, cap); r != 0) {
        if (vcenter)
            VMWTRACE(1, "Unpack vcpassword failed.(errno=%d)", r);
        else
            VMWTRACE(1, "unpack password failed.(errno=%d)", r);
        return 1;
    }
    return 0;
}

}  // namespace

int esx_vmw_init() {
    std::memset(&gesx, 0, sizeof gesx);
    if (gethostname(gesx.hostname, sizeof gesx.hostname - 1) != 0) {
        VMWTRACE(1, "gethostname() failed. (errno=%d)", errno);
        return 1;
    }
    if (char* dot = std::strchr(gesx.hostname, '.')) *dot = '\0';
    int size = sizeof gesx.inspath;
    if (xmllib_get_value("/root/all/path", MOXXML_VALUE_STRING, gesx.inspath, &size) != 0) {
        VMWTRACE(1, "xmllib_get_value(%s, %d)failed.", "/root/all/path", 0);
        return 1;
    }
    if (vmw_get_rsc_str("vmname", stParam.vmname, sizeof stParam.vmname) != 0 ||
        get_rsc_int("guestos/use", &gesx.guestos) != 0)
        return 1;
    if (gesx.guestos == 0 &&
        vmw_get_rsc_str("vmconfigpath", stParam.vmpath, sizeof stParam.vmpath) != 0)
        return 1;
    if (get_rsc_int("vcenter/use", &gesx.vcenter) != 0) return 1;
    if (gesx.guestos == 1) {
        if (gesx.vcenter != 1) {
            VMWTRACE(1, "vcenter should be set.");
            return 1;
        }
        if (vmw_get_rsc_str("guestos/datastore", gesx.datastore, sizeof gesx.datastore) != 0 ||
            get_srv_str("guestos/esxserverip", gesx.esxserverip, sizeof gesx.esxserverip) != 0)
            return 1;
        if (gesx.esxserverip[0] == '\0') {
            VMWTRACE(1, "esxserverip is NULL");
            return 1;
        }
    }
    char packed[528] = {};
    if (gesx.vcenter != 1) {
        if (stParam.vmpath[0] == '\0') {
            VMWTRACE(1, "vmpath should be set if not using vcenter.");
            return 1;
        }
        if (get_srv_str("username", stParam.username, sizeof stParam.username) != 0) return 1;
        if (stParam.username[0] == '\0') {
            VMWTRACE(1, "username is NULL");
            return 1;
        }
        if (get_srv_str("password", packed, sizeof packed) != 0) return 1;
        if (packed[0] == '\0') {
            VMWTRACE(1, "password(path=%s) is NULL", "password");
            return 1;
        }
        if (unpack_into(packed, stParam.password, sizeof stParam.password, false) != 0) return 1;
    } else {
        if (vmw_get_rsc_str("vcenter/host", gesx.vchost, sizeof gesx.vchost) != 0) return 1;
        if (gesx.vchost[0] == '\0') {
            VMWTRACE(1, "host(path=%s) is NULL", "vcenter/host");
            return 1;
        }
        if (gesx.guestos == 1 && stParam.vmname[0] == '\0') {
            VMWTRACE(1, "vmname should be set.");
            return 1;
        }
        if (stParam.vmpath[0] == '\0' && stParam.vmname[0] == '\0') {
            VMWTRACE(1, "vmpath or vmname should be set.");
            return 1;
        }
        if (vmw_get_rsc_str("vcenter/username", gesx.vcuser, sizeof gesx.vcuser) != 0) return 1;
        if (gesx.vcuser[0] == '\0') {
            VMWTRACE(1, "username(path=%s) is NULL", "vcenter/username");
            return 1;
        }
        if (vmw_get_rsc_str("vcenter/password", packed, sizeof packed) != 0) return 1;
        if (packed[0] == '\0') {
            VMWTRACE(1, "password(path=%s) is NULL", "vcenter/password");
            return 1;
        }
        if (unpack_into(packed, gesx.vcpassword, sizeof gesx.vcpassword, true) != 0) return 1;
    }
    std::memset(packed, 0, sizeof packed);
    if (gesx.datastore[0] != '\0') {
        const std::string ds = std::string("[") + gesx.datastore + "] " + stParam.vmname + "/" +
                               stParam.vmname + ".vmx";
        if (!cs::copy_field(stParam.vmpath, ds)) return vmpath_too_long(ds);
    } else if (stParam.vmpath[0] != '\0') {
        std::string ds;
        if (vmcmn::datastore_path("/vmfs/volumes", stParam.vmpath, ds, ds_trace, true) != 0)
            return 1;
        if (!cs::copy_field(stParam.vmpath, ds)) return vmpath_too_long(ds);
    }
    return 0;
}

int esx_vmw_getstatus() {
    const std::string cmd = std::string(gesx.inspath) + "/bin/moxvmwcmd";
    const bool vc = gesx.vcenter == 1;
    cs::ChildSpec spec;
    spec.path = cmd;
    spec.argv = {cmd, "-u", vc ? gesx.vcuser : stParam.username};
    if (stParam.vmpath[0] != '\0' || !vc) {
        spec.argv.insert(spec.argv.end(), {"-x", stParam.vmpath});
    } else {
        spec.argv.insert(spec.argv.end(), {"-n", stParam.vmname});
    }
    spec.argv.insert(spec.argv.end(), {"-m", stParam.pmonname});
    if (vc) {
        spec.argv.insert(spec.argv.end(), {"-h", gesx.vchost, "-v"});
        if (gesx.guestos == 1) spec.argv.insert(spec.argv.end(), {"-i", gesx.esxserverip});
    }
    cs::RunIo io;
    io.input = std::string(vc ? gesx.vcpassword : stParam.password) + "\n";
    io.max_output = 4096;
    io.grace = std::chrono::seconds(VMW_ESX_GRACE_SECONDS);
    const int limit = stParam.reqtimeout > 0 ? stParam.reqtimeout : 1;
    const cs::PipedRun run = cs::run_piped(spec, std::chrono::seconds(limit), io);
    io.input->assign(io.input->size(), '\0');
    if (run.result.end == cs::ChildEnd::not_started) {
        VMWTRACE(1, "cmd open failed.(%s) errno=%d", cmd.c_str(), run.result.value);
        return VMW_STATUS_ERROR;
    }
    if (run.result.end == cs::ChildEnd::timed_out) {
        VMWTRACE(1, "cmd timeout.(%s, %d s)", cmd.c_str(), limit);
        return VMW_TIMEOUT;
    }
    std::string first = run.out.substr(0, run.out.find('\n'));
    if (first.size() > 1023) first.resize(1023);
    if (run.out.find('\n') != std::string::npos) return VMW_STATUS_ERROR;  // "10\n" is not 10
    if (first == "10") return VMW_RUNNING;
    if (first == "11") return VMW_NOT_RUNNING;
    return VMW_STATUS_ERROR;
}

int esx_vmw_term() {
    return 0;
}
