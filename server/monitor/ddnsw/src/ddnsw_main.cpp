// moxddnsw: keeps a host name registered at a DNS server. Each cycle writes the update
// file, pings the DNS server, looks the name up, registers it again with the update tool
// when the look-up does not show this server's address, looks it up again and pings the
// name. Every command runs with an argument vector in a process group of its own, ended
// at its step's limit or at the end request; the TSIG secret reaches the update file alone
// (owner-only, gone at the cycle's end), never a log line or a command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "addrd.h"
#include "cs_run.h"
#include "ddnsw_text.h"

namespace {

struct DdnswConfig {
    DdnsRecord rec;
    std::string nsupdatecmd = "nsupdate";
    std::string pingcmd = "bin/moxping";
    std::string nslookupcmd = "nslookup";
    std::string ddnswfilepath;
    int nsupdatetout = 30, creatfiletout = 10, pingdnssvtout = 3, pingddnsnametout = 30,
        nslookuptout = 30;
    int nslookupresult = -1;
    int ipflag = 0;
};
DdnswConfig g;

enum Kind { ping_dns = 1, ping_name = 2, lookup = 3, update = 4 };

std::string res(const char* tail) {
    return std::string("/root/resource/ddns@") + addrd::config().object + "/parameters/" + tail;
}
std::string mon(const char* tail) {
    return std::string("/root/monitor/ddnsw@") + addrd::monitor_name() + "/parameters/" + tail;
}

template <class T>
bool required(const std::string& path, T& out, int size = 256, bool srvsep = false) {
    if constexpr (std::is_same_v<T, int>) {
        return addrd::get_int(path, out, srvsep) == 0;
    } else {
        std::vector<char> buf(static_cast<size_t>(size), '\0');
        if (addrd::get_text(path, buf.data(), size, srvsep) != 0) return false;
        out = buf.data();
        return true;
    }
}

template <class T>
void defaulted(const std::string& path, T& out, int size = 1024, bool srvsep = false) {
    if (!required(path, out, size, srvsep)) ADLOG(2, "use default value. (key=%s)", path.c_str());
}

int read_config(const addrd::Config& c) {
    DdnsRecord& r = g.rec;
    if (!required(res("dnsserver/name"), r.dnssvname)) return 98;
    defaulted(res("dnsserver/port"), r.dnssvport);
    defaulted(res("dnsserver/keyname"), r.keyname, 256);
    defaulted(res("dnsserver/keyvalue"), r.keyvalue, 256);
    if (!required(res("host/ddnsname"), r.ddnsname)) return 98;
    if (!required(res("host/ip"), r.ddnsip, 80, true) && !required(res("host/ip"), r.ddnsip, 80))
        return 98;
    defaulted(res("host/recordttl"), r.recordttl);
    defaulted("/root/resource/ddns/parameters/nsupdate/path", g.nsupdatecmd);
    defaulted(mon("nsupdate/timeout"), g.nsupdatetout, 4, true);
    defaulted(mon("createfile/timeout"), g.creatfiletout, 4, true);
    defaulted(mon("ping/path"), g.pingcmd, 1024, true);
    defaulted(mon("ping/dnssvtimeout"), g.pingdnssvtout, 4, true);
    defaulted(mon("ping/ddnsnametimeout"), g.pingddnsnametout, 4, true);
    defaulted(mon("nslookup/path"), g.nslookupcmd, 1024, true);
    defaulted(mon("nslookup/timeout"), g.nslookuptout, 4, true);
    // Each of these lands in the update file or on a command line as one word.
    unsigned char addr[16];
    const int family = r.ddnsip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (!ddnsw_is_hostname(r.dnssvname) || !ddnsw_is_hostname(r.ddnsname) ||
        inet_pton(family, r.ddnsip.c_str(), addr) != 1 ||
        (!r.keyname.empty() && !ddnsw_is_keyname(r.keyname)) ||
        (!r.keyvalue.empty() && !ddnsw_is_base64(r.keyvalue))) {
        ADLOG(1, "invalid setting. (dns->%s ddnsname->%s ddnsip->%s)",
              ddnsw_is_hostname(r.dnssvname) ? "ok" : "ng",
              ddnsw_is_hostname(r.ddnsname) ? "ok" : "ng", r.ddnsip.c_str());
        return 98;
    }
    ADLOG(4, "obj->%s,dns->%s,port->%d", c.object, r.dnssvname.c_str(), r.dnssvport);
    ADLOG(4, "ddnsname->%s,ddnsip->%s, TTL->%d ", r.ddnsname.c_str(), r.ddnsip.c_str(),
          r.recordttl);
    ADLOG(4, "cmd->%s,%s,%s", g.nsupdatecmd.c_str(), g.pingcmd.c_str(), g.nslookupcmd.c_str());
    ADLOG(4, "nsupdatetout->%d,creatfiletout->%d", g.nsupdatetout, g.creatfiletout);
    ADLOG(4, "pingdnssvtout->%d,pingddnsnametout->%d,nslookuptout->%d", g.pingdnssvtout,
          g.pingddnsnametout, g.nslookuptout);
    ADLOG(4, "keyname->%s", r.keyname.c_str());
    return 0;
}

std::vector<std::string> items() {
    return {"ddnsw"};
}

int setup(addrd::Item&) {
    return 0;
}

int kind_code(int kind) {
    return kind == ping_dns ? 6 : kind == ping_name ? 8 : kind == lookup ? 7 : 5;
}

// One command step: 0, 10 (not run or failed), 12 (ended by the end request) or the
// step's time-out code.
int run_step(int kind, const char* step, std::vector<std::string> argv, int limit, int tocode) {
    std::string shown;
    for (const std::string& a : argv) shown += (shown.empty() ? "" : " ") + a;
    static const char* const names[] = {"", "ping", "ping", "nslookup", "nsupdate"};
    ADLOG(4, "%s popen(%s)...", names[kind], shown.c_str());
    if (limit <= 0) {
        ADLOG(1, "thread timeout. process :%s", step);
        addrd::set_resultmsg(tocode, "Time out.");
        return tocode;
    }
    cs::ChildSpec spec;
    auto found = cs::find_program(argv[0]);
    spec.path = found ? *found : argv[0];
    spec.argv = std::move(argv);
    cs::RunIo io;
    io.merged = kind == lookup || kind == update;
    io.stop = [] { return addrd::stopping(); };
    io.max_output = 1024 * 1024;
    const cs::PipedRun run = cs::run_piped(spec, std::chrono::seconds(limit), io);
    const std::string& target = kind == ping_dns ? g.rec.dnssvname : g.rec.ddnsname;
    if (run.result.end == cs::ChildEnd::not_started) {
        ADLOG(1, "popen() failed. (cmdpath=%s, errno=%d)", shown.c_str(), run.result.value);
        if (kind == ping_dns || kind == ping_name)
            addrd::set_resultmsg(kind_code(kind),
                                 kind == ping_dns
                                     ? "Ping can not reach the DNS Server.(dns server=%s)"
                                     : "Ping can not reach virtual host.(%s).",
                                 target.c_str());
        else
            addrd::set_resultmsg(
                kind_code(kind), "%s",
                kind == lookup ? "Nslookup command has failed." : "Nsupdate command has failed.");
        addrd::set_resultmsg(kind_code(kind), "popen() failed.");
        return 10;
    }
    if (run.result.end == cs::ChildEnd::timed_out) {
        if (addrd::term != 0) {
            ADLOG(4, "thread cancel. process :%s", step);
            addrd::set_resultmsg(11, "Thread cancel.");
            addrd::set_resultmsg(12, "Thread cancel finished.");
            return 12;
        }
        ADLOG(1, "thread timeout. process :%s", step);
        if (addrd::abandon == 0) addrd::set_resultmsg(tocode, "Time out.");
        return tocode;
    }
    std::string_view out = run.out;
    while (!out.empty()) {
        const size_t nl = out.find('\n');
        const std::string_view line = out.substr(0, nl);
        out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
        if (line.empty()) continue;
        ADLOG(kind == ping_dns || kind == ping_name ? 8 : 4, "%.*s", static_cast<int>(line.size()),
              line.data());
    }
    if (kind == lookup) {
        g.nslookupresult = ddnsw_lookup_shows(run.out, g.rec.ddnsname, g.rec.ddnsip) ? 0 : 1;
        if (g.nslookupresult == 1)
            ADLOG(1, "nslookup(ddnsname:%s, ddnsip:%s) failed.", g.rec.ddnsname.c_str(),
                  g.rec.ddnsip.c_str());
    }
    if (run.result.end != cs::ChildEnd::exited) {
        ADLOG(1, "popen(%s) failed. (ret=%d, errno=%d)", shown.c_str(), run.result.wait_status, 0);
        addrd::set_resultmsg(10, "popen() failed.");
        return 10;
    }
    if (run.result.value != 0) {
        ADLOG(1, "%s failed. (ret=%d, errno=%d)", shown.c_str(), run.result.value, 0);
        addrd::set_resultmsg(10, "popen() failed.");
        return 10;
    }
    ADLOG(4, "%s succeeded.", shown.c_str());
    return 0;
}

int ping(int kind) {
    const bool dns = kind == ping_dns;
    const int count = dns ? g.pingdnssvtout : g.pingddnsnametout;
    const std::string prog = std::string(addrd::config().inspath) + "/" + g.pingcmd;
    return run_step(kind, "ddnsw_ping",
                    {prog, "-c", std::to_string(count), dns ? g.rec.dnssvname : g.rec.ddnsname},
                    count + 1, 94);
}

int nslookup() {
    return run_step(
        lookup, "ddnsw_nslookup",
        {g.nslookupcmd, g.ipflag ? "-type=AAAA" : "-type=A", g.rec.ddnsname, g.rec.dnssvname},
        g.nslookuptout, 95);
}

int nsupdate() {
    return run_step(update, "ddnsw_nsupdate", {g.nsupdatecmd, "-d", g.ddnswfilepath},
                    g.nsupdatetout, 96);
}

// 0, or 2, 4, 9, 23 and 93 as the update-file step gives them.
int createfile() {
    if (g.creatfiletout <= 0) {
        ADLOG(1, "thread timeout. process :%s", "ddnsw_mon_createfile");
        addrd::set_resultmsg(93, "Time out.");
        return 93;
    }
    const std::string dir = std::string(addrd::config().inspath) + "/work/ddnsw";
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            ADLOG(1, "mkdir failed. (filedir=%s,ret=%d)", dir.c_str(), errno);
            addrd::set_resultmsg(9, "mkdir failed.");
            return 9;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        ADLOG(1, "mkdir failed. (filedir=%s,ret=%d)", dir.c_str(), ENOTDIR);
        addrd::set_resultmsg(9, "mkdir failed.");
        return 9;
    }
    const DdnsRecord& r = g.rec;
    if (r.dnssvname.empty()) ADLOG(1, "dnssvname no exist.");
    if (r.ddnsname.empty()) ADLOG(1, "ddnsname no exist.");
    if (r.ddnsip.empty()) ADLOG(1, "IP no exist.");
    if (r.dnssvname.empty() || r.ddnsname.empty() || r.ddnsip.empty()) return 23;
    g.ddnswfilepath = dir + "/" + addrd::monitor_name() + "_" + addrd::hostname() + "_mon";
    const int fd =
        open(g.ddnswfilepath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        addrd::set_resultmsg(2, "open() failed.(err=%d)", err);
        return 2;
    }
    fchmod(fd, 0600);  // whatever the umask, and a file left by an older run
    if (r.ddnsip.find(':') != std::string::npos) g.ipflag = 1;
    const std::string text = ddnsw_update_text(r);
    const ssize_t n = write(fd, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size())) ADLOG(1, "write() failed. (err=%d)", errno);
    if (close(fd) != 0) addrd::set_resultmsg(4, "close() failed.(err=%d)", errno);
    return 0;
}

void remove_file() {
    if (!g.ddnswfilepath.empty()) unlink(g.ddnswfilepath.c_str());
}

int cycle(addrd::Item& item) {
    g.nslookupresult = -1;
    int R = 0;
    if (int r = createfile(); r != 0) {
        ADLOG(1, "ddnsw_mon_createfile() failed. (nret=%d)", r);
        remove_file();
        return 23;
    }
    struct Removed {
        ~Removed() { remove_file(); }
    } removed;
    // A step ended by the end request, or given up with its cycle, ends the cycle there.
    auto over = [](int r) { return r == 12 || addrd::abandon != 0; };
    int r = ping(ping_dns);
    if (over(r)) return r;
    if (r != 0) {
        R = 6;
        addrd::set_result(&item, R);
    }
    r = nslookup();
    if (over(r)) return r;
    if (g.nslookupresult != 0) {
        r = nsupdate();
        if (over(r)) return r;
        if (r != 0) {
            addrd::set_resultmsg(5, "Nsupdate command has failed.");
            return 5;
        }
        r = nslookup();
        if (over(r)) return r;
        if (r != 0) return 7;
    }
    r = ping(ping_name);
    if (over(r)) return r;
    if (r != 0) return 8;
    if (R == 0) addrd::set_resultmsg(0, "Success.");
    return R;
}

void close_worker(addrd::Item&, bool) {}

int interval() {
    return addrd::config().intv;
}

constexpr addrd::StatusText kTexts[] = {
    {0, "Success.", false},
    {1, "Initialize error.", false},
    {5, "Nsupdate command has failed.", false},
    {7, "Nslookup command has failed.", false},
    {12, "Thread cancel finished.", false},
    {23, "Internal error.(status=0)", false},
    {90, "Memory allocation error.(err=", true},
    {91, "", false},
    {92, "Time out.", false},
    {93, "Time out.", false},
    {94, "Time out.", false},
    {95, "Time out.", false},
    {96, "Time out.", false},
};

std::string message(int status, int detail) {
    char text[128];
    if (status == 6) {
        std::snprintf(text, sizeof text, "Ping can not reach the DNS Server.(dns server=%s)",
                      g.rec.dnssvname.c_str());
        return text;
    }
    if (status == 8) {
        std::snprintf(text, sizeof text, "Ping can not reach virtual host.(%s).",
                      g.rec.ddnsname.c_str());
        return text;
    }
    return addrd::status_text(kTexts, status, detail, "Internal error.(status=");
}

const addrd::Program kDdnsw = {"ddnsw", "ddns", true,  true,         nullptr,  read_config,
                               items,   setup,  cycle, close_worker, interval, message};

}  // namespace

int main(int argc, char** argv) {
    return addrd::run(kDdnsw, argc, argv);
}
