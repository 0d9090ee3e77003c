// The timeout-ratio command: validates a ratio and a period against the maxima of its
// policy and asks the local control daemon to apply them on every server that is up, or
// shows the ratio in force. It keeps nothing itself.
#include <unistd.h>

#include <strings.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "apicl.h"
#include "cmdframe.h"
#include "moxxml.h"

namespace {

struct MOX_TORATIO_OPTION {
    int sflag;
    uint32_t ratio;
    uint32_t time;
    uint16_t port;
};

CmdFrame frame("toratio");
int maxratio = 0;
int maxtime = 0;

bool is_opt(const char* arg, const char* name) {
    return strcasecmp(arg, name) == 0;
}

int read_max(const char* rest, int* value) {
    char key[64];
    std::snprintf(key, sizeof key, "/root/toratio/max/%s", rest);
    int size = sizeof(int);
    int rc = xmllib_get_value(key, MOXXML_VALUE_INT, value, &size);
    tracexml(rc, CMDFRAME_AT, "xmllib_get_value(%s)", key);
    return rc == 0 ? 0 : rc | CMD_XMLERR_BASE;
}

int getinfo() {
    if (int rc = cmdframe_getinfo(frame, false); rc != 0) return rc;
    if (int rc = read_max("ratio", &maxratio); rc != 0) return rc;
    return read_max("time", &maxtime);
}

// "<number><one unit letter>": minutes, hours or days.
int parse_period(const char* text, uint32_t* seconds) {
    CMD_TRACE(4, "maxtime is %d day", maxtime / 86400);
    const std::string_view s(text);
    size_t i = 0;
    int base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    } else if (!s.empty() && s[0] == '0') {
        base = 8;
    }
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), n, base);
    if (ec != std::errc() || p + 1 != s.data() + s.size()) return 21;
    uint64_t unit = 0;
    switch (*p) {
        case 'm':
        case 'M':
            unit = 60;
            break;
        case 'h':
        case 'H':
            unit = 3600;
            break;
        case 'd':
        case 'D':
            unit = 86400;
            break;
        default:
            return 21;
    }
    if (n == 0) return 21;
    if (n > static_cast<uint64_t>(maxtime) / unit) return 22;
    *seconds = static_cast<uint32_t>(n * unit);
    return 0;
}

int ckopt(int argc, char** argv, MOX_TORATIO_OPTION* opt) {
    if (int rc = cmdframe_ckargc(argc, 2, 7); rc != 0) return rc;
    bool timegiven = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* v = nullptr;
        if (is_opt(arg, "--help")) return CMD_HELP;
        if (is_opt(arg, "-r")) {
            if (cmdframe_value(argc, argv, &i, 1024, &v) != 0) return CMD_ERR_OPTION;
            unsigned int r = 0;
            if (int rc = cknum_uint(v, &r); rc != 0) return rc;
            if (r > static_cast<unsigned int>(maxratio)) return 20;
            opt->ratio = r;
        } else if (is_opt(arg, "-t")) {
            if (cmdframe_value(argc, argv, &i, 1024, &v) != 0) return CMD_ERR_OPTION;
            if (int rc = parse_period(v, &opt->time); rc != 0) return rc;
            timegiven = true;
        } else if (is_opt(arg, "-i")) {
            opt->ratio = 1;
        } else if (is_opt(arg, "-s")) {
            ++opt->sflag;
        } else if (is_opt(arg, "-p")) {
            if (cmdframe_value(argc, argv, &i, 1024, &v) != 0) return CMD_ERR_OPTION;
            if (int rc = cknum_ushort(v, &opt->port); rc != 0) return rc;
        } else {
            return CMD_ERR_OPTION;
        }
    }
    if (opt->sflag != 0) return opt->ratio != 0 || timegiven ? CMD_ERR_OPTION : 0;
    if (opt->ratio == 0) return 19;
    if (opt->ratio == 1 && timegiven) return CMD_ERR_OPTION;
    if (opt->ratio >= 2 && !timegiven) return CMD_ERR_OPTION;
    return 0;
}

void usage(const char* name) {
    std::printf("\n");
    std::printf("Usage: %s -r <ratio> -t <time>  : set\n", name);
    std::printf("       %s -i                    : initialize\n", name);
    std::printf("       %s -s                    : status\n", name);
    std::printf("\n");
    std::fflush(stdout);
}

void printhelp(const char* name) {
    usage(name);
    std::printf("  -r  specify 'Ratio'.\n");
    std::printf("  -t  specify 'Time'.\n");
    std::printf("      m(inutes) h(ours) d(ays)\n");
    std::printf("  -i  Initialize option.\n");
    std::printf("  -s  get present 'ratio Status'.\n");
    std::printf("\n");
    std::fflush(stdout);
}

int gettoratio(const char* host) {
    MOX_CLS_INFO info{};
    int size = sizeof info;
    int rc = apiclw_clsinfo_get(host, &info, &size);
    traceapicl(rc, CMDFRAME_AT, "apiclw_clsinfo_get(%s)", host);
    if (rc != 0) return rc;
    std::printf("present toratio : %u\n", info.toratio);
    std::fflush(stdout);
    return 0;
}

int toratioend(const char* file, int line, const char* func, int ret) {
    return cmdframe_end(frame, file, line, func, "toratioend", ret);
}

int work(const MOX_TORATIO_OPTION& opt) {
    int rc = apicl_init("toratio");
    traceapicl(rc, CMDFRAME_AT, "apicl_init(toratio)");
    if (rc != 0) return rc;
    ++frame.apicl;
    apicl_setport(opt.port, 0);
    char host[256] = {};
    if (cmd_gethostname(host) != 0) return CMD_ERR_INTERNAL;
    if (opt.sflag == 0) {
        rc = apiclw_allto_extend(host, opt.ratio, opt.time);
        traceapicl(rc, CMDFRAME_AT, "apiclw_allto_extend(%s, %u, %u)", host, opt.ratio, opt.time);
    } else {
        notprint_suc();
        rc = gettoratio(host);
    }
    if (rc == 0x8000014) return CMD_ERR_SV_SOME;
    if (rc == 0x8000040) return CMD_ERR_SV_EXIST;
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = cmdframe_namecheck(argv[0], "moxtoratio", nullptr); rc != 0) return rc;
    const char* slash = std::strrchr(argv[0], '/');
    const char* name = slash != nullptr ? slash + 1 : argv[0];
    if (getuid() != 0) return toratioend(CMDFRAME_AT, CMD_ERR_ROOT);
    int rc = cmdframe_xmlinit(frame);
    if (rc == 0) rc = getinfo();
    if (rc != 0) return toratioend(CMDFRAME_AT, rc);
    cmdframe_setcore(frame);
    MOX_TORATIO_OPTION opt{};
    if (rc = ckopt(argc, argv, &opt); rc != 0) {
        toratioend(CMDFRAME_AT, rc);
        if (rc == CMD_HELP) {
            printhelp(name);
            return 0;
        }
        usage(name);
        return CMD_ERR_OPTION;
    }
    return toratioend(CMDFRAME_AT, work(opt));
}
