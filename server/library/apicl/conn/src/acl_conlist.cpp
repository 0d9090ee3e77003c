// The connections that may block right now (connecting or exchanging), so that the status
// thread can cut those whose interconnect went down.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "acl_layer.h"

namespace {

MOXAC_SOCKETS* head = nullptr;  // owned copies, under the connection-list lock

void trace_list() {
    if (head == nullptr) {
        ACL_TR(8, "connected list:  null");
        return;
    }
    std::string text;
    for (const MOXAC_SOCKETS* p = head; p != nullptr && text.size() < 4000; p = p->next)
        text += " " + std::to_string(p->sock);
    ACL_TR(8, "connected list: %s", text.c_str());
}

}  // namespace

void listin_sockets(const MOXAC_SOCKETS* s) {
    std::lock_guard<std::mutex> lk(acl_list_mutex());
    auto* copy = static_cast<MOXAC_SOCKETS*>(std::calloc(1, sizeof(MOXAC_SOCKETS)));
    if (copy == nullptr) {
        ACL_TR(1, "calloc(1 %zu) failed(%d)", sizeof(MOXAC_SOCKETS), errno);
        return;
    }
    std::memcpy(copy, s, sizeof(*copy));
    copy->next = head;
    head = copy;
    trace_list();
}

void listout_sockets(MOXAC_SOCKETS* s) {
    std::lock_guard<std::mutex> lk(acl_list_mutex());
    std::lock_guard<std::mutex> ilk(acl_info_mutex());
    if (head == nullptr) {
        ACL_TR(1, "no list");
        return;
    }
    for (MOXAC_SOCKETS** pp = &head; *pp != nullptr; pp = &(*pp)->next) {
        if ((*pp)->index == s->index) {
            MOXAC_SOCKETS* found = *pp;
            s->fshutdown = found->fshutdown;
            *pp = found->next;
            std::free(found);
            trace_list();
            return;
        }
    }
    ACL_TR(1, "lost connection(%d)!", s->index);
}

int get_sockets_fshutdown(const MOXAC_SOCKETS* s) {
    std::lock_guard<std::mutex> lk(acl_list_mutex());
    std::lock_guard<std::mutex> ilk(acl_info_mutex());
    for (const MOXAC_SOCKETS* p = head; p != nullptr; p = p->next)
        if (p->sock == s->sock) return p->fshutdown;
    return 0;
}

bool acl_list_empty() {
    std::lock_guard<std::mutex> lk(acl_list_mutex());
    return head == nullptr;
}

void acl_disconnect_check() {
    std::lock_guard<std::mutex> lk(acl_list_mutex());
    std::lock_guard<std::mutex> ilk(acl_info_mutex());
    for (MOXAC_SOCKETS* p = head; p != nullptr; p = p->next) {
        if (acl_ic_online(p->svid, p->devno)) continue;
        if (p->fshutdown != 0) {
            ACL_TR(1, "%d is alive yet.", p->sock);
            continue;
        }
        ACL_TR(1, "found disconnected conection(%d).", p->sock);
        aclrpc_shutdown_sock(p->sock);
        p->fshutdown = 1;
    }
}

void acl_cut_server(int svid, MOXAC_HOST* host) {
    std::lock_guard<std::mutex> lk(acl_list_mutex());
    std::lock_guard<std::mutex> ilk(acl_info_mutex());
    for (int i = 0; i < host->devnum; ++i) {
        __atomic_store_n(&host->pdevs[i].status, 2, __ATOMIC_RELAXED);
        ACL_TR(8, "set stat=%d.(srv=%s devid=%d)", 2, host->name, host->pdevs[i].devid);
    }
    for (MOXAC_SOCKETS* p = head; p != nullptr; p = p->next) {
        if (p->svid != svid) continue;
        if (p->fshutdown != 0) {
            ACL_TR(2, "%d is alive yet.", p->sock);
            continue;
        }
        ACL_TR(1, "disconnect(%d).", p->sock);
        aclrpc_shutdown_sock(p->sock);
        p->fshutdown = 1;
    }
}

bool acl_list_has_server(int svid) {
    std::lock_guard<std::mutex> lk(acl_list_mutex());
    for (const MOXAC_SOCKETS* p = head; p != nullptr; p = p->next)
        if (p->svid == svid) return true;
    return false;
}

void aclrpc_shutdown_sock(int sock) {
    if (sock == -1) return;
    if (shutdown(sock, SHUT_RDWR) != 0) ACL_TR(2, "shutdown(%d) failed(%d). ignore.", sock, errno);
}

void aclrpc_close_sock(int sock) {
    if (sock == -1) return;
    if (close(sock) != 0) ACL_TR(2, "close(%d) failed(%d). ignore.", sock, errno);
}
