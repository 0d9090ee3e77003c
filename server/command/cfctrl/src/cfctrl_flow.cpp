// The flows of the modes: the start-up download from the first-priority server, the
// upload (comparison through libmoxcfmgr, then the command's own delivery and commit) and
// the download. W is the mode's work directory that main has emptied; what reaches a
// server or the installation always passes the link-skipping copies first.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "actctrl.h"
#include "cfctrl.h"
#include "cs_conf.h"
#include "cs_text.h"
#include "moxtrncl.h"
#include "moxxml.h"

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <size_t N>
bool set_field(char (&dst)[N], const std::string& src) {
    return cs::copy_field(dst, src);
}

int copy_file(const std::string& from, const std::string& to, int conv) {
    const int rc = conv == CFCONV_S2U   ? cpfile_s2u(g_conv, from.c_str(), to.c_str())
                   : conv == CFCONV_U2S ? cpfile_u2s(g_conv, from.c_str(), to.c_str())
                                        : cpfile(g_conv, from.c_str(), to.c_str());
    if (rc != 0)
        CMDLOG(1, "cpfile(src:%s,dst:%s,conv:%d) failed(%d)", from.c_str(), to.c_str(), conv, rc);
    return rc;
}

int copy_dir(const std::string& from, const std::string& to, int conv) {
    const int rc = cpdir(g_conv, from.c_str(), to.c_str(), conv);
    if (rc != 0)
        CMDLOG(1, "cpdir(src:%s,dst:%s,conv:%d) failed(%d)", from.c_str(), to.c_str(), conv, rc);
    return rc;
}

// The installation's mox.conf and scripts/ into `dir`, unconverted.
int copy_installed(const cfctrl_opt* opt, const std::string& dir) {
    const std::string inst(opt->instpath);
    if (int rc = copy_file(inst + "/etc/mox.conf", dir + "/mox.conf", CFCONV_PLAIN); rc != 0)
        return rc;
    return copy_dir(inst + "/scripts", dir + "/scripts", CFCONV_PLAIN);
}

// `dir`'s mox.conf and scripts/ into the installation, the old mox.conf kept as
// mox.conf.prev.
int install_from(const cfctrl_opt* opt, const std::string& dir) {
    const std::string etc = std::string(opt->instpath) + "/etc";
    if (cpfile(g_conv, (etc + "/mox.conf").c_str(), (etc + "/mox.conf.prev").c_str()) != 0)
        CMDLOG(1, "config backup failed(ignore)");
    if (int rc = copy_file(dir + "/mox.conf", etc + "/mox.conf", CFCONV_PLAIN); rc != 0) return rc;
    return copy_dir(dir + "/scripts", std::string(opt->instpath) + "/scripts", CFCONV_PLAIN);
}

// A node list in one caller-owned block; its first entry is first().
struct NodeList {
    std::vector<char> block;
    TRNCL_NODE_INFO* first() {
        return block.empty() ? nullptr : reinterpret_cast<TRNCL_NODE_INFO*>(block.data());
    }
};

int local_nodelist(const char* conf, NodeList& list) {
    int num = 0, size = 0;
    if (int rc = trncl_getlocalnodelist(conf, nullptr, &num, &size); rc != 0 || size < 1) {
        CMDLOG(1, "trncl_getlocalnodelist(%s) failed(ret:%d,size:%d)", conf ? conf : "-", rc, size);
        return CFCTRL_NODELIST;
    }
    list.block.assign(static_cast<size_t>(size), 0);
    if (int rc = trncl_getlocalnodelist(conf, list.first(), &num, &size); rc != 0) {
        CMDLOG(1, "trncl_getlocalnodelist(%s) failed(ret:%d)", conf ? conf : "-", rc);
        list.block.clear();
        return CFCTRL_NODELIST;
    }
    return 0;
}

int remote_nodelist(const cfctrl_opt* opt, NodeList& list) {
    int num = 0, size = 0, status = 0;
    const int port = static_cast<uint16_t>(opt->port);
    if (int rc = trncl_getnodelist(opt->conn, port, nullptr, &num, &size, &status);
        rc != 0 || size < 1) {
        CMDLOG(1, "trncl_getnodelist(%s) failed(ret:%d,status:%d)", opt->conn, rc, status);
        return CFCTRL_NODELIST;
    }
    list.block.assign(static_cast<size_t>(size), 0);
    if (int rc = trncl_getnodelist(opt->conn, port, list.first(), &num, &size, &status); rc != 0) {
        CMDLOG(1, "trncl_getnodelist(%s) failed(ret:%d,status:%d)", opt->conn, rc, status);
        list.block.clear();
        return CFCTRL_NODELIST;
    }
    return 0;
}

// Connections of one flow; disconnected with their node list when the owner ends.
class Connections {
  public:
    explicit Connections(TRNCL_NODE_INFO* nodes) : nodes_(nodes) {}
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    ~Connections() { close(); }
    void** handle() { return &hdl_; }
    TRNCL_CONNECTION_INFO* first() { return static_cast<TRNCL_CONNECTION_INFO*>(hdl_); }
    void close() {
        if (hdl_ == nullptr) return;
        if (int rc = trncl_disconnect(hdl_, nodes_); rc != 0)
            CMDLOG(1, "trncl_disconnect() failed(ret:%d)", rc);
        hdl_ = nullptr;
    }

  private:
    TRNCL_NODE_INFO* nodes_;
    void* hdl_ = nullptr;
};

// The running configuration of the one connected server into W (archive named `name`).
int collect(const cfctrl_opt* opt, TRNCL_CONNECTION_INFO* cn, const char* name) {
    std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
    cn->datainfo.arsize.logcflg = 0;
    set_field(cn->datainfo.arsize.dpath, opt->workdir);
    set_field(cn->datainfo.arsize.req.scrid, "conf");
    if (int rc = trncl_getcollectsize_sync(cn); rc != 0) {
        CMDLOG(1, "trncl_getcollectsize_sync() failed(ret:%d,status:%d)", rc, cn->status);
        return CFCTRL_ARSIZE;
    }
    std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
    set_field(cn->datainfo.collect.req.id, "conf");
    const std::string archive = std::string(opt->workdir) + "/" + name;
    if (!set_field(cn->datainfo.collect.fpath, archive)) {
        CMDLOG(1, "archive path too long(%s)", archive.c_str());
        return CFCTRL_COLLECT;
    }
    cn->datainfo.collect.unzipflg = TRANS_FLAG_ON;
    if (int rc = trncl_collectfile_sync(cn); rc != 0) {
        CMDLOG(1, "trncl_collectfile_sync() failed(ret:%d,status:%d)", rc, cn->status);
        return CFCTRL_COLLECT;
    }
    return 0;
}

// cfmgr_init with the command's caller type, for the server check before a delivery.
int cfmgr_start() {
    if (int rc = cfmgr_init("cfctrl"); rc != 0) {
        CMDLOG(1, "cfmgr_init() failed(ret:%d)", rc);
        return CFCTRL_CFMGR_INIT;
    }
    return 0;
}

int server_check(TRNCL_CONNECTION_INFO* conns) {
    if (int rc = cfmgr_start(); rc != 0) return rc;
    const int rc = cfmgr_check_param(conns);
    if (rc != 0) CMDLOG(1, "cfmgr_check_param() failed(ret:%d)", rc);
    cfmgr_term("cfctrl");
    return rc;
}

void set_delivery(TRNCL_CONNECTION_INFO* cn, char** paths) {
    std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
    set_field(cn->datainfo.delivery.id, "conf");
    cn->datainfo.delivery.fpath = paths;
    cn->datainfo.delivery.pathnum = 1;
}

void set_commit(TRNCL_CONNECTION_INFO* cn) {
    std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
    set_field(cn->datainfo.putallow.req.id, "conf");
}

int startup_worktocf(cfctrl_opt* opt) {
    CMDLOG(4, "<<< ENTER >>>");
    int dummy = 0;
    {
        CfPathConfig conf;
        if (int rc = conf.load(g_conv, std::string(opt->workdir) + "/mox.conf"); rc != 0)
            return CMDLEAVE(4, rc);
        int32_t v = 0;
        int size = sizeof v;
        if (xmllib_get_value("/root/dummyconf", MOXXML_VALUE_INT, &v, &size) == 0) dummy = v;
    }
    if (dummy != 0) {
        CMDLOG(1, "dummyconf detected. do not copy config.");
        return CMDLEAVE(4, 0);
    }
    return CMDLEAVE(4, install_from(opt, opt->workdir));
}

// An empty directory of W made by the command: a medium's archive may bring an entry of
// that name, and only what the command puts there may go on.
int fresh_dir(const std::string& path) {
    if (is_dir(path)) return emptydir(g_conv, path.c_str());
    if (exists(path) && unlink(path.c_str()) != 0) {
        CMDLOG(1, "unlink(%s) failed(errno:%d)", path.c_str(), errno);
        return CFCONV_ERR_UNLINK;
    }
    if (mkdir(path.c_str(), 0700) != 0) {  // copies of the configuration: root's alone
        CMDLOG(1, "mkdir(%s) failed(errno:%d)", path.c_str(), errno);
        return CFCTRL_MKDIR;
    }
    return 0;
}

// mox.conf, mox.conf.rep and scripts/ of a configuration directory into another.
int copy_conf_dir(const std::string& src, const std::string& dst, int conv) {
    if (int rc = copy_file(src + "/mox.conf", dst + "/mox.conf", conv); rc != 0) return rc;
    if (exists(src + "/mox.conf.rep")) {
        if (int rc = copy_file(src + "/mox.conf.rep", dst + "/mox.conf.rep", conv); rc != 0)
            return rc;
    }
    if (exists(src + "/scripts")) return copy_dir(src + "/scripts", dst + "/scripts", conv);
    return 0;
}

int push_cptarget(cfctrl_opt* opt, int conv) {
    CMDLOG(4, "<<< ENTER >>>");
    if (opt->target[0] == '\0') return CMDLEAVE(4, 0);
    return CMDLEAVE(4, copy_conf_dir(opt->target, opt->workdir, conv));
}

int push_cftowork(cfctrl_opt* opt) {
    CMDLOG(4, "<<< ENTER >>>");
    const bool dir = opt->target[0] != '\0';
    switch (opt->type) {
        case CFCTRL_TYPE_INSTALL:
            return CMDLEAVE(
                4, dir ? push_cptarget(opt, CFCONV_PLAIN) : copy_installed(opt, opt->workdir));
        case CFCTRL_TYPE_LINUX:
            return CMDLEAVE(4, dir ? push_cptarget(opt, CFCONV_PLAIN) : cftarx(opt));
        case CFCTRL_TYPE_WINDOWS: {
            if (dir) return CMDLEAVE(4, push_cptarget(opt, CFCONV_S2U));
            if (int rc = cfmount(opt); rc != 0) return CMDLEAVE(4, rc);
            if (int rc = copy_dir(opt->mnt, opt->workdir, CFCONV_S2U); rc != 0) {
                if (int urc = cfumount(opt); urc != 0) CMDLOG(1, "cfumount() failed(ret:%d)", urc);
                return CMDLEAVE(4, rc);
            }
            return CMDLEAVE(4, cfumount(opt));
        }
        default:
            return CMDLEAVE(4, CFCTRL_BAD_TYPE);
    }
}

int push_mkdata(cfctrl_opt* opt) {
    CMDLOG(4, "<<< ENTER >>>");
    const std::string w(opt->workdir), out = w + "/delivery";
    if (int rc = fresh_dir(out); rc != 0) return CMDLEAVE(4, rc);
    const std::string conf = exists(w + "/mox.conf.rep") ? w + "/mox.conf.rep" : w + "/mox.conf";
    if (int rc = copy_file(conf, out + "/mox.conf", CFCONV_PLAIN); rc != 0) return CMDLEAVE(4, rc);
    if (exists(w + "/scripts")) {
        if (int rc = copy_dir(w + "/scripts", out + "/scripts", CFCONV_PLAIN); rc != 0)
            return CMDLEAVE(4, rc);
    }
    return CMDLEAVE(4, 0);
}

// The comparison before a delivery: 0 to go on with `cmpret`, CFCTRL_DONE when mode 5
// ends successfully, else the result code.
constexpr int kCheckDone = -1;
// What the start command would refuse on any server (a floating address or a mirror port
// given twice, a setting a resource needs, a group on a server the configuration does not
// name, ...) is not uploaded: the servers would run it until their next start and then not
// join. The same check as the start command's, told in the same words. True when `conf` has
// none of them.
bool configuration_startable(const std::string& conf, const char* install) {
    MOXXML_XMLDOC* doc = nullptr;
    if (int rc = xmllib_load_pathconfig(conf.c_str(), &doc); rc != 0) {
        CMDLOG(1, "xmllib_load_pathconfig(%s) failed(ret:%d)", conf.c_str(), rc);
        return true;  // the comparison reports an unreadable file
    }
    const std::vector<cs::ConfMistake> mistakes = cs::configuration_mistakes(install);
    xmllib_unload_pathconfig(doc);
    xmllib_change_config(nullptr);
    for (const cs::ConfMistake& mistake : mistakes) {
        CMDLOG(1, "%s", mistake.text.c_str());
        std::printf("%s.\n", mistake.text.c_str());
    }
    std::fflush(stdout);
    return mistakes.empty();
}

// A forced stop that cannot stop a lost server holds every lost server's groups back; the
// control daemons say so only in their error logs, so it is not uploaded. True when
// `conf`'s forced stop can work or is off.
bool forcestop_workable(const std::string& conf) {
    MOXXML_XMLDOC* doc = nullptr;
    if (xmllib_load_pathconfig(conf.c_str(), &doc) != 0) return true;  // the comparison reports it
    const std::string why = actctrl::forcestop_problem();
    xmllib_unload_pathconfig(doc);
    xmllib_change_config(nullptr);
    if (why.empty()) return true;
    CMDLOG(1, "forced stop cannot work: %s", why.c_str());
    std::printf("forced stop cannot work: %s.\n", why.c_str());
    std::fflush(stdout);
    return false;
}

// An empty administrator password is matched by an empty sign-in from any host: the web
// manager takes it as none, and the administrator who uploads it is told so.
void tell_empty_passwords(const std::string& conf) {
    MOXXML_XMLDOC* doc = nullptr;
    if (xmllib_load_pathconfig(conf.c_str(), &doc) != 0) return;  // the comparison reports it
    for (const char* key :
         {"/root/vuvadi/security/adminpwd", "/root/vuvadi/security/mobile/adminpwd"}) {
        char value[8] = {};
        int size = sizeof value;
        const int rc = xmllib_get_value(key, MOXXML_VALUE_STRING, value, &size);
        if (rc != 0 || value[0] != '\0') continue;
        CMDLOG(1, "%s is empty", key);
        std::printf("%s is empty: it counts as no password.\n", key);
    }
    std::fflush(stdout);
    xmllib_unload_pathconfig(doc);
    xmllib_change_config(nullptr);
}

// The groups, resources and monitors a configuration names ("group g1", "resource exec@r1",
// "monitor genw@m1"); empty when it cannot be read.
std::vector<std::string> cluster_objects(const std::string& conf) {
    MOXXML_XMLDOC* doc = nullptr;
    if (xmllib_load_pathconfig(conf.c_str(), &doc) != 0) return {};
    std::vector<std::string> out;
    for (const std::string& g : cs::names_of("/root/group")) out.push_back("group " + g);
    for (const char* kind : {"resource", "monitor"}) {
        const std::string base = std::string("/root/") + kind;
        for (const std::string& type : cs::names_of((base + "/types").c_str()))
            for (const std::string& name : cs::names_of((base + "/" + type).c_str()))
                out.push_back(std::string(kind) + " " + type + "@" + name);
    }
    xmllib_unload_pathconfig(doc);
    xmllib_change_config(nullptr);
    return out;
}

// What the upload adds to this server's configuration. Neither the control daemons nor the
// monitor daemon take up a group, resource or monitor they did not read at their start: the
// upload's answer must not let it pass for running.
std::vector<std::string> added_objects(const cfctrl_opt* opt) {
    if (opt->conn[0] != '\0') return {};  // another cluster: its configuration is not here
    const std::vector<std::string> running =
        cluster_objects(std::string(opt->instpath) + "/etc/mox.conf");
    std::vector<std::string> added;
    for (std::string& o : cluster_objects(std::string(opt->workdir) + "/mox.conf"))
        if (std::find(running.begin(), running.end(), o) == running.end())
            added.push_back(std::move(o));
    return added;
}

int compare(cfctrl_opt* opt, std::vector<CFMGR_OBJECT>& objs, int* num, int* cmpret) {
    if (!configuration_startable(std::string(opt->workdir) + "/mox.conf", opt->instpath))
        return CFCTRL_COMPARE;
    if (!forcestop_workable(std::string(opt->workdir) + "/mox.conf")) return CFCTRL_COMPARE;
    tell_empty_passwords(std::string(opt->workdir) + "/mox.conf");
    // W holds the server form, and the library converts what it compares from the
    // workstation form: converted twice, any multibyte text would be garbled and the
    // comparison fail. It gets a workstation-form copy of W instead.
    const std::string cmpdir = std::string(opt->workdir) + "/compare";
    if (int rc = fresh_dir(cmpdir); rc != 0) return rc;
    // The copy is there for the comparison only: it goes once it is made, whatever the end.
    struct Remove {
        const std::string& dir;
        ~Remove() {
            if (emptydir(g_conv, dir.c_str()) != 0 || rmdir(dir.c_str()) != 0)
                CMDLOG(1, "rmdir(%s) failed(errno:%d)", dir.c_str(), errno);
        }
    } remove_copy{cmpdir};
    if (int rc = copy_conf_dir(opt->workdir, cmpdir, CFCONV_U2S); rc != 0) return rc;
    if (int rc = cfmgr_start(); rc != 0) return rc;
    int size = 0;
    if (int rc = cfmgr_getsize(nullptr, num, &size, 1); rc != 0) {
        CMDLOG(1, "cfmgr_getsize() failed(ret:%d)", rc);
        cfmgr_term("cfctrl");
        return CFCTRL_CFMGR_SIZE;
    }
    if (size > 0) objs.assign(static_cast<size_t>(size) / sizeof(CFMGR_OBJECT) + 1, CFMGR_OBJECT{});
    char rscname[32] = {};
    *cmpret = cfmgr_compare2(nullptr, cmpdir.c_str(), objs.empty() ? nullptr : objs.data(),
                             objs.empty() ? nullptr : &size, opt->bforce, opt->mode, rscname);
    const int code = *cmpret;
    const auto all = [code](unsigned bits) { return (static_cast<unsigned>(code) & bits) == bits; };
    if (code == 0 || code == CFMGR_UPCOND_FIRST_BUILD) {
        if (opt->mode == CFCTRL_MODE_COMPCHECK) {
            CMDLOG(1, "config xml check success(ret:%#x)", code);
            cfmgr_term("cfctrl");
            return kCheckDone;
        }
        cfmgr_term("cfctrl");
        return 0;
    }
    CMDLOG(1, "cfmgr_compare2() failed(ret:%#x)", code);
    cfmgr_term("cfctrl");
    const int n = static_cast<int>(objs.size());
    if ((code & CFMGR_UPCOND) == 0 || all(CFMGR_UPCOND_STOP_CLUSTER) || all(CFMGR_UPCOND_SUSPEND) ||
        all(CFMGR_UPCOND_STOP_GROUP) || all(CFMGR_UPCOND_STOP_RESOURCE) ||
        all(CFMGR_UPCOND_STOP_MDAGENT)) {
        putcmpmsg(code, objs.empty() ? nullptr : objs.data(), std::min(n, *num));
        return CFCTRL_COMPARE;
    }
    if (all(CFMGR_RESULT_CHECK_FAILED)) {
        putxmlmsg(code);
        return CFCTRL_COMPARE;
    }
    if (all(CFMGR_RESULT_ACTIVE_FAILED)) {
        putactivemsg(code, rscname);
        return CFCTRL_COMPARE;
    }
    return 0;  // only restart or reboot notices
}

// Delivery to the one server named by -h.
int deliver_one(cfctrl_opt* opt, NodeList& list, char** paths) {
    TRNCL_NODE_INFO* node = list.first();
    for (; node != nullptr; node = node->next) {
        if (std::strcmp(node->szhost, opt->host) == 0) break;
        bool match = false;
        for (int i = 0; i < node->nipnum && !match; ++i)
            match = std::strcmp(node->plan[i].szip, opt->host) == 0;
        if (match) break;
    }
    if (node == nullptr) {
        CMDLOG(1, "node(%s) not found", opt->host);
        return CFCTRL_NO_HOST;
    }
    node->next = nullptr;
    Connections conns(list.first());
    if (int rc = trncl_connect(node, static_cast<uint16_t>(opt->port), conns.handle()); rc != 0) {
        puterr("connect to server %s failed.(status:%d)", node->szhost, node->nstatus);
        return CFCTRL_CONNECT;
    }
    if (!opt->bnocheck) {
        if (int rc = server_check(conns.first()); rc != 0) return rc;
    }
    set_delivery(conns.first(), paths);
    if (int rc = trncl_deliveryfile_sync(conns.first()); rc != 0) {
        CMDLOG(1, "trncl_deliveryfile_sync() failed(ret:%d)", rc);
        return CFCTRL_DELIVERY;
    }
    set_commit(conns.first());
    if (int rc = trncl_putallow(conns.first()); rc != 0) {
        CMDLOG(1, "trncl_putallow() failed(ret:%d)", rc);
        return CFCTRL_COMMIT;
    }
    return 0;
}

// Delivery to every server of the list.
int deliver_all(cfctrl_opt* opt, NodeList& list, char** paths) {
    Connections conns(list.first());
    const int crc = trncl_connect(list.first(), static_cast<uint16_t>(opt->port), conns.handle());
    if (crc == 7) {
        for (auto* n = list.first(); n != nullptr; n = n->next) {
            if (n->nstatus == 0)
                puterr("connect to server %s success.", n->szhost);
            else
                puterr("connect to server %s failed.(status:%d)(please retry later)", n->szhost,
                       n->nstatus);
        }
        if (conns.first() == nullptr) {
            puterr("can not connect to any server.");
            return CFCTRL_CONNECT_NONE;
        }
    } else if (crc != 0) {
        CMDLOG(1, "trncl_connect(all server) failed(ret:%d)", crc);
        return CFCTRL_CONNECT;
    }
    if (!opt->bnocheck) {
        if (int rc = server_check(conns.first()); rc != 0) return rc;
    }
    for (auto* c = conns.first(); c != nullptr; c = c->next) set_delivery(c, paths);
    const int drc = trncl_multi_deliveryfile_sync(conns.first());
    std::vector<TRNCL_CONNECTION_INFO> good;  // the commit chain of a partial delivery
    TRNCL_CONNECTION_INFO* commit = conns.first();
    if (drc == 0) {
        for (auto* c = conns.first(); c != nullptr; c = c->next) {
            set_commit(c);
            puterr("file delivery to server %s success.", c->connstr);
        }
    } else if (drc == 7) {
        for (auto* c = conns.first(); c != nullptr; c = c->next) {
            if (c->status == 0) {
                puterr("file delivery to server %s success.", c->connstr);
                good.push_back(*c);
            } else {
                puterr("file delivery to server %s failed.(status:%d)(please retry later)",
                       c->connstr, c->status);
            }
        }
        if (good.empty()) {
            CMDLOG(1, "delivery to all server failed");
            return CFCTRL_DELIVERY_ALL;
        }
        for (size_t i = 0; i < good.size(); ++i) {
            set_commit(&good[i]);
            good[i].next = i + 1 < good.size() ? &good[i + 1] : nullptr;
        }
        commit = good.data();
    } else {
        CMDLOG(1, "trncl_multi_deliveryfile_sync() failed(ret:%d)", drc);
        return CFCTRL_DELIVERY_ALL;
    }
    if (int rc = trncl_multi_putallow(commit); rc != 0) {
        CMDLOG(1, "trncl_multi_putallow() failed(ret:%d)", rc);
        return CFCTRL_COMMIT;
    }
    // The servers that took the data run it now while the others keep the old one.
    return good.empty() ? 0 : CFCTRL_DELIVERY_SOME;
}

int pull_cftowork(cfctrl_opt* opt) {
    CMDLOG(4, "<<< ENTER >>>");
    if (opt->type < CFCTRL_TYPE_INSTALL || opt->type > CFCTRL_TYPE_LINUX) {
        CMDLOG(1, "invalid file type(%d)", opt->type);
        return CMDLEAVE(4, CFCTRL_BAD_TYPE);
    }
    return CMDLEAVE(4, copy_installed(opt, opt->workdir));
}

int pull_worktocf(cfctrl_opt* opt) {
    CMDLOG(4, "<<< ENTER >>>");
    if (opt->type < CFCTRL_TYPE_INSTALL || opt->type > CFCTRL_TYPE_LINUX) return CMDLEAVE(4, 0);
    if (int rc = cfconv_cleandir(g_conv, opt->workdir); rc != 0)
        CMDLOG(1, "pull_cleandir() failed(ret:%d)", rc);
    const std::string w(opt->workdir), target(opt->target);
    auto drop_rep = [](const std::string& dir) {
        const std::string rep = dir + "/mox.conf.rep";
        if (unlink(rep.c_str()) != 0 && errno != ENOENT)
            CMDLOG(1, "unlink(%s) failed(errno:%d)", rep.c_str(), errno);
    };
    if (!target.empty()) {
        const int conv = opt->type == CFCTRL_TYPE_WINDOWS ? CFCONV_U2S : CFCONV_PLAIN;
        if (int rc = copy_dir(w, target, conv); rc != 0) return CMDLEAVE(4, rc);
        drop_rep(target);
        return CMDLEAVE(4, 0);
    }
    switch (opt->type) {
        case CFCTRL_TYPE_INSTALL:
            return CMDLEAVE(4, install_from(opt, w));
        case CFCTRL_TYPE_LINUX:
            return CMDLEAVE(4, cftarc(opt));
        default: {
            if (int rc = cfmount(opt); rc != 0) return CMDLEAVE(4, rc);
            if (int rc = copy_dir(w, opt->mnt, CFCONV_U2S); rc != 0) {
                if (int urc = cfumount(opt); urc != 0) CMDLOG(1, "cfumount() failed(ret:%d)", urc);
                return CMDLEAVE(4, rc);
            }
            drop_rep(opt->mnt);
            return CMDLEAVE(4, cfumount(opt));
        }
    }
}

}  // namespace

int cfstartup(cfctrl_opt* opt) {
    CMDLOG(4, "<<< ENTER >>>");
    int32_t dummy = 0;
    int size = sizeof dummy;
    if (int rc = xmllib_get_value("/root/dummyconf", MOXXML_VALUE_INT, &dummy, &size); rc != 0) {
        CMDLOG(1, "xmllib_get_value(/root/dummyconf) failed(ret:%d)", rc);
        dummy = 0;
    }
    if (dummy != 0) {
        CMDLOG(1, "dummyconf detected. do not download config.");
        return CMDLEAVE(4, 0);
    }
    NodeList list;
    if (int rc = local_nodelist(nullptr, list); rc != 0) return CMDLEAVE(4, rc);
    TRNCL_NODE_INFO* node = list.first();
    while (node != nullptr && node->npriority != 0) node = node->next;
    if (node == nullptr) {
        CMDLOG(1, "node priority 0 not found");
        return CMDLEAVE(4, CFCTRL_NO_PRIORITY0);
    }
    node->next = nullptr;
    char self[256] = {};
    if (gethostname(self, sizeof self - 1) != 0) self[0] = '\0';
    if (char* dot = std::strchr(self, '.')) *dot = '\0';
    if (std::strcmp(self, node->szhost) == 0) {
        CMDLOG(1, "priority 0(%s) is own(not download)", self);
        return CMDLEAVE(4, 0);
    }

    long tck = sysconf(_SC_CLK_TCK);
    if (tck <= 0) {
        CMDLOG(1, "sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %d", errno, 100);
        tck = 100;
    }
    const long wait = static_cast<long>(conntout) * tck;
    const clock_t start = xmllib_times(nullptr);
    Connections conns(node);
    int rc = -1;
    for (int attempt = 0; attempt < conntout; ++attempt) {
        rc = trncl_connect(node, static_cast<uint16_t>(opt->port), conns.handle());
        if (rc == 0) break;
        CMDLOG(1, "trncl_connect(%s) failed(ret:%d,status:%d) -> retry", node->szhost, rc,
               node->nstatus);
        const clock_t cur = xmllib_times(nullptr);
        // Tick differences are taken in 32 bits so a counter wrap still subtracts right.
        const long diff =
            static_cast<int32_t>(static_cast<uint32_t>(cur) - static_cast<uint32_t>(start));
        if (diff > wait) {
            CMDLOG(
                1,
                "trncl_connect(%s) timeout(cur:0x%08x,start:0x%08x,diff:%ld,wait:%ld,tck:%ld/sec)",
                node->szhost, static_cast<unsigned>(cur), static_cast<unsigned>(start), diff, wait,
                tck);
            break;
        }
        if (attempt + 1 < conntout) sleep(1);
    }
    if (rc != 0) {
        puterr("connect to server %s failed.(status:%d)", node->szhost, node->nstatus);
        return CMDLEAVE(4, CFCTRL_CONNECT);
    }
    if (int crc = collect(opt, conns.first(), "startup"); crc != 0) return CMDLEAVE(4, crc);
    conns.close();
    return CMDLEAVE(4, startup_worktocf(opt));
}

int cfpush(cfctrl_opt* opt) {
    CMDLOG(4, "<<< ENTER >>>");
    if (int rc = push_cftowork(opt); rc != 0) return CMDLEAVE(4, rc);
    std::vector<CFMGR_OBJECT> objs;
    int num = 0, cmpret = 0;
    if (!opt->bnocheck) {
        const int rc = compare(opt, objs, &num, &cmpret);
        if (rc == kCheckDone) return CMDLEAVE(4, 0);
        if (rc != 0) return CMDLEAVE(4, rc);
    } else {
        if (int rc = loadinfo(opt); rc != 0) return CMDLEAVE(4, rc);
        opt->bcreate = opt->brestart = 0;
    }
    if (int rc = push_mkdata(opt); rc != 0) return CMDLEAVE(4, rc);
    const std::vector<std::string> added = added_objects(opt);

    NodeList list;
    const std::string conf = std::string(opt->workdir) + "/mox.conf";
    const int lrc =
        opt->conn[0] != '\0' ? remote_nodelist(opt, list) : local_nodelist(conf.c_str(), list);
    if (lrc != 0) return CMDLEAVE(4, lrc);
    std::string path = std::string(opt->workdir) + "/delivery/*";
    char* paths[1] = {path.data()};
    const int rc =
        opt->host[0] != '\0' ? deliver_one(opt, list, paths) : deliver_all(opt, list, paths);
    if (rc != 0 && rc != CFCTRL_DELIVERY_SOME) return CMDLEAVE(4, rc);

    if (int irc = cfmgr_init("cfctrl"); irc != 0) {
        CMDLOG(1, "cfmgr_init() failed(ret:%d) -> ignore", irc);
    } else {
        if (int src = cfmgr_syslog(1); src != 0)
            CMDLOG(1, "cfmgr_syslog(%d) failed(ret:%d) -> ignore", 1, src);
        cfmgr_term("cfctrl");
    }
    for (const std::string& o : added)
        std::printf("%s is added: the cluster runs it from its next start.\n", o.c_str());
    if (!opt->bnocheck && rc == 0)
        putcmpmsg(cmpret, objs.empty() ? nullptr : objs.data(),
                  std::min(static_cast<int>(objs.size()), num));
    return CMDLEAVE(4, rc);
}

int cfpull(cfctrl_opt* opt) {
    CMDLOG(4, "<<< ENTER >>>");
    if (opt->host[0] != '\0') {
        TRNCL_NODE_INFO node{};
        set_field(node.szhost, opt->host);
        Connections conns(&node);
        if (trncl_connect(&node, static_cast<uint16_t>(opt->port), conns.handle()) != 0) {
            puterr("connect to server %s failed.(status:%d)", node.szhost, node.nstatus);
            return CMDLEAVE(4, CFCTRL_CONNECT);
        }
        if (int rc = collect(opt, conns.first(), "pull"); rc != 0) return CMDLEAVE(4, rc);
    } else {
        if (int rc = pull_cftowork(opt); rc != 0) return CMDLEAVE(4, rc);
        if (opt->type == CFCTRL_TYPE_INSTALL && opt->target[0] == '\0') {
            CMDLOG(2, "do nothing");
            return CMDLEAVE(4, 0);
        }
    }
    return CMDLEAVE(4, pull_worktocf(opt));
}
