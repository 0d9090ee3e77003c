// The dialogue: connect, five exchanges of one request and one reply each, close. Every
// request and reply is dumped to the trace but the Session Setup request, which carries
// the challenge responses.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "moxcommon.h"
#include "sambaw.h"
#include "smbencrypt.h"

int gsock;

namespace {

int func_error(const char* what, int err) {
    MONTRACE(1, "%s failed(%d)", what, err);
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, what, err);
    return API_ERR;
}

int ack_error() {
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_ACKDATA, "SAMBA");
    return ACK_DATA_EXCEPTION_ERR;
}

// One request out, one reply in (at most 1023 bytes, so the buffer keeps a last zero).
int exchange(const char* name, int (*build)(unsigned char*)) {
    const int len = build(gbuff);
    const std::string mark = name;
    if (std::strcmp(name, "login_set") != 0) dump((mark + ":send").c_str(), gbuff, len);
    CheckSignal();
    if (send(gsock, gbuff, static_cast<std::size_t>(len), 0) != len) {
        const int err = errno;
        CheckSignal();
        return func_error("send", err);
    }
    if (int r = ResWait(gsock); r != SUCCESS) return r;
    std::memset(gbuff, 0, sizeof gbuff);
    const ssize_t got = recv(gsock, gbuff, sizeof gbuff - 1, 0);
    if (got < 0) {
        const int err = errno;
        CheckSignal();
        return func_error("recv", err);
    }
    dump((mark + ":recv").c_str(), gbuff, static_cast<int>(got));
    return SUCCESS;
}

}  // namespace

int ConnectSamba() {
    euc_to_sj(gconfig.strsharename, gconfig.strsharename);
    if (gethostname(gstrhostname, sizeof gstrhostname - 1) != 0)
        return func_error("gethostname", errno);
    gstrhostname[sizeof gstrhostname - 1] = '\0';
    if (gconfig.stripaddress[0] == '\0')
        std::snprintf(gconfig.stripaddress, sizeof gconfig.stripaddress, "127.0.0.1");
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (int r = getaddrinfo(gconfig.stripaddress, nullptr, &hints, &res); r != 0)
        return func_error("getaddrinfo", r);
    gsock = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    freeaddrinfo(res);
    if (gsock < 0) {
        gsock = 0;
        return func_error("socket", errno);
    }
    char service[16];
    std::snprintf(service, sizeof service, "%d", gconfig.iport);
    if (int r = getaddrinfo(gconfig.stripaddress, service, &hints, &res); r != 0)
        return func_error("getaddrinfo", r);
    const int rc = connect(gsock, res->ai_addr, res->ai_addrlen);
    const int err = errno;
    freeaddrinfo(res);
    if (rc != 0) {
        CheckSignal();
        MONTRACE(1, "connect(%s:%d) failed(errno=%d)", gconfig.stripaddress, gconfig.iport, err);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, "SAMBA", err);
        return CONNECT_ERR;
    }
    return SUCCESS;
}

int DoCheck() {
    gwaittime = gconfig.iwaittime;
    if (int r = exchange("ver_set", ver_set); r != SUCCESS) return r;
    if (gbuff[0] != 0x82) {
        MONTRACE(1, "session request refused(0x%02X)", gbuff[0]);
        return ack_error();
    }
    if (int r = exchange("neg_set", neg_set); r != SUCCESS) return r;
    const NegReply neg = neg_res(gbuff);
    MONTRACE(8, "dialect index(%d) word count(%d)", neg.dialect, neg.wordcount);
    if (neg.error != 0 || neg.wordcount == 255) {
        MONTRACE(1, "negotiate failed(error=%d)", neg.error);
        return ack_error();
    }
    if (int r = exchange("login_set", login_set); r != SUCCESS) return r;
    if (uint16_t e = reply_error(gbuff); e != 0) {
        MONTRACE(1, "session setup refused(error=%d)", e);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_AUTHORITY);
        return AUTHORITY_ERR;
    }
    if (int r = exchange("tree_set", tree_set); r != SUCCESS) return r;
    if (reply_error(gbuff) != 0 || reply_tid(gbuff) == 0) {
        MONTRACE(1, "tree connect failed(error=%d, tid=%d)", reply_error(gbuff), reply_tid(gbuff));
        return ack_error();
    }
    const std::string_view service = tree_service(gbuff);
    if (service != "A:" && service != "LPT1:") {
        MONTRACE(1, "service(%.*s) is neither a disk nor a printer",
                 static_cast<int>(std::min<std::size_t>(service.size(), 40)), service.data());
        return ack_error();
    }
    return SUCCESS;
}

int DisconnectWithSamba() {
    if (int r = exchange("disconnect_set", disconnect_set); r != SUCCESS) return r;
    if (uint16_t e = reply_error(gbuff); e != 0) MONTRACE(2, "tree disconnect error(%d)", e);
    return SUCCESS;
}

int EndCheck() {
    if (gsock > 0) {
        close(gsock);
        gsock = 0;
    }
    return 0;
}

int CheckSamba() {
    int ret = ConnectSamba();
    if (ret == SUCCESS) ret = DoCheck();
    if (ret == SUCCESS) ret = DisconnectWithSamba();
    EndCheck();
    return ret;
}
