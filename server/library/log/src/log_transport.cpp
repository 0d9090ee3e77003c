// Sending side of the event transports: a UNIX datagram socket below the install path
// (the default), UDP to this server's port, or a System V message queue. One record per
// send, so records of concurrent senders never interleave. What the UNIX socket has no
// room for is spooled, not waited for (log_spool.cpp).
#include <fcntl.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cs_fd.h"
#include "cs_text.h"
#include "log_internal.h"

namespace {

std::atomic<int> g_logoutcnt{0};  // glogoutcnt: the failure note is written once

// The first failed queue send of the process leaves a note for the administrator.
void note_msgsnd_failure(const char* inspath) {
    if (g_logoutcnt.fetch_add(1) != 0) return;
    std::string path = std::string(inspath) + "/tmp/log_msg";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (ftruncate(fd, 0) == 0) {
        char date[32];
        log_cre_eventdate(date, sizeof date);
        std::string line = std::string(date) + " msgsnd() failed.\n";
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
    }
    close(fd);
}

struct MsgBuf {
    long mtype;
    EVENTC_LOG_INFO info;
};

// The handles of a process share one UNIX socket: a command opens three to six handles,
// and each socket of its own cost its making, its connect and its close. Records still
// go one per send, so sharing changes nothing of what arrives. A daemon that closes every
// descriptor it holds may see the number reused for another file; the socket is known by
// its inode, and a number that names something else is let go without closing it.
std::mutex g_shared_lock;
struct SharedSock {
    cs::KnownFd sock;
    int users = 0;
    // Only what the first send of a handle starts from: each handle keeps its own flag.
    int32_t connected = 0;
    char path[sizeof(sockaddr_un::sun_path)] = {};
} g_shared;

}  // namespace

int log_cre_msqkey(const char* inspath, const char* dir, const char* file, int dirmode,
                   int filemode, key_t& key) {
    key = 0;
    std::string dirpath = std::string(inspath) + "/" + dir;
    struct stat st;
    if (stat(dirpath.c_str(), &st) != 0 && mkdir(dirpath.c_str(), dirmode) != 0) return 1;
    std::string keypath = dirpath + "/" + file;
    int fd = open(keypath.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, filemode);
    if (fd >= 0)
        close(fd);
    else if (errno != EEXIST)
        return 1;
    key = ftok(keypath.c_str(), 'c');
    return key == -1 || key == 0 ? 1 : 0;
}

int log_setup_sock(LOGLIB_OBJ* h) {
    h->sock = -1;
    h->connected = 0;
    if (h->method == EVENTC_METHOD_MQ) {
        int id = msgget(h->msqkey, h->loginfo.msqipcmode & 0777);
        if (id < 0) return MOXLOG_ERR_OPEN;
        h->sock = id;
        return MOXLOG_SUCCESS;
    }
    const int port = log_globals().logport;
    std::memset(&h->sockinfo, 0, sizeof h->sockinfo);
    if (h->method != EVENTC_METHOD_UNIX && port != 0) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return MOXLOG_ERR_OPEN;
        h->sockinfo.in.sin_family = AF_INET;
        h->sockinfo.in.sin_addr.s_addr = htonl(INADDR_ANY);
        h->sockinfo.in.sin_port = htons(uint16_t(port));
        h->addrlen = sizeof(sockaddr_in);
        h->sock = fd;
        return MOXLOG_SUCCESS;
    }
    h->method = EVENTC_METHOD_UNIX;
    std::string path = std::string(h->inspath) + EVENTC_SOCKPATH;
    if (path.size() >= sizeof h->sockinfo.un.sun_path) return MOXLOG_ERR_OPEN;
    h->sockinfo.un.sun_family = AF_UNIX;
    std::memcpy(h->sockinfo.un.sun_path, path.c_str(), path.size() + 1);
    h->addrlen = sizeof(sockaddr_un);
    std::lock_guard lock(g_shared_lock);
    SharedSock& shared = g_shared;
    if (shared.sock.fd >= 0 && !shared.sock.still_names()) shared = SharedSock{};
    if (shared.sock.fd >= 0 && std::strcmp(shared.path, h->sockinfo.un.sun_path) == 0) {
        ++shared.users;
        h->sock = shared.sock.fd;
        h->connected = shared.connected;
        return MOXLOG_SUCCESS;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return MOXLOG_ERR_OPEN;
    // A send waits this long for room in moxevent's queue before it spools (log_spool.cpp).
    const timeval room_wait = log_spool_room_wait();
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &room_wait, sizeof room_wait);
    h->sock = fd;
    // Without moxevent listening the socket stays unconnected, and each send looks the
    // path up (and fails) as before until one reaches it.
    h->connected = connect(fd, reinterpret_cast<const sockaddr*>(&h->sockinfo), h->addrlen) == 0;
    // The first socket of a process is the one its later handles share; one on another
    // path (a second install) stays the handle's own.
    struct stat st;
    if (shared.sock.fd < 0 && fstat(fd, &st) == 0) {
        shared = SharedSock{cs::KnownFd::of(fd, st), 1, h->connected, {}};
        std::memcpy(shared.path, h->sockinfo.un.sun_path, sizeof shared.path);
    }
    return MOXLOG_SUCCESS;
}

void log_close_sock(LOGLIB_OBJ* h) {
    if (h->method == EVENTC_METHOD_MQ || h->sock < 0) {
        h->sock = -1;
        return;
    }
    std::lock_guard lock(g_shared_lock);
    SharedSock& shared = g_shared;
    if (h->method == EVENTC_METHOD_UNIX && shared.sock.fd == h->sock) {
        // A number closed under us and reused is someone else's now: let_go leaves it open.
        if (--shared.users == 0 || !shared.sock.still_names()) {
            shared.sock.let_go();
            shared = SharedSock{};
        }
    } else {
        close(h->sock);
    }
    h->sock = -1;
}

int log_conv_byteorder(EVENTC_LOG_INFO* rec, int convflag) {
    const int32_t dest = rec->dest;
    if (dest < 0 || dest > EVENTC_REQ_MAX) return 9;
    if (convflag == 0) {
        rec->pid = int32_t(htonl(uint32_t(rec->pid)));
        rec->tid = int32_t(htonl(uint32_t(rec->tid)));
        switch (dest) {
            case EVENTC_REQ_TERMINATE:
                break;
            case EVENTC_REQ_LOCAL:
                rec->destinfo.local.loglevel =
                    int32_t(htonl(uint32_t(rec->destinfo.local.loglevel)));
                break;
            case EVENTC_REQ_SYSLOG:
            case EVENTC_REQ_ALERT:
                rec->destinfo.alert.eventid = int32_t(htonl(uint32_t(rec->destinfo.alert.eventid)));
                rec->destinfo.alert.loglevel =
                    int32_t(htonl(uint32_t(rec->destinfo.alert.loglevel)));
                break;
            default:
                rec->destinfo.init.loglevel = int32_t(htonl(uint32_t(rec->destinfo.init.loglevel)));
                rec->destinfo.init.logsize = int32_t(htonl(uint32_t(rec->destinfo.init.logsize)));
                break;
        }
    }
    rec->dest = int32_t(htonl(uint32_t(dest)));
    return 0;
}

int log_send_data(LOGLIB_OBJ* h, EVENTC_LOG_INFO* rec, int convflag) {
    if (log_conv_byteorder(rec, convflag) != 0) return -1;
    if (h->sock < 0) return -1;
    if (h->method == EVENTC_METHOD_MQ) {
        MsgBuf msg;
        msg.mtype = 1;
        std::memcpy(&msg.info, rec, sizeof msg.info);
        if (msgsnd(h->sock, &msg, sizeof msg.info, h->loginfo.msqsopt ? IPC_NOWAIT : 0) != 0) {
            note_msgsnd_failure(h->inspath);
            return -1;
        }
        return int(sizeof msg.info);
    }
    if (h->method == EVENTC_METHOD_UNIX) return int(log_spool_send(h, rec));
    return int(sendto(h->sock, rec, sizeof *rec, MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&h->sockinfo), h->addrlen));
}

void log_fill_header(EVENTC_LOG_INFO* rec, int dest, const char* modtype) {
    std::memcpy(rec->magicno, EVENTC_MAGICWD, sizeof EVENTC_MAGICWD);
    std::memcpy(rec->version, EVENTC_VERSION, sizeof EVENTC_VERSION);
    rec->dest = dest;
    cs::copy_field(rec->type, modtype);
    rec->pid = log_getpid();
    rec->tid = log_gettid();
}
