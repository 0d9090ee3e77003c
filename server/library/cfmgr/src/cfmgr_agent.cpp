// The resource agents' configuration checks of new resources ("<install>/bin/mox<type>
// --test <name>", one at a time, waited for without a limit, each appending its findings
// to vuvadi/check_result.txt, which rotates once per run), and the dynamic start of new
// resources on the running cluster in dependency order with the stop of what was started
// when one start fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cfmgr_graph.h"
#include "cfmgr_int.h"
#include "cs_child.h"

#include "cs_text.h"
namespace {

// Only a plain word may become part of a program path.
bool plain_word(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char ch : s)
        if (!(std::isalnum(ch) || ch == '_' || ch == '-')) return false;
    return true;
}

class DevNull {
  public:
    DevNull() : fd_(open("/dev/null", O_RDWR | O_CLOEXEC)) {}
    ~DevNull() {
        if (fd_ >= 0) close(fd_);
    }
    DevNull(const DevNull&) = delete;
    DevNull& operator=(const DevNull&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// 0 passed, 1 the check failed, -1 the group ends abnormally.
int run_check(const std::string& inst, const GraphNode& n) {
    if (!plain_word(n.res_type)) {
        CFLOG(1, "resource type(%s) of %s is not a program name.", n.res_type.c_str(),
              n.res_name.c_str());
        return 1;
    }
    const std::string prog = "mox" + n.res_type;
    const std::string path = inst + "/bin/" + prog;
    CFLOG(4, "It will do command:%s --test %s", path.c_str(), n.res_name.c_str());
    DevNull null;
    if (null.get() < 0) return -1;
    cs::ChildSpec spec;
    spec.path = path;
    spec.argv = {prog, "--test", n.res_name};
    // Closed descriptors would be reused by whatever the agent opens first.
    for (int& fd : spec.stdio) fd = null.get();
    int error = 0;
    auto child = cs::Child::start(spec, &error);
    if (!child) {
        CFLOG(1, "fork child process(%s) failed![errno:%d] %s", path.c_str(), error,
              std::strerror(error));
        return -1;
    }
    const cs::ChildResult r = child->wait();
    switch (r.end) {
        case cs::ChildEnd::exited:
            if (r.value == 0) return 0;
            CFLOG(1, "child process(%s) exited, status:%d", path.c_str(), r.value);
            CFLOG(1, "command(%s) returns value is:%d", path.c_str(), r.value);
            return 1;
        case cs::ChildEnd::signalled:
            CFLOG(1, "child process(%s) killed by signal %d", path.c_str(), r.value);
            return -1;
        default:
            CFLOG(1, "failed to wait on child process(%s)! [errno:%d] %s", path.c_str(), r.value,
                  std::strerror(r.value));
            return -1;
    }
}

void set_rscctrl(TRNCL_CONNECTION_INFO* conns, const GraphNode& n) {
    for (auto* c = conns; c != nullptr; c = c->next) {
        std::memset(&c->datainfo, 0, sizeof c->datainfo);
        auto& r = c->datainfo.rscctrl.req;
        if (!cs::copy_field(r.rsctype, n.res_type) | !cs::copy_field(r.rscname, n.res_name) |
            !cs::copy_field(r.grpname, n.res_group))
            CFLOG(1, "resource name too long, cut(%s/%s/%s).", n.res_group.c_str(),
                  n.res_type.c_str(), n.res_name.c_str());
    }
}

int active_dynamicadd_res(TRNCL_CONNECTION_INFO* conns, const std::vector<const GraphNode*>& list,
                          char* rscname) {
    for (size_t i = 0; i < list.size(); ++i) {
        const GraphNode& n = *list[i];
        set_rscctrl(conns, n);
        const int rc = trncl_multi_rsc_start(conns);
        for (auto* c = conns; c != nullptr; c = c->next) {
            if (c->status == 0)
                CFLOG(4, "trncl_rsc_start(%s/%s:%d) success(status:%d).", c->cnhost,
                      n.res_name.c_str(), rc, c->datainfo.rscctrl.res.stat);
            else
                CFLOG(1, "trncl_rsc_start(%s/%s:%d) failed(status:%d).", c->cnhost,
                      n.res_name.c_str(), rc, c->status);
        }
        if (rc == 0) continue;
        if (rscname != nullptr) cs::copy_field(rscname, 32, n.res_name);
        CFLOG(1, "trncl_multi_rsc_start(%s) failed(%d).", n.res_name.c_str(), rc);
        for (size_t j = i + 1; j-- > 0;) {
            set_rscctrl(conns, *list[j]);
            if (int src = trncl_multi_rsc_stop(conns); src != 0)
                CFLOG(1, "trncl_multi_rsc_stop(%s) failed(%d).", list[j]->res_name.c_str(), src);
        }
        return rc;
    }
    return 0;
}

}  // namespace

int cfmrg_check_config(const GraphList& graphs) {
    std::string inst;
    if (cf_installpath(inst) != 0) {
        CFLOG(1, "get_install_path failed(%d)!", -1);
        return -1;
    }
    const std::string file = inst + "/vuvadi/check_result.txt";
    struct stat st {};
    if (lstat(file.c_str(), &st) == 0) {
        unlink((file + ".old").c_str());
        if (rename(file.c_str(), (file + ".old").c_str()) != 0) {
            CFLOG(1, "rename log failed!");
            return -1;
        }
    } else if (cf_mkdir((inst + "/vuvadi").c_str()) != 0) {
        return -1;
    }
    bool failed = false;
    for (const auto& g : graphs) {
        for (const auto& n : g.adjlist) {
            if (n.res_fineness != 1 || n.res_xmlcheck != 1) continue;
            const int rc = run_check(inst, n);
            if (rc < 0) {
                CFLOG(1, "check_xml_groups failed!");
                return -1;
            }
            failed = failed || rc != 0;
        }
    }
    CFLOG(failed ? 1 : 4, failed ? "check_xml_groups failed!" : "check_xml_groups successfully!");
    return failed ? -1 : 0;
}

int set_active_flag(GraphList& graphs, TRNCL_CONNECTION_INFO* conns, const std::string& cur,
                    const std::string& up) {
    // One status query serves every existing resource.
    const bool loaded = LoadConf((cur + "/mox.conf").c_str(), (up + "/mox.conf").c_str()) == 0;
    std::vector<std::string> servers;
    if (loaded && GetConfEnumValue("/root/server", servers, CF_SIDE_CURRENT) == 0)
        SetServerList(servers);
    const bool held = loaded && GetRscStatus(conns) == 0;
    if (!held) CFLOG(1, "GetRscStatus() failed(%d).", loaded ? 3 : 80);
    for (auto& g : graphs)
        for (auto& n : g.adjlist)
            if (n.res_fineness == 0)
                n.res_active = held && CheckRscStatusOnline(n.res_name.c_str());
    FreeRscStatus();
    SetServerList({});
    UnloadConf();
    return 0;
}

int cfmrg_active_res(const GraphList* graphs, TRNCL_CONNECTION_INFO* conns, const std::string& cur,
                     const std::string& up, char* rscname) {
    if (LoadConf((cur + "/mox.conf").c_str(), (up + "/mox.conf").c_str()) != 0) {
        UnloadConf();
        return CF_ERR_LOADCONF;
    }
    struct Release {
        ~Release() {
            SetServerList({});
            UnloadConf();
        }
    } release;
    std::vector<std::string> servers;
    if (GetConfEnumValue("/root/server", servers, CF_SIDE_CURRENT) == 1) return 1;
    SetServerList(servers);
    if (graphs == nullptr) {
        CFLOG(1, "l_g is null!");
        return CF_ERR_ARG;
    }
    const auto order = do_nodes_sort(*graphs);
    const auto list = get_dynamicadd_res_list(order);
    if (list.empty()) return 0;
    int pm = 0;
    if (int rc = GetSvcStatus(conns, 1, &pm); rc != 0) return rc;
    if ((pm & ~0x2) != 0 && (pm & 0x4) == 0) return CFMGR_UPCOND_SUSPEND;
    return active_dynamicadd_res(conns, list, rscname);
}

extern "C" MOX_EXPORT int deactive_dynamicadd_res(const char* host, CFMGR_RSC_LIST* list) {
    TRNCL_NODE_INFO node{};
    if (!cs::copy_field(node.szhost, host != nullptr ? host : "")) {
        CFLOG(1, "host name too long(%s).", host);
        return CF_ERR_ARG;
    }
    void* hdl = nullptr;
    if (int rc = trncl_connect(&node, 0, &hdl); rc != 0 || hdl == nullptr) {
        CFLOG(1, "trncl_connect(%s) failed(%d,status:%d).", node.szhost, rc, node.nstatus);
        return CF_ERR_CONNECT;
    }
    std::vector<CFMGR_RSC_LIST*> items;
    for (auto* r = list; r != nullptr; r = r->next) items.push_back(r);
    auto* cn = static_cast<TRNCL_CONNECTION_INFO*>(hdl);
    int result = 0;
    for (size_t j = items.size(); j-- > 0;) {
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        auto& r = cn->datainfo.rscctrl.req;
        std::memcpy(r.rsctype, items[j]->rsctype, sizeof r.rsctype);
        std::memcpy(r.rscname, items[j]->rscname, sizeof r.rscname);
        std::memcpy(r.grpname, items[j]->grpname, sizeof r.grpname);
        r.rsctype[sizeof r.rsctype - 1] = r.rscname[sizeof r.rscname - 1] =
            r.grpname[sizeof r.grpname - 1] = '\0';
        result = trncl_rsc_stop(hdl);
        if (result != 0)
            CFLOG(1, "trncl_rsc_stop(%s) failed(%d,status:%d).", r.rscname, result, cn->status);
    }
    trncl_disconnect(hdl, &node);
    return result;
}

extern "C" MOX_EXPORT int has_active_off_res(const void* graph) {
    const auto* g = static_cast<const GroupGraph*>(graph);
    if (g == nullptr) return 0;
    for (const auto& n : g->adjlist)
        if (!n.res_active) return 0;
    return 1;
}
