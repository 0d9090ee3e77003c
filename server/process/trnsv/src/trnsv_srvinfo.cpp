// The plug-in "moxgetsrvinfo": "GetNetInfo" lists this server's addresses with their mask
// lengths (IPv4 first, then global IPv6), "GetDevInfo" the devices a configuration may
// choose. Every command runs as its own process group with a pipe and a 60-second bound;
// at the bound the group is killed and reaped.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trnsv.h"
#include "trnsv_srvinfo.h"

namespace {

// net_info gives each of its two runs the full bound, so an address request can take up to about
// 120 seconds; dev_info shares a single bound among its three commands.
constexpr int kBound = 60;  // seconds per command run

// The output of a fixed command line: 0, 1 non-zero exit, 2 killed or not run, 5 time-out.
int run_shell(const std::string& cmd, int timeout, std::string* out) {
    // The variable has two meanings: after a false return it tells why there is no result
    // (kRunTimedOut or something else), after a true return it is the command's own exit status.
    int status = 0;
    if (!trnsv_run_output({"/bin/sh", "-c", cmd}, false, timeout, out, &status))
        return status == kRunTimedOut ? 5 : 2;
    if (status != 0) {
        TRNSVLOG(1, "%s : failed. (ret=%d)", cmd.c_str(), status);
        return 1;
    }
    return 0;
}

// Addresses of both families; the first failing run ends it.
int net_info(std::vector<SrvinfoAddr>* addrs) {
    struct stat st {};
    const bool ifconfig = stat("/sbin/ifconfig", &st) == 0;
    if (!ifconfig) TRNSVLOG(4, "ifconfig not exit.");
    // This order puts the IPv4 entries first in the reply. With ifconfig the same command runs
    // twice and the parser picks one family per pass.
    for (bool ipv6 : {false, true}) {
        const std::string cmd = ifconfig ? "ifconfig" : ipv6 ? "ip -6 addr" : "ip addr";
        std::string out;
        const int rc = run_shell(cmd, kBound, &out);
        if (rc == 5) TRNSVLOG(1, "thread timeout. command :%s", ifconfig ? "ifconfig" : "ip");
        // Addresses of an earlier pass may already be in addrs here; the caller drops them,
        // because it builds the list only for a result of 0.
        if (rc != 0) return rc;
        auto part = ifconfig ? trngetsrvinfo_get_ifconfigaddr(out, ipv6)
                             : trngetsrvinfo_get_ipcmdaddr(out, ipv6);
        addrs->insert(addrs->end(), part.begin(), part.end());
    }
    return 0;
}

// Partitions, disk groups and volume groups, then the fixed entries; one bound for all.
int dev_info(std::vector<SrvinfoDevice>* devs) {
    // The steady clock keeps the deadline right when the system time is changed during a run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kBound);
    // Whole seconds left, rounded down but at least 1: with 12.7 seconds left a command gets 12,
    // and one that starts at or after the deadline still gets 1.
    auto left = [&] {
        return std::max<int>(1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                                     until - std::chrono::steady_clock::now())
                                                     .count()));
    };
    std::string out;
    // fdisk is the one required command: any failure here ends the request, while the listings
    // below may exit with an error and are then skipped.
    int rc = run_shell("fdisk -l", kBound, &out);
    if (rc == 5) TRNSVLOG(1, "thread timeout. command :%s", "fdisk -l");
    if (rc != 0) return rc;
    trngetsrvinfo_add_partitions(out, devs);
    // The exit status of the first pipeline is that of grep, which is 1 when no line is left. A
    // host without disk groups therefore takes the "but ignore" path below and not an error path.
    const char* const optional[] = {
        "vxdisk -q -o alldgs list 2>/dev/null | awk '{ print $4; }' | grep -v '^-$'",
        "vgs -o vg_name --noheadings 2>/dev/null"};
    for (const char* cmd : optional) {
        int status = 0;
        // A run without an exit status, such as a time-out, does end the request, unlike a
        // non-zero exit.
        if (!trnsv_run_output({"/bin/sh", "-c", cmd}, false, left(), &out, &status)) return 2;
        if (status != 0) {
            TRNSVLOG(2, "%s : failed. (ret=%d) but ignore.", cmd, status);
            continue;
        }
        // Comparing pointers is enough, since cmd is taken from this very array.
        if (cmd == optional[0])
            trngetsrvinfo_add_diskgroups(out, devs);
        else
            trngetsrvinfo_add_volumegroups(out, devs);
    }
    trngetsrvinfo_add_fixed(devs);
    return 0;
}

}  // namespace

// Returns 0 on success, 1 for bad arguments or an unknown request, 3 when memory runs out, 16 for
// a time-out of the address commands and 18 for other failures. The reply is calloc memory that
// passes to the caller, who releases it with free. Success can come with a null reply, so the
// caller has to check the pointer.
int moxgetsrvinfo(void* in, int insize, void** out, int* outsize) {
    if (in == nullptr || insize <= 0) {
        TRNSVLOG(1, "invalid idata. (%p %d)", in, insize);
        return 1;
    }
    if (out == nullptr || outsize == nullptr) {
        TRNSVLOG(1, "invalid odata. (%p %p)", static_cast<void*>(out), static_cast<void*>(outsize));
        return 1;
    }
    *out = nullptr;
    *outsize = 0;
    // The request need not end in a zero byte: strnlen stops at insize, so "GetNetInfo" matches as
    // 10 bare bytes and also with zero padding.
    const std::string code(static_cast<const char*>(in),
                           strnlen(static_cast<const char*>(in), static_cast<size_t>(insize)));
    char host[256] = {};
    // The zeroed buffer and the size of one less keep the name terminated even if it is cut.
    if (gethostname(host, sizeof host - 1) != 0) {
        TRNSVLOG(1, "gethostname failed. (ret=%d err=%d)", -1, errno);
        return 18;
    }
    // Keeps the short name, so "node1.test" becomes "node1". Starting at the second character
    // means a leading dot is not taken as the cut.
    if (char* dot = std::strchr(host + 1, '.')) *dot = '\0';
    std::string text = std::string("ComputerName=") + host + "\n";
    if (code == "GetNetInfo") {
        std::vector<SrvinfoAddr> addrs;
        const int rc = net_info(&addrs);
        if (rc == 1) return 0;  // the address command failed: no reply data
        if (rc != 0) return rc == 5 ? 16 : 18;
        text += "IpAddrInfos.Length=" + std::to_string(addrs.size()) + "\n";
        for (size_t i = 0; i < addrs.size(); ++i) {
            const bool v6 = addrs[i].addr.find(':') != std::string::npos;
            text += "IpAddrInfos[" + std::to_string(i) + "]=\"" + (v6 ? "1" : "0") + "\",\"" +
                    addrs[i].addr + "\",\"" + std::to_string(addrs[i].masklen) + "\"\n";
        }
    } else if (code == "GetDevInfo") {
        std::vector<SrvinfoDevice> devs;
        // Every failure becomes 18 here, time-outs and a non-zero exit of fdisk included, unlike
        // the address request above.
        if (int rc = dev_info(&devs); rc != 0) {
            TRNSVLOG(1, "trngetsrvinfo_get_device failed. (ret=%d)", rc);
            return 18;
        }
        text += "DevInfos.Length=" + std::to_string(devs.size()) + "\n";
        for (size_t i = 0; i < devs.size(); ++i)
            text += "DevInfos[" + std::to_string(i) + "]=\"" + std::to_string(devs[i].devtype) +
                    "\",\"" + devs[i].devname + "\"\n";
    } else {
        TRNSVLOG(1, "request code(%s) is invalid.", code.c_str());
        return 1;
    }
    // The extra byte stays zero from calloc and ends the text; the reported size counts it.
    void* reply = std::calloc(text.size() + 1, 1);
    if (reply == nullptr) {
        TRNSVLOG(1, "malloc() failed. (err=%d)", errno);
        return 3;
    }
    std::memcpy(reply, text.data(), text.size());
    *out = reply;
    *outsize = static_cast<int>(text.size() + 1);
    return 0;
}
