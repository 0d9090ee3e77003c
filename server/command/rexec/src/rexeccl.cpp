// The remote-execution client: configuration, connects with retries, one request/reply
// exchange at a time per connection, all connections' execute-parameter exchanges at once,
// the terminate request, and the trace shared with the command.
//
// Blocking steps are bounded in place rather than run in auxiliary threads that get
// cancelled: a connect is non-blocking and polled for the connect time-out, and a reply is
// read against a deadline, so nothing is left behind when a server is slow or silent.
#include "rexeccl.h"
#include "cs_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cs.h"
#include "cs_io.h"
#include "cs_proof.h"
#include "moxxml.h"
#include "trans_byteorder.h"
#include "trans_protocol.h"
#include "trans_wire.h"

int _rexec_standalone = 0;
LOGLIB_OBJ* _rexec_ploghandle = nullptr;
int _rexec_pusrlogfd = -1;

namespace {

// Requests to other servers prove that root sent them (cs_proof.h): signed with the
// cluster key when this process can read it, else by a connect from a port below 1024.
cs::ClientProof& proof() {
    static auto* p = new cs::ClientProof;  // used until the process ends
    return *p;
}

void read_key() {
    std::string why;
    if (!proof().read_cluster_key(&why))
        REXECLOG(1, "%s: requests to other servers carry no proof and are refused.", why.c_str());
}

using Clock = std::chrono::steady_clock;

constexpr int kStandalonePort = 29002;

std::mutex grexecclinitmutex;
int grexecclinitflg = 0;
int grexecclrefcnt = 0;

REXECCL_POLICY_INFO grexecclpol{};
TRANS_CLUSTER_INFO gclsinfo{};
int gport = 0;

void defaults() {
    grexecclpol = REXECCL_POLICY_INFO{};
    cs::copy_field(grexecclpol.type, "rexec");
    grexecclpol.loglevel = 4;
    grexecclpol.logsize = 1000000;
    grexecclpol.recv_packet_size = 8192;
    grexecclpol.send_packet_size = 1024;
    grexecclpol.max_packet_size = 16384;
    grexecclpol.connretry = 0;
    grexecclpol.conntimeout = 5;
    grexecclpol.resretry = 0;
    grexecclpol.restimeout = 10;
    grexecclpol.usedns = 1;
}

int get_int(const char* key, int fallback) {
    int32_t v = 0;
    int size = sizeof v;
    return xmllib_get_value(key, MOXXML_VALUE_INT, &v, &size) == 0 ? v : fallback;
}

void get_str(const char* key, char* buf, int cap) {
    std::memset(buf, 0, static_cast<size_t>(cap));
    int size = cap - 1;
    if (xmllib_get_value(key, MOXXML_VALUE_STRING, buf, &size) != 0)
        std::memset(buf, 0, static_cast<size_t>(cap));
}

int rexeccl_get_config(int portnumber) {
    defaults();
    gclsinfo = TRANS_CLUSTER_INFO{};
    int ret = 0;
    if (!_rexec_standalone) {
        std::vector<std::string> loaded;
        for (const char* type : {"all", "trnsv", "rexec"}) {
            if (int rc = xmllib_load_policy(type); rc != 0) {
                REXECLOG(1, "rexeccl_xml_loadpolicy() failed. (ret=%d type=%s)", 10, type);
                ret = REXECCL_RET_FAIL_UNKOWN;
                break;
            }
            loaded.emplace_back(type);
        }
        bool config = false;
        if (ret == 0) {
            config = xmllib_load_config() == 0;
            if (!config) REXECLOG(1, "rexeccl_xml_loadconfig() failed. (ret=%d)", 10);
            if (config) read_key();
            get_str("/root/all/edition", gclsinfo.edition, sizeof gclsinfo.edition);
            get_str("/root/all/version", gclsinfo.version, sizeof gclsinfo.version);
            REXECCL_POLICY_INFO& p = grexecclpol;
            get_str("/root/rexec/type", p.type, sizeof p.type);
            if (p.type[0] == '\0') cs::copy_field(p.type, "rexec");
            get_str("/root/rexec/version", p.version, sizeof p.version);
            p.loglevel = get_int("/root/rexec/log/level", 4);
            p.logsize = get_int("/root/rexec/log/size", 1000000);
            p.recv_packet_size = get_int("/root/rexec/packet/recv", 8192);
            p.send_packet_size = get_int("/root/rexec/packet/send", 1024);
            p.max_packet_size = get_int("/root/rexec/packet/max", 16384);
            p.connretry = get_int("/root/rexec/communication/connect/retry", 0);
            p.conntimeout = get_int("/root/rexec/communication/connect/timeout", 5);
            p.resretry = get_int("/root/rexec/communication/response/retry", 0);
            p.restimeout = get_int("/root/rexec/communication/response/timeout", 10);
            p.usedns = get_int("/root/rexec/usedns", 1);
            // Sizes that could not move a byte would stall every exchange.
            if (p.recv_packet_size <= 0) p.recv_packet_size = 8192;
            if (p.send_packet_size <= 0) p.send_packet_size = 1024;
        }
        if (ret == 0 && portnumber == 0) {
            int32_t port = 0;
            int size = sizeof port;
            int rc = xmllib_get_value("/root/cluster/trns/port", MOXXML_VALUE_INT, &port, &size);
            if (rc != 0) {
                REXECLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", rc,
                         "/root/cluster/trns/port", size);
                ret = REXECCL_RET_FAIL_UNKOWN;
            }
            gport = port;
        }
        if (config) xmllib_unload_config();
        for (auto it = loaded.rbegin(); it != loaded.rend(); ++it)
            if (int rc = xmllib_unload_policy(it->c_str()); rc != 0)
                REXECLOG(1, "xmllib_unload_policy() failed. (ret=%#x type=%s)", rc, it->c_str());
    } else if (portnumber == 0) {
        gport = kStandalonePort;
    }
    if (portnumber != 0) gport = portnumber;
    const REXECCL_POLICY_INFO& p = grexecclpol;
    REXECLOG(4, "port:%d, usedns:%d", gport, p.usedns);
    REXECLOG(4, "recv size:%d, send size:%d", p.recv_packet_size, p.send_packet_size);
    REXECLOG(4, "max packet size:%d", p.max_packet_size);
    REXECLOG(4, "connect retry:%d, timeout:%d", p.connretry, p.conntimeout);
    REXECLOG(4, "response retry:%d, timeout:%d", p.resretry, p.restimeout);
    return ret;
}

bool initialized() {
    std::lock_guard lock(grexecclinitmutex);
    return grexecclinitflg != 0;
}

void close_socket(int& sock) {
    if (sock < 0) return;
    shutdown(sock, SHUT_RDWR);
    close(sock);
    sock = -1;
}

// One connect attempt to every address of a lookup within the time-out: a socket or -1.
int connect_within(const std::string& host, const std::string& ip, int flags, int port,
                   int timeout) {
    char self[256] = {};
    if (cs_gethostname(self, sizeof self, 1, nullptr) != 0) return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    const std::string service = std::to_string(port);
    addrinfo* res = nullptr;
    int rc = 0;
    if (host == self) {
        REXECLOG(8, "connect to local. (host=%s)", host.c_str());
        rc = getaddrinfo(nullptr, service.c_str(), &hints, &res);
    } else {
        if (ip.empty()) {
            REXECLOG(2, "IP was null, skip.");
            return -1;
        }
        REXECLOG(8, "connect to remote. (host=%s)", host.c_str());
        rc = getaddrinfo(ip.c_str(), service.c_str(), &hints, &res);
    }
    if (rc != 0) {
        REXECLOG(1, "getaddrinfo(local) failed. (ret=%d host=%s port=%s err=%s)", rc, ip.c_str(),
                 service.c_str(), gai_strerror(rc));
        return -1;
    }
    const auto until = Clock::now() + std::chrono::seconds(timeout);
    int sock = -1;
    for (addrinfo* a = res; a != nullptr && sock < 0; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            if (errno == EAFNOSUPPORT) continue;
            break;
        }
        cs::ConnectLimits limits;
        limits.deadline = until;
        limits.from_reserved_port = !proof().keyed();
        const cs::ConnectOutcome out = cs::connect_within(s, a->ai_addr, a->ai_addrlen, limits);
        if (!out.ok()) {
            REXECLOG(2, "connect() failed. (sock=%d errno=%d)", s, out.error);
            close(s);
            continue;
        }
        sock = s;
    }
    freeaddrinfo(res);
    return sock;
}

// Connects to a node: its addresses, then (with usedns) its name. 0 with the socket and
// the text it was reached by, or 4.
int make_connection(const REXECCL_NODE_INFO& node, int port, int* sock, std::string* connstr) {
    struct Target {
        std::string ip;
        int flags;
    };
    std::vector<Target> targets;
    for (const auto& lan : node.plan) targets.push_back({lan.szip, AI_NUMERICHOST});
    if (grexecclpol.usedns != 0 || node.plan.empty()) targets.push_back({node.szhost, 0});
    for (const Target& t : targets) {
        for (int attempt = 0; attempt <= grexecclpol.connretry; ++attempt) {
            REXECLOG(8, "connect->%s/%d", t.ip.c_str(), port);
            int s = connect_within(node.szhost, t.ip, t.flags, port, grexecclpol.conntimeout);
            if (s >= 0) {
                REXECLOG(4, "connect success. (ret=%d host=%s sock=%d)", 0, t.ip.c_str(), s);
                *sock = s;
                *connstr = t.ip;
                return 0;
            }
        }
        REXECLOG(1, "connect failed. (ret=%d host=%s)", 10, t.ip.c_str());
    }
    REXECLOG(1, "connect failed. (host=%s)", node.szhost);
    return REXECCL_RET_FAIL_COMUNICATION;
}

std::vector<unsigned char> make_packet(int code, int seq, uint32_t size) {
    std::vector<unsigned char> p(TRANS_HEADER_SIZE + size, 0);
    TRANS_PACKET_HEADER_INFO h{};
    std::memcpy(h.magicwd, TRANS_MAGIC_EX, sizeof TRANS_MAGIC_EX);
    std::memcpy(h.version, grexecclpol.version, sizeof h.version);
    h.clsinfo = gclsinfo;
    h.ncode = code;
    h.seq = seq;
    h.allsize = size;
    h.size = size;
    std::memcpy(p.data(), &h, sizeof h);
    return p;
}

void convert(void* record, int code) {
    if (const TRANS_BYTEORDER_RECORD* r = trans_byteorder_record(code)) {
        int32_t before = 0, after = 0;
        for (int i = 0; i < r->nfields; ++i)
            trans_byteorder_swap(record, r->fields[i], &before, &after);
    }
}

// Writes all of buf in pieces of the send packet size; 0 or 10.
int send_all(int sock, const std::vector<unsigned char>& buf) {
    cs::IoLimits limits;
    limits.piece = static_cast<size_t>(grexecclpol.send_packet_size);
    const cs::IoOutcome out = cs::write_all(sock, buf.data(), buf.size(), limits);
    if (!out.ok()) {
        REXECLOG(1, "send() failed. (sock=%d err=%d send=%d sent=%zu/%zu)", sock, out.error,
                 out.error != 0 ? -1 : 0, out.done, buf.size());
        return REXECCL_RET_FAIL_UNKOWN;
    }
    return 0;
}

// Reads n bytes before the deadline: 0, 9 (late) or 4.
int read_exact(int sock, unsigned char* buf, size_t n, Clock::time_point until) {
    cs::IoLimits limits;
    limits.deadline = until;
    const cs::IoOutcome out = cs::read_exact(sock, buf, n, limits);
    if (out.ok()) return 0;
    if (out.result == cs::IoResult::TimedOut) return REXECCL_RET_FAIL_TIMEOUT;
    REXECLOG(1, "recv() failed. (sock=%d rdsz=%zu errno=%d)", sock, out.done, out.error);
    return REXECCL_RET_FAIL_COMUNICATION;
}

// 0 when a reply header may be taken.
int chk_packet(const TRANS_PACKET_HEADER_INFO& h) {
    const TransHeaderVerdict v = trans_check_header(h, grexecclpol.version, kTransClientRule);
    if (v.magic != TransMagic::Plain) REXECLOG(4, "res from magicwd(%s).", v.word);
    if (v.magic == TransMagic::Unknown) {
        REXECLOG(1, "invalid magicwd. (magic=%s res=%d seq=%d)", v.word, h.ncode, h.seq);
        return REXECCL_RET_FAIL_UNKOWN;
    }
    if (v.version_differs)
        REXECLOG(2, "version unmatch. (res=%.16s own=%.16s)", h.version, grexecclpol.version);
    if (!v.size_ok) {
        REXECLOG(1, "invalid variable size. (size=%u res=%d seq=%d)", h.size, h.ncode, h.seq);
        return REXECCL_RET_FAIL_UNKOWN;
    }
    return 0;
}

// One request and its reply within timeout seconds: 0 with the reply, 4 (failed or
// refused reply) or 9 (late).
int exchange(int sock, std::vector<unsigned char> req, int timeout,
             std::vector<unsigned char>* reply) {
    reply->clear();
    convert(req.data(), TRANS_REQ_HEAD);
    proof().sign({TRANS_PROOF_PROTOCOL, TRANS_PROOF_HEAD_AT, TRANS_PROOF_TAG_AT}, sock, req);
    if (send_all(sock, req) != 0) {
        REXECLOG(1, "rexeccl_request() failed. (ret=%d)", 10);
        return REXECCL_RET_FAIL_COMUNICATION;
    }
    const auto until = Clock::now() + std::chrono::seconds(timeout);
    TRANS_PACKET_HEADER_INFO h{};
    int rc = read_exact(sock, reinterpret_cast<unsigned char*>(&h), sizeof h, until);
    if (rc == 0) {
        convert(&h, TRANS_RES_HEAD);
        if (chk_packet(h) != 0) {
            REXECLOG(1, "rexeccl_chk_packet() failed. (sock=%d)", sock);
            rc = REXECCL_RET_FAIL_COMUNICATION;
        }
    }
    if (rc == 0) {
        reply->assign(TRANS_HEADER_SIZE + h.size, 0);
        std::memcpy(reply->data(), &h, sizeof h);
        rc = read_exact(sock, reply->data() + TRANS_HEADER_SIZE, h.size, until);
    }
    if (rc == REXECCL_RET_FAIL_TIMEOUT) {
        REXECLOG(1, "timeout. (sock=%d timeout=%d)", sock, timeout);
        reply->clear();
        return rc;
    }
    if (rc != 0) {
        REXECLOG(1, "rexeccl_response() failed. (ret=%d)", rc);
        reply->clear();
        return REXECCL_RET_FAIL_COMUNICATION;
    }
    return 0;
}

const TRANS_PACKET_HEADER_INFO& header(const std::vector<unsigned char>& p) {
    return *reinterpret_cast<const TRANS_PACKET_HEADER_INFO*>(p.data());
}

// Maps an exchange failure to the node or connection status.
int failure_status(int rc) {
    return rc == REXECCL_RET_FAIL_TIMEOUT ? TRANS_RES_STAT_FAIL_CMDTIMEOUT
                                          : TRANS_RES_STAT_FAIL_COMUNICATION;
}

void* execparam_main(void* arg) {
    auto* conn = static_cast<REXECCL_CONNECTION_INFO*>(arg);
    return reinterpret_cast<void*>(static_cast<intptr_t>(rexeccl_execparam(*conn)));
}

}  // namespace

int rexeccl_initialize(int portnumber) {
    std::lock_guard lock(grexecclinitmutex);
    if (grexecclinitflg != 0) {
        ++grexecclrefcnt;
        REXECLOG(8, "initialized. (ref=%d)", grexecclrefcnt);
        return 0;
    }
    if (int rc = rexeccl_get_config(portnumber); rc != 0) {
        REXECLOG(1, "rexeccl_get_config() failed. (ret=%d)", rc);
        return REXECCL_RET_FAIL_UNKOWN;
    }
    grexecclinitflg = -1;
    grexecclrefcnt = 1;
    return 0;
}

int rexeccl_terminate() {
    std::lock_guard lock(grexecclinitmutex);
    if (grexecclinitflg == 0) {
        REXECLOG(1, "not inited. (ref=%d)", grexecclrefcnt);
        return REXECCL_RET_FAIL_NOTINITIALIZED;
    }
    if (--grexecclrefcnt <= 0) {
        REXECLOG(8, "no ref, will be term. (ref=%d)", grexecclrefcnt);
        grexecclinitflg = 0;
        grexecclrefcnt = 0;
    }
    return 0;
}

int rexeccl_createnodelist(const std::vector<std::string>& addrs,
                           std::vector<REXECCL_NODE_INFO>* nodes) {
    nodes->clear();
    for (const std::string& a : addrs) {
        REXECCL_NODE_INFO n;
        cs::copy_field(n.szhost, a);
        REXECCL_NODE_LAN_INFO lan;
        cs::copy_field(lan.szip, a);
        n.plan.push_back(lan);
        nodes->push_back(n);
    }
    return 0;
}

int rexeccl_connect_ex(std::vector<REXECCL_NODE_INFO>& nodes, int port,
                       std::vector<REXECCL_CONNECTION_INFO>* handle) {
    if (!initialized()) {
        REXECLOG(1, "not initialized. ()");
        return REXECCL_RET_FAIL_NOTINITIALIZED;
    }
    if (handle == nullptr || nodes.empty()) return REXECCL_RET_FAIL_PARAMETER;
    for (auto& n : nodes) {
        n.nstatus = 0;
        if (n.szhost[0] == '\0' && n.plan.empty()) {
            REXECLOG(1, "invalid parameter. (host=%s ipnum=%d)", n.szhost, 0);
            return REXECCL_RET_FAIL_PARAMETER;
        }
    }
    handle->clear();
    const int use_port = port != 0 ? port : gport;
    int ret = 0;
    for (auto& n : nodes) {
        int sock = -1;
        std::string connstr;
        if (make_connection(n, use_port, &sock, &connstr) != 0) {
            ret = REXECCL_RET_FAIL_COMUNICATION;
            n.nstatus = TRANS_RES_STAT_FAIL_COMUNICATION;
            continue;
        }
        std::vector<unsigned char> reply;
        int rc = exchange(sock, make_packet(TRANS_REQ_INITIALIZE_CHK, 1, 0), grexecclpol.restimeout,
                          &reply);
        if (rc != 0) {
            ret = REXECCL_RET_FAIL_COMUNICATION;
            n.nstatus = failure_status(rc);
        } else if (header(reply).ncode != TRANS_RES_INITIALIZE_CHK) {
            REXECLOG(1, "invalid code. (host=%s res=%d sock=%d)", n.szhost, header(reply).ncode,
                     sock);
            ret = REXECCL_RET_FAIL_UNKOWN;
            n.nstatus = TRANS_RES_STAT_FAIL_UNKOWN;
        } else if ((n.nstatus = header(reply).status) != 0) {
            REXECLOG(1, "invalid status. (host=%s stat=%d sock=%d)", n.szhost, n.nstatus, sock);
            ret = REXECCL_RET_FAIL_UNKOWN;
        } else {
            REXECCL_CONNECTION_INFO c;
            cs::copy_field(c.connstr, connstr);
            std::memcpy(c.cnhost, n.szhost, sizeof c.cnhost);
            c.sock = sock;
            c.port = use_port;
            c.nodeinfo = n;
            handle->push_back(std::move(c));
            continue;
        }
        close_socket(sock);
    }
    if (ret != 0 && !handle->empty()) ret = REXECCL_RET_FAIL_SERVER;
    return ret;
}

int rexeccl_execparam(REXECCL_CONNECTION_INFO& conn) {
    if (!initialized()) return REXECCL_RET_FAIL_NOTINITIALIZED;
    REXECCL_EXEC_PARAM_INFO& d = conn.datainfo;
    conn.status = 0;
    d.ret = 0;
    d.out_data.clear();
    const auto in_size = static_cast<uint32_t>(d.in_data.size());
    std::vector<unsigned char> req =
        make_packet(TRANS_REQ_EXEC_PARAM, 0, in_size + sizeof(TRANS_REQ_EXEC_PARAM_INFO));
    TRANS_REQ_EXEC_PARAM_INFO rec{};
    std::memcpy(rec.type, d.id, sizeof rec.type);
    rec.limiter = d.limiter;
    rec.size = in_size;
    convert(&rec, TRANS_REQ_EXEC_PARAM);
    std::memcpy(req.data() + TRANS_HEADER_SIZE, &rec, sizeof rec);
    if (in_size > 0)
        std::memcpy(req.data() + TRANS_HEADER_SIZE + sizeof rec, d.in_data.data(), in_size);
    REXECLOG(4, "req->%s/%s", conn.connstr, conn.cnhost);
    std::vector<unsigned char> reply;
    if (int rc = exchange(conn.sock, std::move(req), d.restimeout, &reply); rc != 0) {
        conn.status = failure_status(rc);
        if (rc == REXECCL_RET_FAIL_TIMEOUT)
            REXECLOG(1, "timeout. (host=%s timeout=%d)", conn.cnhost, d.restimeout);
        else
            REXECLOG(1, "comm NG. (host=%s ret=%d)", conn.cnhost, rc);
        return rc == REXECCL_RET_FAIL_TIMEOUT ? rc : REXECCL_RET_FAIL_COMUNICATION;
    }
    const TRANS_PACKET_HEADER_INFO& h = header(reply);
    if (h.ncode != TRANS_RES_EXEC_PARAM) {
        REXECLOG(1, "invalid code. (host=%s res=%d)", conn.cnhost, h.ncode);
        conn.status = TRANS_RES_STAT_FAIL_UNKOWN;
        return REXECCL_RET_FAIL_UNKOWN;
    }
    conn.status = h.status;
    if (h.status != 0) {
        REXECLOG(1, "invalid status. (host=%s stat=%d)", conn.cnhost, h.status);
        return REXECCL_RET_FAIL_SERVER;
    }
    if (h.allsize == 0 || h.size < sizeof(TRANS_RES_EXEC_PARAM_INFO)) {
        REXECLOG(8, "no data. (host=%s size=%u/%u)", conn.cnhost, h.size, h.allsize);
        return 0;
    }
    TRANS_RES_EXEC_PARAM_INFO res{};
    std::memcpy(&res, reply.data() + TRANS_HEADER_SIZE, sizeof res);
    convert(&res, TRANS_RES_EXEC_PARAM);
    d.ret = static_cast<int>(res.rts);
    const size_t carried = h.size - sizeof res;
    const size_t n = std::min<size_t>(res.size, carried);
    const unsigned char* from = reply.data() + TRANS_HEADER_SIZE + sizeof res;
    d.out_data.assign(from, from + n);
    return 0;
}

int rexeccl_multi_execparam(std::vector<REXECCL_CONNECTION_INFO>& handle) {
    if (!initialized()) return REXECCL_RET_FAIL_NOTINITIALIZED;
    int ret = 0;
    bool any = false;
    for (auto& c : handle) {
        c.status = 0;
        c.started = pthread_create(&c.tid, nullptr, execparam_main, &c) == 0;
        if (!c.started) {
            c.status = TRANS_RES_STAT_FAIL_UNKOWN;
            ret = REXECCL_RET_FAIL_SERVER;
        } else {
            any = true;
            REXECLOG(8, ">>>execparam (host=%s)", c.cnhost);
        }
    }
    if (!any && !handle.empty()) return REXECCL_RET_FAIL_UNKOWN;
    for (auto& c : handle) {
        if (!c.started) continue;
        void* value = nullptr;
        if (pthread_join(c.tid, &value) != 0) {
            ret = REXECCL_RET_FAIL_SERVER;
            c.status = TRANS_RES_STAT_FAIL_UNKOWN;
        } else if (value != nullptr) {
            ret = REXECCL_RET_FAIL_SERVER;
            if (c.status == 0) c.status = TRANS_RES_STAT_FAIL_UNKOWN;
        }
        REXECLOG(8, "<<<execparam (host=%s ret=%d stat=%d)", c.cnhost,
                 static_cast<int>(reinterpret_cast<intptr_t>(value)), c.status);
        c.started = false;
    }
    return ret;
}

int rexeccl_disconnect_ex(std::vector<REXECCL_CONNECTION_INFO>& handle,
                          std::vector<REXECCL_NODE_INFO>& nodes) {
    if (!initialized()) return REXECCL_RET_FAIL_NOTINITIALIZED;
    if (handle.size() > nodes.size()) {
        REXECLOG(1, "invalid node. (nodenum=%zu connnum=%zu)", nodes.size(), handle.size());
        return REXECCL_RET_FAIL_PARAMETER;
    }
    int ret = 0;
    auto fail = [&ret](int code) { ret = ret == 0 ? code : REXECCL_RET_FAIL_SERVER; };
    for (auto& c : handle) {
        REXECCL_NODE_INFO* node = nullptr;
        for (auto& n : nodes) {
            bool match = std::strcmp(n.szhost, c.connstr) == 0;
            for (const auto& lan : n.plan) match = match || std::strcmp(lan.szip, c.connstr) == 0;
            if (match) {
                node = &n;
                break;
            }
        }
        if (node == nullptr) REXECLOG(2, "unmatch node. (host=%s)", c.connstr);
        REXECLOG(8, "disconnect host->%s/%s", c.connstr, c.cnhost);
        int status = 0;
        std::vector<unsigned char> reply;
        int rc = exchange(c.sock, make_packet(TRANS_REQ_TERMINATE, 1, 0), grexecclpol.restimeout,
                          &reply);
        if (rc != 0) {
            fail(rc);
            status = failure_status(rc);
        } else if (header(reply).ncode != TRANS_RES_TERMINATE) {
            fail(REXECCL_RET_FAIL_UNKOWN);
            status = TRANS_RES_STAT_FAIL_UNKOWN;
        } else if ((status = header(reply).status) != 0) {
            REXECLOG(1, "invalid status. (host=%s stat=%d)", c.cnhost, status);
            ret = REXECCL_RET_FAIL_SERVER;
        }
        if (node != nullptr) node->nstatus = status;
        close_socket(c.sock);
    }
    handle.clear();
    return ret;
}

void rexeccllog(int level, const char* file, int line, const char* func, const char* format, ...) {
    if ((_rexec_ploghandle == nullptr && _rexec_pusrlogfd < 0) || format == nullptr) return;
    va_list ap;
    va_start(ap, format);
    if (_rexec_ploghandle != nullptr) {
        va_list copy;
        va_copy(copy, ap);
        log_vtrace(_rexec_ploghandle, level, file, line, func, format, copy);
        va_end(copy);
    }
    if (_rexec_pusrlogfd < 0) {
        va_end(ap);
        return;
    }
    // The caller's own trace file gets the whole text, up to its own line length.
    char text[4096];
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    const char letter = level <= 1 ? 'E' : level == 2 ? 'W' : level <= 4 ? 'I' : 'T';
    const char* base = std::strrchr(file, '/');
    base = base != nullptr ? base + 1 : file;
    timeval tv{};
    tm local{};
    char out[4400];
    const unsigned long tid = static_cast<unsigned long>(pthread_self()) & 0xffffffffUL;
    if (gettimeofday(&tv, nullptr) == 0 && localtime_r(&tv.tv_sec, &local) != nullptr)
        std::snprintf(out, sizeof out,
                      "%c %4d/%02d/%02d %02d:%02d:%02d.%03ld [%05lu:%08lx]%05d:%-10.10s %-16.16s  "
                      "%s\n",
                      letter, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec / 1000),
                      static_cast<unsigned long>(getpid()), tid, line, base, func, text);
    else
        std::snprintf(out, sizeof out, "%c %-24.24s[%05lu:%08lx]%05d:%-10.10s %-16.16s  %s\n",
                      letter, "????", static_cast<unsigned long>(getpid()), tid, line, base, func,
                      text);
    flock(_rexec_pusrlogfd, LOCK_EX);
    const size_t len = std::strlen(out);
    if (write(_rexec_pusrlogfd, out, len) != static_cast<ssize_t>(len)) {
        // The trace file is best effort; the command's result does not depend on it.
    }
    flock(_rexec_pusrlogfd, LOCK_UN);
}
