// Receive side of the event transports (for moxevent): opens the daemon's end, takes one
// record at a time and gates it: exact size, magic and version, known request type.
// Anything else is dropped without an answer.
#include <fcntl.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "cs_fd.h"
#include "cs_text.h"
#include "event_transport.h"
#include "moxxml.h"
#include "moxxml_read.h"

namespace {

// Keeps the settings, install path and queue key in unlocked globals that the other functions
// read, so they are set before a transport is opened and stay unchanged until it is closed. The
// order is event_set_config, event_cre_msqkey when the method is the message queue, then
// event_createsocket. After that each event_request yields at most one raw record. The caller then
// runs event_conv_byteorder stage 0, event_chkrequest and stage 1 before using the fields.
EVENT_CONFIG_INFO g_conf{0, EVENTC_METHOD_UNIX, 10, 0666, 1, 0};
std::string g_inspath = MOXXML_DEFAULT_INSTPATH;
key_t g_msqkey = 0;

// The layout msgrcv demands: a long type first, then the body. The sizes passed to and returned by
// msgrcv leave mtype out.
struct MsgBuf {
    long mtype;
    EVENTC_LOG_INFO info;
};

int32_t ntoh32(int32_t v) {
    return int32_t(ntohl(uint32_t(v)));
}

// A failed read always stores the fallback, but is an error only for a required value: a missing
// port gives 0 and EVENT_TP_ERROR, a missing queue size gives 10 and success.
int read_int(const char* path, int32_t& out, bool required, int32_t fallback) {
    if (moxxml::read_int(path, out).ok()) return 0;
    out = fallback;
    return required ? EVENT_TP_ERROR : 0;
}

void read_text(const char* path, char* out, int cap, const char* fallback) {
    if (!moxxml::read_text(path, {out, size_t(cap)}).ok() || !out[0])
        cs::copy_field(out, size_t(cap), fallback);
}

// Maps a syslog priority to an alert level: 0 to 3 give 1, 4 gives 2, and anything else, negative
// values included, gives 4.
int alert_level(int32_t priority) {
    if (priority >= 0 && priority <= 3) return 1;
    if (priority == 4) return 2;
    return 4;
}

}  // namespace

// Fields the chosen method does not use stay 0, for example port with the UNIX socket. msq may be
// null, and is filled only for the message queue.
int event_read_config(EVENT_CONFIG_INFO* conf, EVENT_MSQKEY_INFO* msq) {
    if (!conf) return EVENT_TP_ERROR;
    std::memset(conf, 0, sizeof *conf);
    if (xmllib_init("event") != 0) return EVENT_TP_ERROR;
    // A failed load does not end the call; the required reads below decide the result. The flags
    // make sure that only what was loaded is unloaded.
    bool config = xmllib_load_config() == 0;
    bool event = xmllib_load_policy("event") == 0;
    int rc = read_int("/root/cluster/event/method", conf->method, true, 0);
    if (rc == 0 && conf->method == EVENTC_METHOD_MQ) {
        read_int("/root/cluster/event/msq/size", conf->msqsize, false, 10);
        read_int("/root/cluster/event/msq/mode/ipc", conf->msqipcmode, false, 0666);
        read_int("/root/cluster/event/msq/opt", conf->msqopt, false, 1);
        if (msq) {
            read_text("/root/cluster/event/msq/key/dir", msq->dir, sizeof msq->dir, "work/ipc");
            read_text("/root/cluster/event/msq/key/file", msq->file, sizeof msq->file, "msgq.key");
            read_int("/root/cluster/event/msq/mode/dir", msq->dirmode, false, 0755);
            read_int("/root/cluster/event/msq/mode/file", msq->filemode, false, 0644);
        }
    } else if (rc == 0 && conf->method != EVENTC_METHOD_UNIX) {
        rc = read_int("/root/cluster/event/port", conf->port, true, 0);
    }
    if (event) xmllib_unload_policy("event");
    if (config) xmllib_unload_config();
    xmllib_term();
    return rc;
}

// A null conf or a null or empty path leaves the stored value as it is. Trailing slashes go, so
// "/opt/x//" becomes "/opt/x", while "/" stays.
void event_set_config(const EVENT_CONFIG_INFO* conf, const char* instpath) {
    if (conf) g_conf = *conf;
    if (instpath && *instpath) {
        g_inspath = instpath;
        while (g_inspath.size() > 1 && g_inspath.back() == '/') g_inspath.pop_back();
    }
}

int event_cre_msqkey(const char* dir, const char* file, int dirmode, int filemode) {
    // Cleared first, so a failure below cannot leave the key of an earlier call in force.
    g_msqkey = 0;
    if (!dir || !file) return EVENT_TP_ERROR;
    std::string dirpath = g_inspath + "/" + dir;
    struct stat st;
    if (stat(dirpath.c_str(), &st) != 0 && mkdir(dirpath.c_str(), mode_t(dirmode)) != 0)
        return EVENT_TP_ERROR;
    std::string keypath = dirpath + "/" + file;
    // O_EXCL with EEXIST accepted leaves an existing file and its mode alone. ftok derives the key
    // from the file's inode, so replacing the file can change the key.
    if (!cs::UniqueFd(
            open(keypath.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(filemode))) &&
        errno != EEXIST)
        return EVENT_TP_ERROR;
    key_t key = ftok(keypath.c_str(), 'c');
    // Key 0 is IPC_PRIVATE: msgget would make a new queue that no sender could find by key.
    if (key == -1 || key == 0) return EVENT_TP_ERROR;
    g_msqkey = key;
    return EVENT_TP_SUCCESS;
}

// On failure *fd is -1. For the message queue it receives a queue id, not a descriptor, so it must
// go only to event_request and event_closesocket.
int event_createsocket(int* fd, int port) {
    if (!fd) return EVENT_TP_ERROR;
    *fd = -1;
    switch (g_conf.method) {
        case EVENTC_METHOD_UNIX: {
            std::string path = g_inspath + EVENTC_SOCKPATH;
            sockaddr_un addr{};
            // The terminating NUL has to fit as well, since it is copied with the path.
            if (path.size() >= sizeof addr.sun_path) return EVENT_TP_ERROR;
            cs::UniqueFd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (!s) return EVENT_TP_ERROR;
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            // A socket file left by an earlier run would make bind fail with EADDRINUSE.
            unlink(path.c_str());
            // The length is the two-byte family plus the path without its NUL: 22 for a path of 20
            // characters.
            if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), socklen_t(path.size() + 2)) != 0)
                return EVENT_TP_ERROR;
            *fd = s.release();
            return EVENT_TP_SUCCESS;
        }
        case EVENTC_METHOD_UDP: {
            cs::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (!s) return EVENT_TP_ERROR;
            int on = 1;
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(uint16_t(port));
            // Loopback only: no other server can reach the daemon.
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                return EVENT_TP_ERROR;
            *fd = s.release();
            return EVENT_TP_SUCCESS;
        }
        case EVENTC_METHOD_MQ: {
            int id = msgget(g_msqkey, IPC_CREAT | (g_conf.msqipcmode & 0777));
            if (id < 0) return EVENT_TP_ERROR;
            msqid_ds ds;
            // IPC_SET also writes owner and mode, so the current values are fetched first and only
            // the size is changed.
            if (msgctl(id, IPC_STAT, &ds) != 0) return EVENT_TP_ERROR;
            // msqsize counts units of 1048576 bytes: 10 becomes 10485760.
            ds.msg_qbytes = msglen_t(g_conf.msqsize) << 20;
            if (msgctl(id, IPC_SET, &ds) != 0) return EVENT_TP_ERROR;
            *fd = id;
            return EVENT_TP_SUCCESS;
        }
        default:
            return EVENT_TP_ERROR;
    }
}

int event_request(int fd, EVENTC_LOG_INFO* buf, int size) {
    if (!buf || size < int(sizeof *buf)) return EVENT_TP_ERROR;
    if (g_conf.method == EVENTC_METHOD_MQ) {
        MsgBuf msg;
        ssize_t n = msgrcv(fd, &msg, sizeof msg.info, 1, g_conf.msqopt);
        if (n < 0) {
            // The pause of 0.2 seconds keeps a polling caller from spinning. buf is not written
            // here, so the caller must zero it before each call.
            if (errno == ENOMSG && (g_conf.msqopt & IPC_NOWAIT)) {
                timespec ts{0, 200 * 1000 * 1000};
                nanosleep(&ts, nullptr);
                return EVENT_TP_SUCCESS;  // empty buffer: the checks drop it
            }
            return EVENT_TP_ERROR;
        }
        if (n != ssize_t(sizeof msg.info)) return EVENT_TP_ERROR;
        std::memcpy(buf, &msg.info, sizeof *buf);
        return EVENT_TP_SUCCESS;
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    // Waiting at most one second lets the caller regain control on an idle socket; EVENT_TP_QUIET
    // tells that apart from an error.
    timeval tv{1, 0};
    int ready = select(fd + 1, &rd, nullptr, nullptr, &tv);
    if (ready == 0) return EVENT_TP_QUIET;
    if (ready < 0) {
        if (errno != EINTR) raise(SIGUSR1);  // the daemon stops as on a stop request
        return EVENT_TP_ERROR;
    }
    // One byte more than a record, so a longer datagram shows as too long, not cut.
    char data[EVENTC_LOG_INFO_SIZE + 1];
    ssize_t n = recvfrom(fd, data, sizeof data, 0, nullptr, nullptr);
    // buf is filled only once the size is exact, so a rejected datagram leaves it unchanged.
    if (n != EVENTC_LOG_INFO_SIZE) return EVENT_TP_ERROR;
    std::memcpy(buf, data, sizeof *buf);
    return EVENT_TP_SUCCESS;
}

// Compares bytes only, so it works before or after conversion. It does not look at dest; stage 1
// of event_conv_byteorder refuses unknown types.
int event_chkrequest(const EVENTC_LOG_INFO* rec) {
    if (!rec) return EVENT_TP_ERROR;
    if (std::memcmp(rec->magicno, EVENTC_MAGICWD, 9) != 0) return EVENT_TP_ERROR;
    if (std::memcmp(rec->version, EVENTC_VERSION, 5) != 0) return EVENT_TP_ERROR;
    return EVENT_TP_SUCCESS;
}

// Stage 0 converts the header, 1 the body and 2 both. Run each part once: on a little-endian
// machine a second run swaps the values back. Stage 1 alone expects dest in host order already.
int event_conv_byteorder(EVENTC_LOG_INFO* rec, int stage) {
    if (!rec || stage < 0 || stage > 2) return 1;
    if (stage == 0 || stage == 2) {
        rec->dest = ntoh32(rec->dest);
        rec->pid = ntoh32(rec->pid);
        rec->tid = ntoh32(rec->tid);
    }
    if (stage == 1 || stage == 2) {
        switch (rec->dest) {
            case EVENTC_REQ_INITIALIZE:
            case EVENTC_REQ_REINITIALIZE:
            case EVENTC_REQ_RELOGLVL:
            case EVENTC_REQ_RELOGSZ:
                rec->destinfo.init.loglevel = ntoh32(rec->destinfo.init.loglevel);
                rec->destinfo.init.logsize = ntoh32(rec->destinfo.init.logsize);
                break;
            case EVENTC_REQ_LOCAL:
                rec->destinfo.local.loglevel = ntoh32(rec->destinfo.local.loglevel);
                break;
            case EVENTC_REQ_SYSLOG:
            case EVENTC_REQ_ALERT:
                rec->destinfo.alert.eventid = ntoh32(rec->destinfo.alert.eventid);
                rec->destinfo.alert.loglevel = ntoh32(rec->destinfo.alert.loglevel);
                // Only alerts are mapped, and only after the swap: priority 3 gives level 1, but
                // unswapped on a little-endian machine it would read 50331648 and give 4.
                if (rec->dest == EVENTC_REQ_ALERT)
                    rec->destinfo.alert.loglevel = alert_level(rec->destinfo.alert.loglevel);
                break;
            case EVENTC_REQ_TERMINATE:
                break;
            default:
                return 1;
        }
    }
    return 0;
}

// The queue is looked up again by key, not by fd, and removed with any messages still in it. A
// UNIX socket's file stays until the next event_createsocket unlinks it.
void event_closesocket(int fd) {
    if (g_conf.method == EVENTC_METHOD_MQ) {
        int id = msgget(g_msqkey, IPC_CREAT | (g_conf.msqipcmode & 0777));
        if (id >= 0) msgctl(id, IPC_RMID, nullptr);
        return;
    }
    if (fd >= 0) close(fd);
}
