// The dialogue, one reply per command, each complete when a received piece ends with CR LF.
// The password crosses the wire only in PASS, or as the APOP digest; it is never traced.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cs_format.h"
#include "md5.h"
#include "moxcommon.h"
#include "pop3w.h"

int gsock = -1;

namespace {

constexpr int kSteps = 6;

void alert_reply(const char* reply) {
    std::string text(reply);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    AlertOutX1(__FILE__, __LINE__, __func__, text.c_str(), nullptr, nullptr);
}

std::string apop_command(const char* digest) {
    return std::string("APOP ") + gconfig.strusrname + " " + digest + "\r\n";
}

}  // namespace

void Strupr(char* text) {
    for (; *text != '\0'; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

void Strlwr(char* text) {
    for (; *text != '\0'; ++text)
        if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

bool ApopTimestamp(const char* greeting, char* out, std::size_t size) {
    const char* open = std::strchr(greeting, '<');
    if (open == nullptr) return false;
    const char* close = std::strchr(open, '>');
    if (close == nullptr) return false;
    const std::size_t len = static_cast<std::size_t>(close - open) + 1;
    if (len + 1 > size) return false;
    std::memcpy(out, open, len);
    out[len] = '\0';
    return true;
}

int ConnectPop3() {
    char service[16];
    std::snprintf(service, sizeof service, "%d", gconfig.iport);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (int r = getaddrinfo(gconfig.stripaddress, service, &hints, &res); r != 0) {
        CheckSignal();
        MONTRACE(1, "getaddrinfo(%s) failed(%d)", gconfig.stripaddress, r);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "getaddrinfo", r);
        return API_ERR;
    }
    int ret = SUCCESS;
    gsock = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (gsock < 0) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "socket", errno);
        ret = API_ERR;
    } else if (const int err = ConnectWait(gsock, res->ai_addr, res->ai_addrlen, gconfig.iwaittime);
               err != 0) {
        MONTRACE(1, "connect(%s:%s) failed(errno=%d)", gconfig.stripaddress, service, err);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, "POP3", err);
        ret = CONNECT_ERR;
    }
    freeaddrinfo(res);
    return ret;
}

int DoCheck() {
    gwaittime = gconfig.iwaittime;
    int size = 1024;
    char* reply = static_cast<char*>(std::calloc(1, 1024));
    if (reply == nullptr) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "malloc", errno);
        return API_ERR;
    }
    std::string commands[kSteps];
    commands[2] = std::string("USER ") + gconfig.strusrname + "\r\n";
    commands[3] = std::string("PASS ") + gconfig.strpasswd + "\r\n";
    commands[4] = "NOOP\r\n";
    commands[5] = "QUIT\r\n";
    char digest[64] = {};
    bool apop_retried = false;
    int ret = SUCCESS;
    for (int step = 0; step < kSteps && ret == SUCCESS;) {
        CheckSignal();
        const std::string& cmd = commands[step];
        if (!cmd.empty()) {
            if (step == 1 || step == 3)
                MONTRACE(8, "send(%d): %s", step, step == 1 ? "APOP" : "PASS");
            else
                MONTRACE(8, "send(%d): %.*s", step, static_cast<int>(cmd.size() - 2), cmd.c_str());
            if (send(gsock, cmd.data(), cmd.size(), 0) < 0) {
                const int err = errno;
                CheckSignal();
                std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "send", err);
                ret = API_ERR;
                break;
            }
        }
        if ((ret = ReceiveData(gsock, &reply, &size)) != SUCCESS) break;
        if (reply[0] == '\0') {
            // The server closed the connection: nothing more is sent, and the server said
            // nothing to alert about.
            MONTRACE(1, "the server closed the connection (step %d)", step);
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_ACKDATA, "POP3");
            ret = ACK_DATA_EXCEPTION_ERR;
            break;
        }
        MONTRACE(8, "reply(%d): %.80s", step, reply);
        if (std::strncmp(reply, "+OK", 3) != 0) {
            if (step == 1 && !apop_retried) {
                apop_retried = true;
                Strupr(digest);
                commands[1] = apop_command(digest);
                continue;
            }
            if (step == 1 || step == 2 || step == 3) {
                std::snprintf(gshmbuf, sizeof gshmbuf, MSG_AUTHORITY);
                ret = AUTHORITY_ERR;
            } else {
                std::snprintf(gshmbuf, sizeof gshmbuf, MSG_ACKDATA, "POP3");
                ret = ACK_DATA_EXCEPTION_ERR;
            }
            alert_reply(reply);
            break;
        }
        if (step == 0 && gconfig.certificate == 1) {
            step = 2;
        } else if (step == 0) {
            char stamp[256];
            char combined[256];
            // A digest of a cut text could never be the server's: a timestamp and password
            // that do not fit together are refused before anything is sent.
            const bool stamped = ApopTimestamp(reply, stamp, sizeof stamp);
            if (!stamped || !cs::format_field(combined, "%s%s", stamp, gconfig.strpasswd)) {
                if (stamped)
                    MONTRACE(1, "APOP timestamp and password longer than %zu bytes",
                             sizeof combined - 1);
                else
                    MONTRACE(1, "no APOP timestamp in the greeting");
                std::memset(combined, 0, sizeof combined);  // the part of the password it took
                std::snprintf(gshmbuf, sizeof gshmbuf, MSG_AUTHORITY);
                ret = AUTHORITY_ERR;
                break;
            }
            std::memset(digest, 0, sizeof digest);
            Md5en(combined, digest);
            std::memset(combined, 0, sizeof combined);
            Strlwr(digest);
            commands[1] = apop_command(digest);
            step = 1;
        } else if (step == 1) {
            step = 4;
        } else {
            ++step;
        }
    }
    std::free(reply);
    return ret;
}

int EndCheck() {
    if (gsock >= 0) {
        close(gsock);
        gsock = -1;
    }
    return 0;
}

int CheckPop3() {
    int ret = ConnectPop3();
    if (ret == SUCCESS) ret = DoCheck();
    EndCheck();
    return ret;
}
