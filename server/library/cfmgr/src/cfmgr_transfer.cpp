// The servers of a configuration and the transfer to them: node list, connection (all
// servers, or with force the reachable ones), delivery of <workdir>/delivery and its
// commit or "dpush" pre-commit. Every request names script id "conf".
#include <cstring>

#include "cfmgr_int.h"
#include "cs_text.h"

namespace {

// Copies of the connections that succeeded, chained in their order; the records' own
// pointers (address copies, threads) stay the originals', which outlive this chain.
class SubChain {
  public:
    // Must be built after the delivery, because the status of that call selects the copies.
    explicit SubChain(TRNCL_CONNECTION_INFO* conns) {
        for (auto* c = conns; c != nullptr; c = c->next)
            if (c->status == 0) copies_.push_back(*c);
        // Linking waits until all copies are in place: push_back may move the vector's elements,
        // and pointers taken earlier would then dangle.
        for (size_t i = 0; i < copies_.size(); ++i)
            copies_[i].next = i + 1 < copies_.size() ? &copies_[i + 1] : nullptr;
    }
    TRNCL_CONNECTION_INFO* head() { return copies_.empty() ? nullptr : copies_.data(); }

  private:
    // Owns the copied records. The links point into this vector, so it must not grow after the
    // constructor.
    std::vector<TRNCL_CONNECTION_INFO> copies_;
};

// Clears the delivery request left in the connection and then fills the request that matches the
// commit call; the pre flag has to agree with the one used in deliver.
void set_commit(TRNCL_CONNECTION_INFO* c, bool pre) {
    std::memset(&c->datainfo, 0, sizeof c->datainfo);
    if (pre) {
        auto& r = c->datainfo.preputallow.req;
        cs::copy_field(r.id, "conf");
        cs::copy_field(r.mode, "dpush");
    } else {
        cs::copy_field(c->datainfo.putallow.req.id, "conf");
    }
}

// Sends the files to all connections, then commits on those that took them. Without force, one
// failed server ends the call before any commit; with force, the commit goes to the servers that
// succeeded.
int deliver(const char* workdir, int force, TRNCL_CONNECTION_INFO* conns, bool pre) {
    std::string path = std::string(workdir) + "/delivery/*";
    // The connections receive pointers to these locals, which works because the delivery call is
    // synchronous and they live until the function returns.
    char* paths[1] = {path.data()};
    for (auto* c = conns; c != nullptr; c = c->next) {
        std::memset(&c->datainfo, 0, sizeof c->datainfo);
        cs::copy_field(c->datainfo.delivery.id, "conf");
        c->datainfo.delivery.fpath = paths;
        c->datainfo.delivery.pathnum = 1;
    }
    const int rc = trncl_multi_deliveryfile_sync(conns);
    TRNCL_CONNECTION_INFO* target = conns;
    // Declared at function level because target may point into it until the commit has finished.
    SubChain sub(conns);
    if (rc == TRNCL_RET_FAIL_SERVER) {
        int ok = 0;
        for (auto* c = conns; c != nullptr; c = c->next) {
            if (c->status == 0) {
                CFLOG(4, "trncl_multi_deliveryfile_sync(%s) success.", c->cnhost);
                ++ok;
            } else {
                CFLOG(1, "trncl_multi_deliveryfile_sync(%s) failed(%d,status:%d).", c->cnhost, rc,
                      c->status);
            }
        }
        if (!force) return CF_ERR_DELIVERY_SOME;
        // ok counts the same status 0 that SubChain selects by, so past this test the chain has at
        // least one entry. Of three servers with one failure, two are committed.
        if (ok == 0) {
            CFLOG(1, "delivery to all server failed.");
            return CF_ERR_DELIVERY;
        }
        target = sub.head();
    } else if (rc != 0) {
        CFLOG(1, "trncl_multi_deliveryfile_sync(all server) failed(%d).", rc);
        return CF_ERR_DELIVERY;
    }
    for (auto* c = target; c != nullptr; c = c->next) set_commit(c, pre);
    const int crc = pre ? trncl_multi_preputallow(target) : trncl_multi_putallow(target);
    if (crc != 0) {
        CFLOG(1,
              pre ? "trncl_multi_preputallow() failed(%d)." : "trncl_multi_putallow() failed(%d).",
              crc);
        return CF_ERR_COMMIT;
    }
    return 0;
}

}  // namespace

// Takes the list from the given host, or from mox.conf in the work directory when the host is
// null. The records and their links live in the block, so the caller must keep it while using the
// nodes. On failure the block is empty.
int cf_getnodelist(const char* connhost, const char* workdir, std::vector<char>& block) {
    block.clear();
    int num = 0, size = 0, status = 0;
    const std::string conf = std::string(workdir) + "/mox.conf";
    // Asks for the size only; the second call below fills the block.
    int rc = connhost != nullptr ? trncl_getnodelist(connhost, 0, nullptr, &num, &size, &status)
                                 : trncl_getlocalnodelist(conf.c_str(), nullptr, &num, &size);
    if (rc == 0 && size > 0) {
        block.assign(static_cast<size_t>(size), 0);
        auto* nd = reinterpret_cast<TRNCL_NODE_INFO*>(block.data());
        rc = connhost != nullptr ? trncl_getnodelist(connhost, 0, nd, &num, &size, &status)
                                 : trncl_getlocalnodelist(conf.c_str(), nd, &num, &size);
    }
    // Covers a failure of either call as well as an empty list, so a result of 0 means there is a
    // first node to use.
    if (rc != 0 || size <= 0) {
        if (connhost != nullptr)
            CFLOG(1, "trncl_getnodelist(%s) failed(%d).", connhost, rc);
        else
            CFLOG(1, "trncl_getlocalnodelist(%s) failed(%d).", conf.c_str(), rc);
        block.clear();
        return CF_ERR_NODELIST;
    }
    CFLOG(4, "[server list]");
    for (auto* n = reinterpret_cast<TRNCL_NODE_INFO*>(block.data()); n != nullptr; n = n->next)
        CFLOG(4, "%s", n->szhost);
    return 0;
}

// Returns 0 with usable connections, or an error with a null pointer. With force, a partial
// connection also returns 0, and the failed servers appear only in the log and in nstatus.
int cf_connect(int force, TRNCL_NODE_INFO* nodes, TRNCL_CONNECTION_INFO** conns) {
    void* hdl = nullptr;
    const int rc = trncl_connect(nodes, 0, &hdl);
    *conns = static_cast<TRNCL_CONNECTION_INFO*>(hdl);
    if (rc == 0) {
        CFLOG(4, "trncl_connect(all server) success.");
        return 0;
    }
    if (rc == TRNCL_RET_FAIL_SERVER && hdl != nullptr) {
        for (auto* n = nodes; n != nullptr; n = n->next) {
            if (n->nstatus == 0)
                CFLOG(4, "connect to server(%s) success.", n->szhost);
            else
                CFLOG(1, "connect to server(%s) failed(%d,status:%d).", n->szhost, rc, n->nstatus);
        }
        if (force) {
            CFLOG(4, "force action to connected server only.");
            return 0;
        }
        // Closes the servers that did connect. The pointer is then cleared, so that the CfSession
        // destructor does not disconnect them again.
        cf_disconnect(*conns, nodes);
        *conns = nullptr;
        return CF_ERR_CONNECT_SOME;
    }
    CFLOG(1, "trncl_connect(all server) failed(%d).", rc);
    if (hdl != nullptr) cf_disconnect(*conns, nodes);
    *conns = nullptr;
    return CF_ERR_CONNECT;
}

// Accepts null, so it can be called when no connection was made. The nodes must be those used for
// connecting, since their nstatus names the servers that failed.
int cf_disconnect(TRNCL_CONNECTION_INFO* conns, TRNCL_NODE_INFO* nodes) {
    if (conns == nullptr) return 0;
    const int rc = trncl_disconnect(conns, nodes);
    if (rc == 0) return 0;
    for (auto* n = nodes; n != nullptr; n = n->next)
        if (n->nstatus != 0)
            CFLOG(2, "disconnect server(%s) failed(status:%d).", n->szhost, n->nstatus);
    return CF_ERR_DISCONNECT;
}

// Delivers and commits at once through trncl_multi_putallow.
int cf_delivery(const char* workdir, int force, TRNCL_CONNECTION_INFO* conns) {
    return deliver(workdir, force, conns, false);
}

// Delivers the same files but ends with the pre-commit call instead of the final commit.
int cf_delivery_only(const char* workdir, int force, TRNCL_CONNECTION_INFO* conns) {
    return deliver(workdir, force, conns, true);
}

// The node list must exist first because the connection is made from it. Both are kept in the
// session for the disconnect.
int CfSession::open(const char* connhost, const char* workdir, int force) {
    if (int rc = cf_getnodelist(connhost, workdir, nodes); rc != 0) return rc;
    return cf_connect(force, first(), &conns);
}

// The body runs before the members are destroyed, so the node block is still valid when the
// disconnect reads it.
CfSession::~CfSession() {
    if (conns != nullptr) cf_disconnect(conns, first());
}
