// cfmgr-call: one libmoxcfmgr operation per run, bracketed by cfmgr_init/cfmgr_term as the
// callers do, with its result on stdout ("result=0x%08x", then one "object" line per
// object to stop). "raw" moves a configuration with libmoxtrncl alone, the bench's anchor.
//
//   cfmgr-call [-t TYPE] pull HOST|- DIR [ENCODE]
//   cfmgr-call [-t TYPE] push HOST|- DIR [force] [list]
//   cfmgr-call [-t TYPE] compare HOST|- DIR [force] [MODE]
//   cfmgr-call [-t TYPE] getsize HOST|- OPTION
//   cfmgr-call [-t TYPE] syslog MSGID
//   cfmgr-call [-t TYPE] check          (server check of the installed node list)
//   cfmgr-call raw collect HOST DIR | raw deliver DIR
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "moxcfmgr.h"
#include "moxtrncl.h"

#include "cs_text.h"
namespace {

// A command line cannot carry a null pointer, so "-" stands for one. Other text, the empty string
// included, comes back as the argv pointer itself, without a copy.
const char* host_arg(const char* s) {
    return std::strcmp(s, "-") == 0 ? nullptr : s;
}

// An empty vector, as after pull or a push without the list, prints nothing.
void print_objects(const std::vector<CFMGR_OBJECT>& objs) {
    for (const auto& o : objs) {
        // The vector is sized from a count taken before the operation, so it may hold more slots
        // than were filled. With five slots and a free one at index 2, two lines are printed.
        if (o.type == CFMGR_OBJ_FREE) break;
        std::printf("object type=%d grp=%s rsc=%s rsctype=%s\n", o.type, o.grpname, o.rscname,
                    o.rsctype);
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: cfmgr-call [-t TYPE] pull|push|compare|getsize|syslog|check ...\n"
                 "       cfmgr-call raw collect HOST DIR | raw deliver DIR\n");
    return 2;
}

// Asks twice: once without a buffer for the size, then with a buffer of that size. The bytes are
// returned raw, and callers view them as TRNCL_NODE_INFO. An empty result means either a failed
// call or no nodes; callers cannot tell which.
std::vector<char> node_list(const char* conf) {
    int num = 0, size = 0;
    if (trncl_getlocalnodelist(conf, nullptr, &num, &size) != 0 || size <= 0) return {};
    std::vector<char> buf(static_cast<size_t>(size), 0);
    if (trncl_getlocalnodelist(conf, reinterpret_cast<TRNCL_NODE_INFO*>(buf.data()), &num, &size) !=
        0)
        return {};
    return buf;
}

// Here argv[0] is the word "raw" and argc counts it, so "raw collect HOST DIR" arrives with argc
// 4. Unlike the other operations, a nonzero result also shows in the exit status, as 1.
int raw(int argc, char** argv) {
    if (argc < 2) return usage();
    trncl_initialize();
    int rc = 0;
    const std::string op = argv[1];
    if (op == "collect" && argc == 4) {
        TRNCL_NODE_INFO node{};
        // A cut host or folder would reach another server or write beside the one asked for.
        if (!cs::copy_field(node.szhost, argv[2]) ||
            std::strlen(argv[3]) >= sizeof(TRNCL_CONNECTION_INFO{}.datainfo.arsize.dpath))
            return usage();
        void* hdl = nullptr;
        rc = trncl_connect(&node, 0, &hdl);
        if (rc == 0) {
            auto* cn = static_cast<TRNCL_CONNECTION_INFO*>(hdl);
            // datainfo is cleared before each request is filled in, so that no field of an earlier
            // request is sent along with the next one.
            std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
            cs::copy_field(cn->datainfo.arsize.dpath, argv[3]);
            std::snprintf(cn->datainfo.arsize.req.scrid, sizeof cn->datainfo.arsize.req.scrid,
                          "conf");
            // The size request must succeed before the collect is tried; if it fails, its code is
            // the one printed.
            rc = trncl_getcollectsize_sync(hdl);
            if (rc == 0) {
                // This also wipes what the size request left in datainfo, so a size needed later
                // must be copied out before this point.
                std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
                std::snprintf(cn->datainfo.collect.req.id, sizeof cn->datainfo.collect.req.id,
                              "conf");
                std::snprintf(cn->datainfo.collect.fpath, sizeof cn->datainfo.collect.fpath,
                              "%s/conf.tar.gz", argv[3]);
                cn->datainfo.collect.unzipflg = TRANS_FLAG_ON;
                rc = trncl_collectfile_sync(hdl);
            }
            trncl_disconnect(hdl, &node);
        }
    } else if (op == "deliver" && argc == 3) {
        std::string conf = std::string(argv[2]) + "/mox.conf";
        std::vector<char> nodes = node_list(conf.c_str());
        auto* nd = reinterpret_cast<TRNCL_NODE_INFO*>(nodes.data());
        void* hdl = nullptr;
        // With no node there is nothing to connect to, and 33 is reported instead, printed as
        // result=0x00000021. The nodes buffer must outlive the connection, because nd is used
        // again at the disconnect.
        rc = nodes.empty() ? 33 : trncl_connect(nd, 0, &hdl);
        if (rc == 0) {
            std::string path = std::string(argv[2]) + "/*";
            // Every connection stores a pointer to this array, so path and paths must live until
            // the delivery call returns. The "*" is passed on literally; no shell expands it here.
            char* paths[1] = {path.data()};
            // The handle is the head of a linked list. Each connection in it gets the same request
            // before one call on the head starts the delivery.
            for (auto* c = static_cast<TRNCL_CONNECTION_INFO*>(hdl); c != nullptr; c = c->next) {
                std::memset(&c->datainfo, 0, sizeof c->datainfo);
                std::snprintf(c->datainfo.delivery.id, sizeof c->datainfo.delivery.id, "conf");
                c->datainfo.delivery.fpath = paths;
                c->datainfo.delivery.pathnum = 1;
            }
            rc = trncl_multi_deliveryfile_sync(hdl);
            // rc is part of the loop condition: after a failed delivery no putallow request is
            // prepared or sent.
            for (auto* c = static_cast<TRNCL_CONNECTION_INFO*>(hdl); rc == 0 && c != nullptr;
                 c = c->next) {
                std::memset(&c->datainfo, 0, sizeof c->datainfo);
                std::snprintf(c->datainfo.putallow.req.id, sizeof c->datainfo.putallow.req.id,
                              "conf");
            }
            if (rc == 0) rc = trncl_multi_putallow(hdl);
        }
        // Tests the handle and not rc, so connections handed out by a connect that reported an
        // error are released too.
        if (hdl != nullptr) trncl_disconnect(hdl, nd);
    } else {
        return usage();
    }
    trncl_terminate();
    std::printf("result=0x%08x\n", static_cast<unsigned>(rc));
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* type = "cfctrl";
    int a = 1;
    // "-t" is recognised only as the first argument and needs a value after it.
    if (argc > 2 && std::strcmp(argv[1], "-t") == 0) {
        type = argv[2];
        a = 3;
    }
    if (a >= argc) return usage();
    const std::string op = argv[a];
    // v[0] is the operation and n counts it. For "-t X push - D force list", a is 3, n is 5 and
    // v[4] is "list".
    char** v = argv + a;
    const int n = argc - a;
    // Branches off before cfmgr_init, so raw runs without the configuration manager and a given
    // TYPE has no effect on it.
    if (op == "raw") return raw(n, v);

    int rc = cfmgr_init(type);
    if (rc != 0) {
        std::printf("init=%d\n", rc);
        return 1;
    }
    std::vector<CFMGR_OBJECT> objs;
    char rscname[64] = {};
    if ((op == "pull" && (n == 3 || n == 4))) {
        rc = cfmgr_pull(host_arg(v[1]), v[2], n == 4 ? v[3] : "SJIS");
    } else if ((op == "push" || op == "compare") && n >= 3) {
        // The optional words go by position: "push - D list" asks for no list, while "push - D no
        // list" does, with force off.
        const int force = n >= 4 && std::strcmp(v[3], "force") == 0 ? CFMGR_ON : CFMGR_OFF;
        int num = 0, size = 0;
        const bool want_list = op == "compare" || (n >= 5 && std::strcmp(v[4], "list") == 0);
        if (want_list) {
            // num sets how many slots are allocated, and size is handed on by pointer to the
            // operation itself.
            rc = cfmgr_getsize(host_arg(v[1]), &num, &size, 1);
            if (rc != 0) {
                std::printf("getsize=%d\n", rc);
                cfmgr_term(type);
                return 1;
            }
            objs.resize(static_cast<size_t>(num));
        }
        if (op == "push")
            rc = cfmgr_push(host_arg(v[1]), v[2], want_list ? objs.data() : nullptr,
                            want_list ? &size : nullptr, force, CFMGR_ON);
        else
            rc = cfmgr_compare2(host_arg(v[1]), v[2], objs.data(), &size, force,
                                n >= 5 ? std::atoi(v[4]) : 0, rscname);
    } else if (op == "getsize" && n == 3) {
        int num = 0, size = 0;
        rc = cfmgr_getsize(host_arg(v[1]), &num, &size, std::atoi(v[2]));
        std::printf("num=%d size=%d\n", num, size);
    } else if (op == "syslog" && n == 2) {
        rc = cfmgr_syslog(std::atoi(v[1]));
    } else if (op == "check" && n == 1) {
        std::vector<char> nodes = node_list(nullptr);
        auto* nd = reinterpret_cast<TRNCL_NODE_INFO*>(nodes.data());
        void* hdl = nullptr;
        rc = nodes.empty() ? 33 : trncl_connect(nd, 0, &hdl);
        // Code 7 from the connect also goes on to the check, whose result then replaces it; other
        // nonzero codes are printed as they are.
        if (rc == 0 || rc == 7) rc = cfmgr_check_param(static_cast<TRNCL_CONNECTION_INFO*>(hdl));
        if (hdl != nullptr) trncl_disconnect(hdl, nd);
    } else {
        cfmgr_term(type);
        return usage();
    }
    // From here the exit status is 0 even if the operation failed, so a script must read the
    // result line. Status 1 means init or getsize failed, 2 wrong usage.
    std::printf("result=0x%08x\n", static_cast<unsigned>(rc));
    if (rscname[0] != '\0') std::printf("rscname=%s\n", rscname);
    print_objects(objs);
    cfmgr_term(type);
    return 0;
}
