// The dialogue: greeting, USER, PASS, PASV (EPSV for an IPv6 address or a long name), NLST
// with its data drained by a second thread, the transfer's end, QUIT. The PASS line is
// never traced with its argument.
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ftpw.h"
#include "moxcommon.h"

int gsock = -1;
int gdatasock = -1;

namespace {

constexpr int kSteps = 7;
constexpr char kCodes[8][4] = {"220", "331", "230", "227", "150", "226", "221", "229"};

int connect_to(const char* address, int port, int* err) {
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (int r = getaddrinfo(address, service, &hints, &res); r != 0) {
        *err = r;
        return -2;
    }
    int sock = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (sock < 0) {
        *err = errno;
        freeaddrinfo(res);
        return -3;
    }
    if (const int failed = ConnectWait(sock, res->ai_addr, res->ai_addrlen, gconfig.iwaittime);
        failed != 0) {
        *err = failed;
        close(sock);
        sock = -1;
    }
    freeaddrinfo(res);
    return sock;
}

// The reply as an alert text: its line ends are the alert's piece ends.
void alert_reply(const char* reply) {
    std::string text(reply);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    AlertOutX1(__FILE__, __LINE__, __func__, text.c_str(), nullptr, nullptr);
}

int reply_error(int code, const char* reply) {
    if (code == AUTHORITY_ERR)
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_AUTHORITY);
    else
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_ACKDATA, "FTP");
    MONTRACE(1, "unexpected reply: %.80s", reply);
    alert_reply(reply);
    return code;
}

// The data thread leaves SIGTERM to the main thread, whose blocking call it interrupts.
std::thread start_data_thread() {
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread t;
    try {
        t = std::thread(RecvDataConnection);
    } catch (const std::system_error&) {
        MONTRACE(2, "the data thread could not be started");
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

}  // namespace

int JudgeIp() {
    return std::strchr(gconfig.stripaddress, ':') != nullptr ||
                   std::strlen(gconfig.stripaddress) > 15
               ? 6
               : 4;
}

int DataConnect(char* reply) {
    const int port = PassivePort(reply, JudgeIp());
    if (port < 0) {
        MONTRACE(1, "no data port in the passive reply");
        return -1;
    }
    int err = 0;
    const int sock = connect_to(gconfig.stripaddress, port, &err);
    if (sock < 0) {
        MONTRACE(1, "data connection to port %d failed(%d)", port, err);
        return -1;
    }
    MONTRACE(8, "data connection to port %d", port);
    return sock;
}

void RecvDataConnection() {
    for (;;) {
        if (ResWait(gdatasock) != 0) break;
        char discard[1024];
        const ssize_t n = recv(gdatasock, discard, 1023, 0);
        if (n <= 0) break;
    }
    close(gdatasock);
    gdatasock = -1;
}

int ConnectFtp() {
    int err = 0;
    gsock = connect_to(gconfig.stripaddress, gconfig.iport, &err);
    if (gsock == -2) {
        gsock = -1;
        MONTRACE(1, "getaddrinfo(%s) failed(%d)", gconfig.stripaddress, err);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "getaddrinfo", err);
        return API_ERR;
    }
    if (gsock == -3) {
        gsock = -1;
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "socket", err);
        return API_ERR;
    }
    if (gsock < 0) {
        MONTRACE(1, "connect(%s:%d) failed(errno=%d)", gconfig.stripaddress, gconfig.iport, err);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, "FTP", err);
        return CONNECT_ERR;
    }
    return SUCCESS;
}

int DoCheck() {
    int recvsize = 1024;
    int replysize = 1024;
    char* received = static_cast<char*>(std::calloc(1, 1024));
    char* reply = static_cast<char*>(std::calloc(1, 1024));
    if (received == nullptr || reply == nullptr) {
        std::free(received);
        std::free(reply);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "malloc", errno);
        return API_ERR;
    }
    gwaittime = gconfig.iwaittime;
    const int kind = JudgeIp();
    std::string commands[kSteps];
    commands[1] = std::string("USER ") + gconfig.strusrname + "\r\n";
    commands[2] = std::string("PASS ") + gconfig.strpasswd + "\r\n";
    commands[3] = kind == 4 ? "PASV\r\n" : "EPSV\r\n";
    commands[4] = "NLST\r\n";
    commands[6] = "QUIT\r\n";
    std::thread data;
    int ret = SUCCESS;
    for (int step = 0; step < kSteps && ret == SUCCESS; ++step) {
        CheckSignal();
        const std::string& cmd = commands[step];
        if (!cmd.empty()) {
            if (step == 2)
                MONTRACE(8, "send(%d): PASS", step);
            else
                MONTRACE(8, "send(%d): %.*s", step, static_cast<int>(cmd.size() - 2), cmd.c_str());
            if (send(gsock, cmd.data(), cmd.size(), 0) <= 0) {
                const int err = errno;
                CheckSignal();
                MONTRACE(1, "send failed(errno=%d)", err);
                std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "send", err);
                ret = API_ERR;
                break;
            }
        }
        if ((ret = ReceiveData(gsock, &received, &recvsize)) != SUCCESS) break;
        if (received[0] == '\0') {
            MONTRACE(1, "receive response no data (loop = %d)", step);
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "read", 0);
            ret = API_ERR;
            break;
        }
        char code[4] = {};
        std::memcpy(code, kCodes[step], 3);
        if (std::strncmp(received, code, 3) != 0) {
            if (step == 2 && std::strncmp(received, "530", 3) == 0) {
                ret = reply_error(AUTHORITY_ERR, received);
                break;
            }
            const bool accepted =
                (step == 3 && kind == 6 && std::strncmp(received, kCodes[7], 3) == 0) ||
                (step == 4 && std::strncmp(received, "125", 3) == 0);
            if (!accepted) {
                ret = reply_error(ACK_DATA_EXCEPTION_ERR, received);
                break;
            }
            std::memcpy(code, received, 3);
        }
        if ((ret = FindDataEnd(&received, &reply, code, &recvsize, &replysize)) != SUCCESS) break;
        MONTRACE(8, "reply(%d): %.80s", step, reply);
        if (step == 3) {
            gdatasock = DataConnect(reply);
            if (gdatasock < 0) {
                std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, "FTP", errno);
                alert_reply(reply);
                ret = CONNECT_ERR;
                break;
            }
            data = start_data_thread();
            if (!data.joinable()) {
                close(gdatasock);
                gdatasock = -1;
            }
        } else if (step == 4 && received[0] != '\0') {
            // The transfer's end came with its start.
            if (std::strncmp(received, kCodes[5], 3) != 0) {
                ret = reply_error(ACK_DATA_EXCEPTION_ERR, received);
                break;
            }
            if ((ret = FindDataEnd(&received, &reply, kCodes[5], &recvsize, &replysize)) != SUCCESS)
                break;
            ++step;
        } else if (received[0] != '\0') {
            MONTRACE(2, "data after the reply dropped: %.80s", received);
        }
    }
    std::free(received);
    std::free(reply);
    if (data.joinable()) data.join();
    return ret;
}

int EndCheck() {
    if (gdatasock >= 0) {
        close(gdatasock);
        gdatasock = -1;
    }
    if (gsock >= 0) {
        close(gsock);
        gsock = -1;
    }
    return 0;
}

int CheckFtp() {
    int ret = ConnectFtp();
    if (ret == SUCCESS) ret = DoCheck();
    EndCheck();
    return ret;
}
