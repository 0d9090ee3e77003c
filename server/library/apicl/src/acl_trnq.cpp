// Node lists, connections, and the status and parameter reads through the transaction
// servers; the public queries built on them.
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "acl_request.h"
#include "acl_trn.h"

namespace {

// Plug-in output of the service status: servicestatus and errcode, network order.
constexpr unsigned svc_out_size = 8;
// Input for one monitor: monnum, montype[32], monname[32].
constexpr unsigned mon_in_size = 68;
// Output for one monitor: monnum, then montype, monname, status (at 68) and err (at 72).
constexpr unsigned mon_out_size = 76;
constexpr size_t mon_status_at = 68;
constexpr size_t mon_err_at = 72;

uint32_t be32_at(const void* data, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, static_cast<const unsigned char*>(data) + offset, sizeof(v));
    return ntohl(v);
}

// A connection's host must be a server of the table, by name or interconnect address.
bool known_host(const char* cnhost) {
    const AclInfo info = get_info();
    if (info == nullptr || info->phosts == nullptr) return false;
    for (int sv = 0; sv < info->svnum; ++sv) {
        const MOXAC_HOST& h = info->phosts[sv];
        if (std::strcmp(h.name, cnhost) == 0) return true;
        for (int i = 0; i < h.devnum; ++i) {
            const char* dev = h.pdevs[i].dev;
            size_t len = std::strcspn(dev, "/");
            if (len > 0 && std::strlen(cnhost) == len && std::strncmp(dev, cnhost, len) == 0)
                return true;
        }
    }
    return false;
}

void free_output(TRNCL_GET_PARAM_INFO& gp) {
    std::free(gp.out_data);
    gp.out_data = nullptr;
}

}  // namespace

AclTrn::~AclTrn() {
    disconnect();
}

int AclTrn::get_nodelist(const char* connhost) {
    ACL_TR(16, "=> %s() start", __func__);
    count_ = 0;
    buf_.reset();
    int num = 0;
    int size = 0;
    int status = 0;
    auto fetch = [&](PTRNCL_NODE_INFO pnd) {
        return connhost == nullptr ? trncl_getlocalnodelist(nullptr, pnd, &num, &size)
                                   : trncl_getnodelist(connhost, 0, pnd, &num, &size, &status);
    };
    auto failed = [&](int rc) {
        if (connhost == nullptr)
            ACL_TR(1, "trncl_getlocalnodelist failed(%d).", rc);
        else
            ACL_TR(1, "trncl_getnodelist(%s) failed(%d).", connhost, rc);
        buf_.reset();
        ACL_TR(16, "<= %s() end", "get_nodelist");
        return AC_ERROR_TRNCL;
    };
    if (int rc = fetch(nullptr); rc != 0 || size <= 0) return failed(rc);
    buf_.reset(static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(size))));
    if (!buf_) {
        ACL_TR(1, "malloc(%d) failed(err:%d).", size, errno);
        return AC_ERROR_ALLOC;
    }
    if (int rc = fetch(nodes()); rc != 0) return failed(rc);
    for (PTRNCL_NODE_INFO n = nodes(); n != nullptr; n = n->next) ++count_;
    ACL_TR(16, "<= %s() end", __func__);
    return 0;
}

int AclTrn::make_node(const char* addr) {
    count_ = 0;
    buf_.reset();
    char ip[1][TRNCL_IP_LEN] = {};
    size_t len = std::strcspn(addr, "/");  // an address text may carry its prefix length
    if (len == 0 || len >= TRNCL_IP_LEN) {
        ACL_TR(1, "trncl_createnodelist() failed.(%d)", TRNCL_RET_FAIL_PARAMETER);
        return AC_ERROR_TRNCL;
    }
    std::memcpy(ip[0], addr, len);
    int size = 0;
    if (int rc = trncl_createnodelist(1, nullptr, ip, &size); rc != 0 || size <= 0) {
        ACL_TR(1, "trncl_createnodelist() failed.(%d)", rc);
        return AC_ERROR_TRNCL;
    }
    buf_.reset(static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(size))));
    if (!buf_) {
        ACL_TR(1, "malloc() failed.()");
        return AC_ERROR_ALLOC;
    }
    if (int rc = trncl_createnodelist(1, nodes(), ip, &size); rc != 0) {
        ACL_TR(1, "trncl_createnodelist() failed.(%d)", rc);
        buf_.reset();
        return AC_ERROR_TRNCL;
    }
    count_ = 1;
    return 0;
}

int AclTrn::connect(bool force) {
    ACL_TR(16, "=> %s() start", "connect_trncl");
    int rc = trncl_connect(nodes(), 0, &conn_);
    int result = 0;
    if (rc == TRNCL_RET_SUCCESS) {
        ACL_TR(8, "trncl_connect(all server) success.");
    } else if (rc == TRNCL_RET_FAIL_SERVER) {
        for (PTRNCL_NODE_INFO n = nodes(); n != nullptr; n = n->next) {
            if (n->nstatus == 0)
                ACL_TR(8, "connect to server(%s) success.", n->szhost);
            else
                ACL_TR(8, "connect to server(%s) failed(%d,status:%d).", n->szhost, rc, n->nstatus);
        }
        if (conn_ == nullptr) {
            ACL_TR(1, "can not connect to any server.");
            result = AC_ERROR_NOTCONN;
        } else if (force) {
            ACL_TR(8, "force action to connected server only.");
        } else {
            disconnect();
            result = AC_ERROR_NOTCONN;
        }
    } else {
        ACL_TR(1, "trncl_connect(all server) failed(%d).", rc);
        disconnect();
        result = AC_ERROR_NOTCONN;
    }
    ACL_TR(16, "<= %s() end", "connect_trncl");
    return result;
}

int AclTrn::disconnect() {
    if (conn_ == nullptr) return 0;
    int rc = trncl_disconnect(conn_, nodes());
    conn_ = nullptr;
    if (rc == TRNCL_RET_SUCCESS) {
        ACL_TR(8, "trncl_disconnect(all server) success.");
        return 0;
    }
    if (rc == TRNCL_RET_FAIL_SERVER) {
        for (PTRNCL_NODE_INFO n = nodes(); n != nullptr; n = n->next) {
            if (n->nstatus == 0)
                ACL_TR(8, "disconnect from server(%s) success.", n->szhost);
            else
                ACL_TR(1, "disconnect from server(%s) failed(%d,status:%d).", n->szhost, rc,
                       n->nstatus);
        }
    } else {
        ACL_TR(1, "trncl_disconnect(all server) failed(%d).", rc);
    }
    return AC_ERROR_OTHER;
}

int get_service_status(void* hconn, uint32_t svcid, int* srvstat) {
    ACL_TR(16, "=> %s() start", __func__);
    ACL_TR(8, "b:serviceid=%#x", svcid);
    uint32_t input = htonl(svcid);
    ACL_TR(8, "a:serviceid=%#x", input);
    for (auto* c = static_cast<PTRNCL_CONNECTION_INFO>(hconn); c != nullptr; c = c->next) {
        std::memset(&c->datainfo, 0, sizeof(c->datainfo));
        std::snprintf(c->datainfo.getparam.id, sizeof(c->datainfo.getparam.id), "%s",
                      "moxgetsvcstat");
        c->datainfo.getparam.in_size = sizeof(input);
        c->datainfo.getparam.in_data = &input;
    }
    int rc = trncl_multi_getparam(hconn);
    int result = 0;
    if (rc != TRNCL_RET_SUCCESS && rc != TRNCL_RET_FAIL_SERVER) {
        ACL_TR(1, "trncl_multi_getparam(all server) failed(ret:%d)", rc);
        result = AC_ERROR_TRNCL;
    }
    int i = 0;
    for (auto* c = static_cast<PTRNCL_CONNECTION_INFO>(hconn); c != nullptr; c = c->next, ++i) {
        TRNCL_GET_PARAM_INFO& gp = c->datainfo.getparam;
        if (result != 0) {
            free_output(gp);
            continue;
        }
        int stat = ACL_STAT_UNKNOWN;
        const int id = static_cast<int>(svcid);
        if (!known_host(c->cnhost)) {
            ACL_TR(1, "invalid server name(%s)", c->cnhost);
        } else if (static_cast<unsigned>(c->status) > 1) {
            ACL_TR(1, "get service(%d) status failed(%s status:%d)", id, c->cnhost, c->status);
        } else if (gp.out_data == nullptr) {
            ACL_TR(1, "get service(%d) status failed(%s data:null)", id, c->cnhost);
        } else if (gp.ret != 0) {
            ACL_TR(1, "get service(%d) status failed(%s ret:%d)", id, c->cnhost, gp.ret);
        } else if (gp.out_size < svc_out_size) {
            // Anything shorter than the whole record is no answer: never read past it.
            ACL_TR(1, "get service(%d) status failed(%s size:%u)", id, c->cnhost, gp.out_size);
        } else {
            uint32_t status = be32_at(gp.out_data, 0);
            uint32_t errcode = be32_at(gp.out_data, 4);
            ACL_TR(8, "a:servicestatus=%#x", status);
            ACL_TR(8, "a:errcode=%#x", errcode);
            if (errcode != 0) {
                ACL_TR(1, "get service(%d) status failed(%s errcode:0x%x)", id, c->cnhost, errcode);
            } else {
                stat = static_cast<int>(status);
                ACL_TR(8, "service(%d) on sever(%s) status=(%d)", id, c->cnhost, stat);
            }
        }
        srvstat[i] = stat;
        free_output(gp);
    }
    ACL_TR(16, "<= %s() end", __func__);
    return result;
}

int get_monitor_status(void* hconn, const char* type, const char* name, int* monstat) {
    ACL_TR(16, "=> %s() start", __func__);
    unsigned char input[mon_in_size] = {};
    uint32_t monnum = htonl(1);
    ACL_TR(8, "a:monnum=%#x", monnum);
    std::memcpy(input, &monnum, sizeof(monnum));
    std::snprintf(reinterpret_cast<char*>(input + 4), 32, "%.31s", type != nullptr ? type : "");
    std::snprintf(reinterpret_cast<char*>(input + 36), 32, "%.31s", name != nullptr ? name : "");
    auto* c = static_cast<PTRNCL_CONNECTION_INFO>(hconn);
    std::memset(&c->datainfo, 0, sizeof(c->datainfo));
    TRNCL_GET_PARAM_INFO& gp = c->datainfo.getparam;
    std::snprintf(gp.id, sizeof(gp.id), "%s", "moxgetmonstat");
    gp.in_size = mon_in_size;
    gp.in_data = input;
    int rc = trncl_getparam(hconn);
    if (rc != TRNCL_RET_SUCCESS && rc != TRNCL_RET_FAIL_SERVER) {
        ACL_TR(1, "trncl_getparam(%s) failed(ret:%d)", c->cnhost, rc);
        free_output(gp);
        ACL_TR(16, "<= %s() end", __func__);
        return AC_ERROR_TRNCL;
    }
    int result = rc;
    *monstat = ACL_STAT_UNKNOWN;
    if (static_cast<unsigned>(c->status) > 1) {
        ACL_TR(1, "get monitor status failed(%s status:%d)", c->cnhost, c->status);
    } else if (gp.out_data == nullptr) {
        ACL_TR(1, "get monitor status failed(%s data:null)", c->cnhost);
    } else if (gp.ret != 0) {
        ACL_TR(1, "get monitor status failed(%s ret:%d)", c->cnhost, gp.ret);
    } else if (gp.out_size < mon_out_size) {
        ACL_TR(1, "get monitor status failed(%s size:%u)", c->cnhost, gp.out_size);
    } else {
        uint32_t status = be32_at(gp.out_data, mon_status_at);
        uint32_t err = be32_at(gp.out_data, mon_err_at);
        ACL_TR(8, "a:monstatus=%#x", status);
        ACL_TR(8, "a:errcode=%#x", err);
        if (err != 0) {
            ACL_TR(1, "get monitor status failed(%s errcode:0x%x)", c->cnhost, err);
        } else {
            *monstat = static_cast<int>(status);
            ACL_TR(8, "monitor(%s) on sever(%s) status=(%d)", name, c->cnhost, *monstat);
            result = 0;
        }
    }
    free_output(gp);
    ACL_TR(16, "<= %s() end", __func__);
    return result;
}

int getparam(const char* id, int insize, const void* indata, int* outsize, void* outdata,
             PTRNCL_CONNECTION_INFO ptrncon) {
    ACL_TR(16, "=> %s() start", __func__);
    std::memset(&ptrncon->datainfo.getparam, 0, sizeof(ptrncon->datainfo.getparam));
    TRNCL_GET_PARAM_INFO& gp = ptrncon->datainfo.getparam;
    std::snprintf(gp.id, sizeof(gp.id), "%.31s", id != nullptr ? id : "");
    gp.in_size = static_cast<unsigned>(insize);
    gp.in_data = const_cast<void*>(indata);
    int rc = trncl_getparam(ptrncon);
    int result = 0;
    if (rc != TRNCL_RET_SUCCESS && rc != TRNCL_RET_FAIL_SERVER) {
        ACL_TR(1, "trncl_getparam() faild(%#x).", static_cast<unsigned>(rc));
        result = AC_ERROR_TRNCL;
    } else if (static_cast<unsigned>(ptrncon->status) > 1) {
        ACL_TR(1, "sv=%s status (%#x)", ptrncon->cnhost, static_cast<unsigned>(ptrncon->status));
        result = AC_ERROR_EXECCMD;
    } else {
        ACL_TR(4, "sv=%s status (%#x)", ptrncon->cnhost, static_cast<unsigned>(ptrncon->status));
        const int need = static_cast<int>(gp.out_size);
        if (outdata == nullptr || *outsize < need) {
            *outsize = need;
            result = AC_ERROR_BUFFER;
        } else {
            if (need > 0 && gp.out_data != nullptr)
                std::memcpy(outdata, gp.out_data, static_cast<size_t>(need));
            *outsize = need;
        }
    }
    free_output(gp);
    ACL_TR(16, "<= %s() end", __func__);
    return result;
}

int acl_trn_connect_server(int svid, AclTrn* trn) {
    const AclInfo info = get_info();
    const MOXAC_HOST& h = info->phosts[svid];
    int tried = 0;
    for (int i = 0; i < h.devnum; ++i) {
        const char* dev = h.pdevs[i].dev;
        if (h.pdevs[i].name[0] == '\0' || dev[0] == '\0' || dev[0] == '/') continue;
        ++tried;
        if (int rc = trn->make_node(dev); rc != 0) {
            if (rc == AC_ERROR_ALLOC) return rc;
            return AC_ERROR_TRNCL;
        }
        if (trn->connect(false) == 0) {
            ACL_TR(8, "connect_trncl OK.(%s)", dev);
            return 0;
        }
    }
    ACL_TR(1, "connect_trncl() failed.(%d)", tried);
    return AC_ERROR_TRNCL;
}

// ---------------------------------------------------------------- public queries

MOX_API int apiclw_param_get(const char* /*host*/, const char* name, const char* type, int insize,
                             const void* inbuff, int* outsize, void* outbuff) {
    AclCall call("w_param_get");
    if (acl_usecount() == 0 || get_info() == nullptr) {
        ACL_TR(1, "not initialized");
        return AC_ERROR_NOTINIT;
    }
    if (name == nullptr) {
        ACL_TR(1, "no srv name");
        return AC_ERROR_PARAM;
    }
    if (outsize == nullptr || insize < 0 || (insize > 0 && inbuff == nullptr)) {
        ACL_TR(1, "invalid parameter(insize, inbuff or outsize)");
        return AC_ERROR_PARAM;
    }
    AclTrn trn;
    if (int rc = trn.make_node(name); rc != 0) return rc;
    int k = 0;
    for (PTRNCL_NODE_INFO n = trn.nodes(); n != nullptr; n = n->next)
        ACL_TR(4, "connect_sv%d=%s", k++, n->szhost);
    if (int rc = trn.connect(true); rc != 0) {
        ACL_TR(1, "connect_trncl() failed.(%d)", rc);
        return AC_ERROR_TRNCL;
    }
    int rc = getparam(type, insize, inbuff, outsize, outbuff, trn.first());
    if (rc != 0)
        ACL_TR(8, "getparam() failed. (ret=%d)", rc);
    else
        ACL_TR(16, "getparam() success");
    return rc;
}

namespace {

// The colour of all servers: 10 when any reports suspended, else 1 when any runs, else 2
// when any has stopped, else 9.
int merge_colour(const std::vector<int>& words) {
    int colour = ACL_STAT_UNKNOWN;
    for (int w : words) {
        if (w == ACL_STAT_SUSPENDED) return ACL_STAT_SUSPENDED;
        if (w == ACL_STAT_RUNNING || w == 0x10001 || w == 0x10002)
            colour = ACL_STAT_RUNNING;
        else if (w == ACL_STAT_STOPPED && colour != ACL_STAT_RUNNING)
            colour = ACL_STAT_STOPPED;
    }
    return colour;
}

int stat_get_trn(const char* label, uint32_t svcid, MOX_SRV_STAT_TRN* stat, int* size) {
    AclCall call(label);
    if (acl_usecount() == 0 || get_info() == nullptr) {
        ACL_TR(1, "not initialized");
        return AC_ERROR_NOTINIT;
    }
    if (size == nullptr) {
        ACL_TR(1, "invalid parameter(size)");
        return AC_ERROR_PARAM;
    }
    AclTrn trn;
    if (int rc = trn.get_nodelist(nullptr); rc != 0) return rc;
    if (int rc = trn.connect(true); rc != 0) return rc;
    const int n = trn.count();
    const int need = static_cast<int>(sizeof(MOX_SRV_STAT_TRN)) + 4 * n;
    if (static_cast<unsigned>(*size) < sizeof(MOX_SRV_STAT_TRN) || stat == nullptr) {
        ACL_TR(2, "buf(%d/%d)", *size, need);
        *size = need;
        return AC_ERROR_BUFFER;
    }
    std::vector<int> words(static_cast<size_t>(n), ACL_STAT_UNKNOWN);
    stat->color = ACL_STAT_UNKNOWN;
    if (int rc = get_service_status(trn.conn(), svcid, words.data()); rc != 0) return rc;
    stat->color = merge_colour(words);
    if (svcid == ACL_SVC_PM) ACL_TR(8, "server status(%#x).", static_cast<unsigned>(stat->color));
    if (*size == need && n > 0)
        std::memcpy(reinterpret_cast<unsigned char*>(stat) + sizeof(MOX_SRV_STAT_TRN), words.data(),
                    4 * static_cast<size_t>(n));
    return 0;
}

}  // namespace

MOX_API int apiclw_srvstat_get_trn(const char* /*host*/, MOX_SRV_STAT_TRN* stat, int* size) {
    return stat_get_trn("apiclw_srvstat_get_trn", ACL_SVC_PM, stat, size);
}

MOX_API int apiclw_mdstat_get_trn(const char* /*host*/, MOX_MD_STAT_TRN* stat, int* size) {
    return stat_get_trn("apiclw_mdstat_get_trn", ACL_SVC_MD, stat, size);
}
