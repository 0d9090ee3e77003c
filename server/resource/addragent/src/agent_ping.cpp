// Duplicate-address check: is any host already answering at the address (or, with
// "allip", at any of the resource's per-server addresses)? One thread per address, each
// with its own retries; the ping program runs with an argument vector, never a shell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "addragent.h"
#include "cs_enum.h"
#include "cs_fd.h"
#include "cs_run.h"
#include "cs_text.h"
#include "tracersc.h"

namespace {

struct IP_INFO {
    int ret = 0;
    char addr[46] = "";
    ADDR_INFO* pinfo = nullptr;
};

bool is_mac(std::string_view w) {
    int parts = 1;
    for (char c : w) {
        if (c == ':')
            ++parts;
        else if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return parts == 6 || parts == 20;
}

// The answering host's MAC, for the log only.
int get_macaddr_v4(const ADDR_INFO* p, const char* addr, std::string& mac) {
    auto prog = cs::find_program(p->arpcmd);
    if (!prog) return 12;
    cs::ChildSpec spec;
    spec.path = *prog;
    spec.argv = {*prog, "-n", addr};
    const auto run = cs::run_captured(spec, std::chrono::seconds(30));
    cs::for_each_line(run.error, [&](std::string_view line) {
        TR(4, "%s said: %.*s", p->arpcmd, static_cast<int>(line.size()), line.data());
    });
    if (run.result.end == cs::ChildEnd::not_started) return 12;
    if (run.result.end != cs::ChildEnd::exited) {
        TR(1, "Command failed. (%s(%s), errno=%d)", "pclose", p->arpcmd, 0);
        return 11;
    }
    if (run.result.value != 0) {
        TR(1, "Command failed. (%s, ret=%d)", p->arpcmd, run.result.value);
        return 3;
    }
    std::string_view out = run.output;
    while (!out.empty()) {
        const size_t nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            size_t j = line.find(' ', i);
            if (j == std::string_view::npos) j = line.size();
            if (j > i && is_mac(line.substr(i, j - i))) {
                mac.assign(line.substr(i, j - i));
                return 0;
            }
            i = j;
        }
        if (nl == std::string_view::npos) break;
        out.remove_prefix(nl + 1);
    }
    return 26;
}

int chk_ip_response(IP_INFO* ip) {
    const ADDR_INFO* p = ip->pinfo;
    char prog[2100];
    std::snprintf(prog, sizeof prog, "%s/%s", inspath, p->pingcmd);
    struct stat st {};
    if (stat(prog, &st) != 0) {
        TR(1, "%s: Command not found.", prog);
        return 13;
    }
    cs::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    cs::ChildSpec spec;
    spec.path = prog;
    spec.argv = {prog, "-c", std::to_string(p->pingtout), ip->addr};
    spec.stdio[0] = spec.stdio[1] = spec.stdio[2] = null.get();
    TR(4, "system(\"%s\" -c %d %s > /dev/null 2>&1)...", prog, p->pingtout, ip->addr);
    const cs::ChildResult r = cs::run_child(spec);
    if (r.end != cs::ChildEnd::exited) {
        TR(1, "ping to %s failed (before system()).", ip->addr);
        return 11;
    }
    if (r.value == 1) return 0;
    if (r.value != 0) {
        TR(1, "ping to %s failed (after system()).", ip->addr);
        return 2;
    }
    std::string mac;
    const int m = ipv6flag ? 1 : get_macaddr_v4(p, ip->addr, mac);
    if (m == 0)
        TR(1, "%s is already exist.(macaddr : %s)", ip->addr, mac.c_str());
    else
        TR(1, "%s is already exist. (ret=%d)", ip->addr, m);
    return 15;
}

void ping_retry(IP_INFO* ip, bool deact) {
    const ADDR_INFO* p = ip->pinfo;
    int ret = chk_ip_response(ip);
    for (int n = 1; ret != 0 && n <= p->pingretry; ++n) {
        sleep(static_cast<unsigned>(std::max(p->pinginterval, 0)));
        TR(4, "ping(%s) retry start, count=%d.", ip->addr, n);
        ret = chk_ip_response(ip);
    }
    if (ret == 0) {
        TR(8, "%s_chk_ip_response(%s) succeeded.", addr_kind->type, ip->addr);
    } else {
        if (ret == 15 && !deact) addr_kind->address_in_use(__FILE__, __LINE__, __func__, ip->addr);
        if (p->pingretry > 0) TR(1, "ping(%s) retry failed.", ip->addr);
    }
    ip->ret = ret;
}

// Addresses of the check: with "allip", the common and every per-server address.
std::vector<IP_INFO> addresses(ADDR_INFO* p, bool deact) {
    std::vector<IP_INFO> out(1);
    cs::copy_field(out[0].addr, p->addr);
    if (deact || !p->pingallip) return out;
    char path[256];
    const char* type = addr_kind->type;
    std::snprintf(path, sizeof path, "/root/resource/%s@%s/server", type, p->rscname);
    int size = 0;
    int r = xmllib_enum_value(path, nullptr, &size);
    std::vector<char> names;
    if (r == MOX_XMLERR_NOTENOUGH_SIZE && size > 0)
        r = cs::read_enumeration(path, &names, &size);
    else if (r == MOX_XMLERR_NOTENOUGH_SIZE)
        r = 0;  // no server of its own
    // A list that could not be read whole is not counted past the names that were read.
    if (r != 0) {
        TR(4, "ping ip=%s only.", p->addr);
        return out;
    }
    const int count = size / MOXXML_ENUM_ENTRY_LEN;
    std::vector<IP_INFO> all;
    auto add = [&](const char* value) {
        IP_INFO ip;
        std::string_view v(value);
        v = v.substr(0, v.find_first_of(addr_kind->address_end));
        std::snprintf(ip.addr, sizeof ip.addr, "%.*s", static_cast<int>(v.size()), v.data());
        all.push_back(ip);
    };
    char value[82] = "";
    int vsize = sizeof value;
    std::snprintf(path, sizeof path, "/root/resource/%s@%s/parameters/ip", type, p->rscname);
    bool ok = count > 0 && xmllib_get_value(path, MOXXML_VALUE_STRING, value, &vsize) == 0;
    if (ok) add(value);
    for (int i = 0; ok && i < count; ++i) {
        std::snprintf(path, sizeof path, "/root/resource/%s@%s/server@%s/parameters/ip", type,
                      p->rscname, names.data() + static_cast<size_t>(i) * MOXXML_ENUM_ENTRY_LEN);
        vsize = sizeof value;
        ok = xmllib_get_value(path, MOXXML_VALUE_STRING, value, &vsize) == 0;
        if (ok) add(value);
    }
    if (!ok) {
        TR(2, "ping ip=%s only.", p->addr);
        return out;
    }
    return all;
}

}  // namespace

int addr_ping(ADDR_INFO* p, bool deact) {
    std::vector<IP_INFO> ips = addresses(p, deact);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ips.size(); ++i) {
        ips[i].pinfo = p;
        try {
            threads.emplace_back(ping_retry, &ips[i], deact);
        } catch (const std::system_error& e) {
            TR(1, "pthread_create(%s_ping_retry) failed. (ip=%s,errno=%d,ret=%d)", addr_kind->type,
               ips[i].addr, e.code().value(), e.code().value());
            ips[i].ret = 22;
        }
    }
    for (auto& t : threads) t.join();
    int ret = 0;
    for (const IP_INFO& ip : ips)
        if (ip.ret != 0) ret = ip.ret;
    if (ret != 0 && !deact && p->pingforce) {
        TR(2, "force act %s(%s)!", addr_kind->type, p->addr);
        addr_kind->activated_by_force(__FILE__, __LINE__, __func__, p->addr);
        ret = 0;
    }
    if (ret == 15)
        addr_text("IP address was already used.");
    else if (ret != 0)
        addr_text_status(ret);
    return ret;
}
