// Reading the server's replies: one complete reply out of what arrives in chunks, and the
// data port of a passive-mode reply. A server that closes while a reply is incomplete ends
// the wait at once: there is nothing more to come.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ftpw.h"
#include "moxcommon.h"

namespace {

int closed_early() {
    MONTRACE(1, "the connection closed before the reply was complete");
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "read", 0);
    return API_ERR;
}

// The offset just past the reply's end, or 0 while it is incomplete.
std::size_t reply_end(const char* reply, const char* code) {
    const std::size_t len = std::strlen(reply);
    if (len < 4 || reply[3] != '-') {
        const char* crlf = std::strstr(reply, "\r\n");
        return crlf != nullptr ? static_cast<std::size_t>(crlf - reply) + 2 : 0;
    }
    const std::size_t codelen = std::strlen(code);
    for (const char* line = reply; line != nullptr;) {
        const char* crlf = std::strstr(line, "\r\n");
        if (crlf == nullptr) return 0;
        if (line != reply && std::strncmp(line, code, codelen) == 0 && line[codelen] == ' ')
            return static_cast<std::size_t>(crlf - reply) + 2;
        line = crlf + 2;
    }
    return 0;
}

// Appends text to a buffer grown as needed; false when memory is short.
bool append(char** buffer, int* size, const char* text) {
    const std::size_t have = std::strlen(*buffer);
    const std::size_t add = std::strlen(text);
    if (have + add + 1 > static_cast<std::size_t>(*size)) {
        const std::size_t grown = have + add + 1 + static_cast<std::size_t>(*size);
        char* bigger = static_cast<char*>(std::realloc(*buffer, grown));
        if (bigger == nullptr) return false;
        *buffer = bigger;
        *size = static_cast<int>(grown);
    }
    std::memcpy(*buffer + have, text, add + 1);
    return true;
}

int alloc_failed(const char* what) {
    const int err = errno;
    MONTRACE(1, "%s failed(errno=%d)", what, err);
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, what, err);
    return API_ERR;
}

bool parse_number(const char* text, int* value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || errno != 0 || v < 0 || v > 65535) return false;
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

int FindDataEnd(char** received, char** reply, const char* code, int* recvsize, int* replysize) {
    if (*reply == nullptr) {
        *reply = static_cast<char*>(std::calloc(1, 1024));
        if (*reply == nullptr) return alloc_failed("malloc");
        *replysize = 1024;
    }
    (*reply)[0] = '\0';
    if (!append(reply, replysize, *received)) return alloc_failed("realloc");
    std::size_t end;
    while ((end = reply_end(*reply, code)) == 0) {
        if (int r = ReceiveData(gsock, received, recvsize); r != 0) return r;
        if ((*received)[0] == '\0') return closed_early();
        if (!append(reply, replysize, *received)) return alloc_failed("realloc");
    }
    const char* rest = *reply + end;
    const std::size_t restlen = std::strlen(rest);
    if (restlen + 1 > static_cast<std::size_t>(*recvsize)) {
        char* bigger = static_cast<char*>(std::realloc(*received, restlen + 1));
        if (bigger == nullptr) return alloc_failed("realloc");
        *received = bigger;
        *recvsize = static_cast<int>(restlen + 1);
    }
    std::memcpy(*received, rest, restlen + 1);
    (*reply)[end] = '\0';
    return SUCCESS;
}

int PassivePort(char* reply, int kind) {
    char* close = std::strchr(reply, ')');
    if (close == nullptr) return -1;
    *close = '\0';
    char* open = std::strchr(reply, '(');
    if (open == nullptr) return -1;
    if (kind == 6) {
        if (std::strncmp(open + 1, "|||", 3) != 0) return -1;
        const char* digits = open + 4;
        if (std::strchr(digits, '|') == nullptr) return -1;
        int port = 0;
        return parse_number(digits, &port) ? port : -1;
    }
    const char* p = open + 1;
    for (int commas = 0; commas < 4; ++commas) {
        p = std::strchr(p, ',');
        if (p == nullptr) return -1;
        ++p;
    }
    const char* fifth = std::strchr(p, ',');
    if (fifth == nullptr) return -1;
    int p1 = 0;
    int p2 = 0;
    if (!parse_number(p, &p1) || !parse_number(fifth + 1, &p2) || p1 > 255 || p2 > 255) return -1;
    return p1 * 256 + p2;
}
