// Every message is built in the main thread; then each goes out from a thread of its own,
// so that one slow or failing manager does not hold back the others. Nothing is retried
// and no answer is awaited: a datagram handed to the system counts as sent.
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "evtrap_msg.h"
#include "trap.h"

namespace {

constexpr int kBuildInitFailed = 14;
constexpr int kBuildFailed = 15;
constexpr int kSendFailed = 16;

void* send_thread(void* arg) {
    const auto* entry = static_cast<const sendinfo_t*>(arg);
    return reinterpret_cast<void*>(static_cast<intptr_t>(trap_send_udp(*entry)));
}

struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo() {
        if (list != nullptr) freeaddrinfo(list);
    }
};

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

int trap_create_data(const cmdinfo_t& info, const confinfo_t& dest, sendinfo_t& entry) {
    const arginfo_t& a = info.parginfo;
    EVTRAP_EVENT_INFO event;
    event.severity = a.level;
    event.message = a.message.c_str();
    event.id = a.evtid;
    event.datetime = a.timestamp.c_str();
    event.srvname = a.srchost.c_str();
    event.modname = a.modtype.c_str();

    const oidinfo_t& o = info.poidinfo;
    EVTRAP_TRAP_INFO trap;
    trap.version = dest.snmpver == "v1"    ? EVTRAP_SNMP_VERSION_V1
                   : dest.snmpver == "v2c" ? EVTRAP_SNMP_VERSION_V2C
                                           : EVTRAP_SNMP_VERSION_UNKNOWN;
    trap.community = dest.snmpcom.c_str();
    trap.uptime = 0;
    trap.agentaddr = info.agentaddr.c_str();
    trap.enterprise = o.enterprise.c_str();
    trap.message = o.message.c_str();
    trap.evtid = o.evtid.c_str();
    trap.timestamp = o.timestamp.c_str();
    trap.srchost = o.srchost.c_str();
    trap.modtype = o.modtype.c_str();

    if (evtrap_msg_init("trap") != EVTRAP_OK) return kBuildInitFailed;
    const int rc = evtrap_msg_build_msg(&event, &trap, &entry.pdata);
    evtrap_msg_term("trap");
    if (rc != EVTRAP_OK) return kBuildFailed;
    entry.datasize = static_cast<int32_t>(entry.pdata.size());
    return 0;
}

int trap_send_udp(const sendinfo_t& entry) {
    TRAP_LOG("send_udp", 4, "host=%s,service=%s,size=%d,pdat=%p", entry.desthost.c_str(),
             entry.service.c_str(), entry.datasize, static_cast<const void*>(entry.pdata.data()));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // Managers are configured by address: a name would make every event wait on DNS.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    AddrInfo resolved;
    if (int rc = getaddrinfo(entry.desthost.c_str(), entry.service.c_str(), &hints, &resolved.list);
        rc != 0) {
        TRAP_LOG("send_udp", 1, "getaddrinfo() error(ret=%d,errno=%d).", rc, errno);
        return -1;
    }
    Socket sock;
    const addrinfo* target = nullptr;
    for (const addrinfo* ai = resolved.list; ai != nullptr; ai = ai->ai_next) {
        sock.fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (sock.fd >= 0) {
            target = ai;
            break;
        }
        TRAP_LOG("send_udp", 1, "socket() error.(errno=%d)", errno);
    }
    if (target == nullptr) return -1;
    const ssize_t sent = sendto(sock.fd, entry.pdata.data(), entry.pdata.size(), 0, target->ai_addr,
                                target->ai_addrlen);
    if (sent != static_cast<ssize_t>(entry.pdata.size())) {
        TRAP_LOG("send_udp", 1, "sendto() error(errno=%d).", errno);
        return -1;
    }
    return 0;
}

int trap_send_loop(std::vector<sendinfo_t>& table) {
    std::unique_ptr<pthread_t[]> tids;
    std::unique_ptr<bool[]> started;
    try {
        tids = std::make_unique<pthread_t[]>(table.size());
        started = std::make_unique<bool[]>(table.size());
    } catch (const std::bad_alloc&) {
        TRAP_LOG("send_loop", 1, "malloc() error(errno=%d)", ENOMEM);
        return -1;
    }
    int result = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        const int rc = pthread_create(&tids[i], nullptr, send_thread, &table[i]);
        started[i] = rc == 0;
        if (rc != 0) {
            TRAP_LOG("send_loop", 1, "pthread_create() error(i=%zu,ret=%d).", i, rc);
            result = kSendFailed;
        }
    }
    for (size_t i = 0; i < table.size(); ++i) {
        if (!started[i]) {
            TRAP_LOG("send_loop", 2, "tid error(i=%zu,ret=%d)", i, ESRCH);
            result = kSendFailed;
            continue;
        }
        void* thread_result = nullptr;
        if (int rc = pthread_join(tids[i], &thread_result); rc != 0) {
            TRAP_LOG("send_loop", 1, "pthread_join() error(i=%zu,ret=%d).", i, rc);
            result = kSendFailed;
        } else if (thread_result != nullptr) {
            TRAP_LOG("send_loop", 1, "send_udp() error(i=%zu,ret=%d).", i,
                     static_cast<int>(reinterpret_cast<intptr_t>(thread_result)));
            result = kSendFailed;
        }
    }
    return result;
}

int trap_do_cmd(const cmdinfo_t& info) {
    if (info.count <= 0) return TRAP_ERR_NODEST;
    std::vector<sendinfo_t> table;
    try {
        table.resize(info.pconfinfo.size());
    } catch (const std::bad_alloc&) {
        TRAP_LOG("do", 1, "malloc() error(errno=%d)", ENOMEM);
        return TRAP_ERR_NOMEM;
    }
    for (size_t i = 0; i < table.size(); ++i) {
        const confinfo_t& dest = info.pconfinfo[i];
        // A destination that gets no message stays empty and fails in its sending thread.
        if (int rc = trap_create_data(info, dest, table[i]); rc != 0) {
            TRAP_LOG("do", 2, "create_data() error(i=%zu,ret=%d).", i, rc);
            continue;
        }
        table[i].desthost = dest.desthost;
        table[i].service = std::to_string(dest.portnum);
    }
    if (int rc = trap_send_loop(table); rc != 0) {
        TRAP_LOG("do", 1, "send_loop() error(ret=%d).", rc);
        return TRAP_ERR_SEND;
    }
    return TRAP_OK;
}
