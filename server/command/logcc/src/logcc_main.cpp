// moxlogcc: collects one log archive per server into an output directory. By default every
// server of the cluster (node list from the transaction server of the local or the -h
// server) or the -n servers: connect, archive size, transfer, each phase on all servers in
// parallel through the transaction client, with a line per failed server. -l runs the
// collection script of the local server instead (logcc_local.cpp).
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cs_format.h"
#include "cs_text.h"
#include "logcc.h"
#include "moxtrncl.h"
#include "moxxml.h"

CmdFrame gframe("logcc");
LogccRun grun;

namespace {

struct MOX_LOGCC_OPTION {
    unsigned short port = 0;
    int nodenum = 0;
    int selflag = 0;
    char desthost[256] = {};
    std::vector<std::string> pnode;
};

bool opt_local = false;
bool opt_wm = false;

// Transaction client state the end routine releases.
bool trncl_used = false;
std::vector<char> nodebuf;
PTRNCL_NODE_INFO connlist = nullptr;  // the nodes handed to trncl_connect
void* hdl = nullptr;

void usage(const char* name) {
    std::printf("\n");
    std::printf("Usage: The all hosts are collected.\n");
    std::printf("         %s [-h host_name] [-t collect_type]\n", name);
    std::printf("                  [-r syslog_rotate_number] [-o path]\n");
    std::printf("     : The target hosts are specified and collected.\n");
    std::printf("         %s -n targetnode1 -n targetnode2... [-t collect_type]\n", name);
    std::printf("                  [-r syslog_rotate_number] [-o path]\n");
    std::printf("     : Only local host is collected.\n");
    std::printf("         %s -l [-t collect_type]\n", name);
    std::printf("                  [-r syslog_rotate_number] [-o path]\n");
    std::printf("\n");
    std::fflush(stdout);
}

void printhelp(const char* name) {
    usage(name);
    std::printf("  -h           : the config is read in specified host and executed.\n");
    std::printf("  -l, --local  : execute on local host.\n");
    std::printf("  -n           : execute on target host.\n");
    std::printf("                    two or more -n option can be specified. (MAX=%d)\n",
                grun.maxnode);
    std::printf("  -o           : a log archive is created to specified path.\n");
    std::printf("  -r           : specify number of syslog's rotation.\n");
    std::printf("  -t           : specify collection type.\n");
    std::printf("\n");
    std::fflush(stdout);
}

void trace_status(int level, int i, const char* host, int status) {
    char name[128];
    makeerrstr_trnclstat(status, name);
    CMD_TRACE(level, "sv%d=%s status (%#x %s)", i, host, static_cast<unsigned>(status), name);
}

int logccend(const char* file, int line, const char* func, int ret) {
    if (trncl_used) {
        if (hdl != nullptr) {
            tracetrncl(trncl_disconnect(hdl, connlist), CMDFRAME_AT, "trncl_disconnect()");
            hdl = nullptr;
            int i = 0;
            for (auto* nd = connlist; nd != nullptr; nd = nd->next, ++i)
                trace_status(nd->nstatus > 1 || nd->nstatus < 0 ? 1 : 4, i, nd->szhost,
                             nd->nstatus);
        }
        nodebuf.clear();
        connlist = nullptr;
        tracetrncl(trncl_terminate(), CMDFRAME_AT, "trncl_terminate()");
        trncl_used = false;
    }
    return cmdframe_end(gframe, file, line, func, "logccend", ret);
}

int read_int(const char* key, int* value) {
    int size = sizeof(int);
    const int rc = xmllib_get_value(key, MOXXML_VALUE_INT, value, &size);
    tracexml(rc, CMDFRAME_AT, "xmllib_get_value(%s)", key);
    return rc != 0 ? rc | CMD_XMLERR_BASE : 0;
}

int read_text(const char* key, char* value, int cap) {
    int size = cap;
    const int rc = xmllib_get_value(key, MOXXML_VALUE_STRING, value, &size);
    tracexml(rc, CMDFRAME_AT, "xmllib_get_value(%s)", key);
    value[cap - 1] = '\0';
    return rc != 0 ? rc | CMD_XMLERR_BASE : 0;
}

int getinfo() {
    if (int rc = cmdframe_getinfo(gframe, false); rc != 0) return rc;
    grun.dirpath[0] = grun.fname[0] = grun.coltype[0] = '\0';
    if (int rc = read_int("/root/all/num/server", &grun.maxnode); rc != 0) return rc;
    CMD_TRACE(4, "maxnode : %d", grun.maxnode);
    char path[1024] = {};
    if (int rc = read_text("/root/logcc/path", path, sizeof path); rc != 0) return rc;
    CMD_TRACE(4, "path : %s", path);
    if (int rc = read_int("/root/logcc/syslog", &grun.rotate); rc != 0) return rc;
    CMD_TRACE(4, "rotate  : %d", grun.rotate);
    if (int rc = read_text("/root/logcc/pattern", grun.coltype, sizeof grun.coltype); rc != 0)
        return rc;
    CMD_TRACE(4, "coltype : %s", grun.coltype);
    if (int rc = read_text("/root/logcc/archive/path", grun.dirpath, sizeof grun.dirpath); rc != 0)
        return rc;
    CMD_TRACE(4, "dirpath : %s", grun.dirpath);
    if (int rc = read_text("/root/logcc/archive/name", grun.fname, sizeof grun.fname); rc != 0)
        return rc;
    CMD_TRACE(4, "fname   : %s", grun.fname);
    return 0;
}

int ckopt(int argc, char** argv, MOX_LOGCC_OPTION* opt) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = nullptr;
        if (strcasecmp(a, "--help") == 0) return CMD_HELP;
        if (strcasecmp(a, "-h") == 0) {
            if (cmdframe_value(argc, argv, &i, 255, &v) != 0) return CMD_ERR_OPTION;
            cs::copy_field(opt->desthost, v);
        } else if (strcasecmp(a, "-p") == 0) {
            if (cmdframe_value(argc, argv, &i, SIZE_MAX, &v) != 0) return CMD_ERR_OPTION;
            if (int rc = cknum_ushort(v, &opt->port); rc != 0) return rc;
        } else if (strcasecmp(a, "-r") == 0) {
            if (cmdframe_value(argc, argv, &i, SIZE_MAX, &v) != 0) return CMD_ERR_OPTION;
            int n = 0;
            if (int rc = cknum_int(v, &n); rc != 0) return rc;
            if (n < 0 || n > 99) return 23;
            grun.rotate = n;
        } else if (strcasecmp(a, "-t") == 0) {
            if (i + 1 >= argc) return CMD_ERR_OPTION;
            v = argv[++i];
            bool known = false;
            for (const char* t : {"type1", "type2", "type3", "type4"})
                known = known || strcasecmp(v, t) == 0;
            if (!known) return 24;
            cs::copy_field(grun.coltype, v);
        } else if (strcasecmp(a, "-o") == 0) {
            if (cmdframe_value(argc, argv, &i, 1023, &v) != 0) return CMD_ERR_OPTION;
            cs::copy_field(grun.outdir, v);
        } else if (strcasecmp(a, "-n") == 0) {
            if (cmdframe_value(argc, argv, &i, 255, &v) != 0) return CMD_ERR_OPTION;
            if (opt->nodenum >= grun.maxnode) return 25;
            opt->pnode.emplace_back(v);
            ++opt->nodenum;
        } else if (strcasecmp(a, "--wm") == 0) {
            opt_wm = true;
        } else if (strcasecmp(a, "-l") == 0 || strcasecmp(a, "--local") == 0) {
            opt_local = true;
        } else {
            return CMD_ERR_OPTION;
        }
    }
    if (opt->desthost[0] != '\0' && opt->nodenum > 0) return CMD_ERR_OPTION;
    if (opt_local && (opt_wm || opt->nodenum > 0 || opt->desthost[0] != '\0' || opt->port != 0))
        return CMD_ERR_OPTION;
    return 0;
}

// A relative -o is taken from the start directory and must exist.
int resolve_outdir() {
    if (grun.outdir[0] == '\0' || grun.outdir[0] == '/') return 0;
    std::string p = grun.startdir;
    if (p.empty() || p.back() != '/') p += '/';
    p += grun.outdir;
    char real[PATH_MAX];
    if (realpath(p.c_str(), real) == nullptr || std::strlen(real) >= sizeof grun.outdir) {
        CMD_TRACE(1, "realpath(%s) failed. (err=%d)", p.c_str(), errno);
        return CMD_ERR_INTERNAL;
    }
    cs::copy_field(grun.outdir, std::string_view(real));  // fits: measured above
    return 0;
}

struct Server {
    const char* name;
    int status;
};

// The check after each phase: 0, 33 or 0x4000007.
int check(const std::vector<Server>& svs, const char* line, bool print_all) {
    const int n = static_cast<int>(svs.size());
    int failed = 0;
    int busy = 0;
    for (int i = 0; i < n; ++i) {
        const Server& s = svs[static_cast<size_t>(i)];
        const bool bad = s.status < 0 || s.status > 1;
        if (bad) {
            ++failed;
            if (s.status == TRANS_RES_STAT_FAIL_BUSY) ++busy;
            trace_status(1, i, s.name, s.status);
        }
        if (line != nullptr && (bad || print_all)) {
            char text[128];
            makeerrstr_trnclsvstat(s.status, text);
            std::printf("%s %s : %s\n", line, s.name, text);
        }
    }
    std::fflush(stdout);
    if (n > 0 && busy == n) return CMD_ERR_SV_BUSY;
    if (failed == n) return CMD_TRNCLERR_BASE | TRNCL_RET_FAIL_SERVER;
    if (failed > 0 && opt_wm) return busy > 0 ? CMD_ERR_SV_BUSY : CMD_TRNCLERR_BASE | 7;
    return 0;
}

bool valid_name(const char* host) {
    return cs::plain_file_name(std::string_view(host, strnlen(host, TRNCL_HOST_LEN)));
}

int nodelist(MOX_LOGCC_OPTION* opt) {
    if (opt->nodenum > 0) {
        nodebuf.assign(sizeof(TRNCL_NODE_INFO) * static_cast<size_t>(opt->nodenum), 0);
        auto* nd = reinterpret_cast<PTRNCL_NODE_INFO>(nodebuf.data());
        for (int i = 0; i < opt->nodenum; ++i) {
            cs::copy_field(nd[i].szhost, opt->pnode[static_cast<size_t>(i)]);
            nd[i].next = i + 1 < opt->nodenum ? &nd[i + 1] : nullptr;
        }
        return 0;
    }
    char host[256] = {};
    if (opt->desthost[0] != '\0') {
        cs::copy_field(host, opt->desthost);
    } else if (cmd_gethostname(host) != 0) {
        CMD_TRACE(1, "gethostname() failed. (errno=%d)", errno);
        return CMD_ERR_INTERNAL;
    }
    int num = 0;
    int size = 0;
    int status = 0;
    int rc = trncl_getnodelist(host, opt->port, nullptr, &num, &size, &status);
    tracetrncl(rc, CMDFRAME_AT, "trncl_getnodelist(%s)", host);
    if (rc == TRNCL_RET_FAIL_SERVER) trace_status(1, 0, host, status);
    if (rc != 0) return CMD_ERR_GETNODE;
    if (size <= 0) {
        CMD_TRACE(1, "trncl_getnodelist(%s) size error.", host);
        return CMD_ERR_INTERNAL;
    }
    nodebuf.assign(static_cast<size_t>(size), 0);
    rc = trncl_getnodelist(host, opt->port, reinterpret_cast<PTRNCL_NODE_INFO>(nodebuf.data()),
                           &num, &size, &status);
    tracetrncl(rc, CMDFRAME_AT, "trncl_getnodelist(%s)", host);
    if (rc == TRNCL_RET_FAIL_SERVER) trace_status(1, 0, host, status);
    if (rc != 0) {
        nodebuf.clear();
        return CMD_ERR_GETNODE;
    }
    opt->nodenum = num;
    return 0;
}

int collect(MOX_LOGCC_OPTION* opt) {
    char dir[sizeof grun.outdir];
    if (grun.outdir[0] == '\0') {
        // A folder cut to the buffer would be made, and written, somewhere else.
        if (!cs::format_field(dir, "%s%s", gframe.inspath, grun.dirpath)) {
            CMD_TRACE(1, "dirpath=%s%s too long.", gframe.inspath, grun.dirpath);
            return CMD_ERR_INTERNAL;
        }
    } else {
        cs::copy_field(dir, grun.outdir);
    }
    if (moxmkdir(dir) != 0) {
        CMD_TRACE(1, "dirpath=%s make failed.", dir);
        return CMD_ERR_INTERNAL;
    }
    cs::copy_field(grun.outdir, dir);

    if (int rc = trncl_initialize(); rc != 0) {
        tracetrncl(rc, CMDFRAME_AT, "trncl_initialize()");
        return CMD_TRNCLERR_BASE | rc;
    }
    trncl_used = true;
    if (int rc = nodelist(opt); rc != 0) return rc;

    // Server names become file names: a name that could leave the output directory is
    // reported as not connected and takes no further part.
    std::vector<PTRNCL_NODE_INFO> order;
    std::vector<PTRNCL_NODE_INFO> usable;
    for (auto* nd = reinterpret_cast<PTRNCL_NODE_INFO>(nodebuf.data()); nd != nullptr;
         nd = nd->next) {
        CMD_TRACE(4, "connect_sv%zu=%s", order.size(), nd->szhost);
        order.push_back(nd);
        if (valid_name(nd->szhost)) {
            usable.push_back(nd);
        } else {
            CMD_TRACE(1, "invalid server name. (sv=%s)", nd->szhost);
            nd->nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
        }
    }
    for (size_t k = 0; k < usable.size(); ++k)
        usable[k]->next = k + 1 < usable.size() ? usable[k + 1] : nullptr;
    connlist = usable.empty() ? nullptr : usable.front();
    if (connlist != nullptr) {
        const int rc = trncl_connect(connlist, opt->port, &hdl);
        tracetrncl(rc, CMDFRAME_AT, "trncl_connect()");
        if (rc != 0 && rc != TRNCL_RET_FAIL_SERVER) return CMD_ERR_CONNECT;
    }
    std::vector<Server> svs;
    for (auto* nd : order) svs.push_back({nd->szhost, nd->nstatus});
    if (check(svs, "Connect", false) != 0) return CMD_ERR_CONNECT;

    auto conns = [] {
        std::vector<PTRNCL_CONNECTION_INFO> out;
        for (auto* cn = static_cast<PTRNCL_CONNECTION_INFO>(hdl); cn != nullptr; cn = cn->next)
            out.push_back(cn);
        return out;
    }();
    auto statuses = [&conns] {
        std::vector<Server> out;
        for (auto* cn : conns) out.push_back({cn->cnhost, cn->status});
        return out;
    };
    for (auto* cn : conns) {
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        TRNCL_ARSIZE_INFO& a = cn->datainfo.arsize;
        a.logcflg = TRANS_FLAG_ON;
        const std::string dpath = std::string(grun.outdir) + "/" + cn->cnhost + "-" + grun.fname;
        CMD_TRACE(4, "filepath=%s", dpath.c_str());
        if (dpath.size() >= sizeof a.dpath) return CMD_ERR_INTERNAL;
        std::memcpy(a.dpath, dpath.c_str(), dpath.size() + 1);
        a.req.syslogrotatenum = grun.rotate;
        cs::copy_field(a.req.scrid, "log");
        cs::copy_field(a.req.coltype, grun.coltype);
    }
    int rc = trncl_multi_getcollectsize_sync(hdl);
    tracetrncl(rc, CMDFRAME_AT, "trncl_multi_getcollectsize_sync()");
    if (rc != 0 && rc != TRNCL_RET_FAIL_SERVER) return CMD_TRNCLERR_BASE | rc;
    if (int ck = check(statuses(), "Get Filesize", false); ck != 0) return ck;

    for (auto* cn : conns) {
        char fpath[1024];
        std::memcpy(fpath, cn->datainfo.arsize.dpath, sizeof fpath);
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        TRNCL_COLLECT_INFO& c = cn->datainfo.collect;
        cs::copy_field(c.req.id, "log");
        std::memcpy(c.fpath, fpath, sizeof c.fpath);
        c.unzipflg = 0;
    }
    rc = trncl_multi_collectfile_sync(hdl);
    tracetrncl(rc, CMDFRAME_AT, "trncl_multi_collectfile_sync()");
    if (rc != 0 && rc != TRNCL_RET_FAIL_SERVER) return CMD_TRNCLERR_BASE | rc;
    return check(statuses(), "Collect Log", true);
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = cmdframe_namecheck(argv[0], "moxlogcc", nullptr); rc != 0) return rc;
    notprint_suc();
    const char* slash = std::strrchr(argv[0], '/');
    const char* name = slash != nullptr ? slash + 1 : argv[0];
    if (getuid() != 0) return logccend(CMDFRAME_AT, CMD_ERR_ROOT);
    if (getcwd(grun.startdir, sizeof grun.startdir) == nullptr) grun.startdir[0] = '\0';
    int rc = cmdframe_xmlinit(gframe);
    if (rc == 0) rc = getinfo();
    if (rc != 0) return logccend(CMDFRAME_AT, rc);
    cmdframe_setcore(gframe);
    MOX_LOGCC_OPTION opt;
    try {
        opt.pnode.reserve(static_cast<size_t>(grun.maxnode > 0 ? grun.maxnode : 0));
    } catch (const std::bad_alloc&) {
        CMD_TRACE(1, "malloc(%d) (pccopt->pnode) failed. (errno=%d)", grun.maxnode * 256, ENOMEM);
        return logccend(CMDFRAME_AT, CMD_ERR_INTERNAL);
    }
    if (rc = ckopt(argc, argv, &opt); rc != 0) {
        logccend(CMDFRAME_AT, rc);
        if (rc == CMD_HELP) {
            printhelp(name);
            return 0;
        }
        usage(name);
        return CMD_ERR_OPTION;
    }
    rc = resolve_outdir();
    if (rc == 0) rc = opt_local ? logcc_local() : collect(&opt);
    return logccend(CMDFRAME_AT, rc);
}
