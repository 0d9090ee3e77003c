// Alerts of the monitor module (event 1, the text cut into pieces of at most 400 bytes) and
// the last-error file that mutes an alert repeated by the next runs.
#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "moxcommon.h"
#include "moxlog_event.h"

namespace {

constexpr std::size_t kPiece = 400;

bool sjis_lead(unsigned char c) {
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// Whether byte `at` of a piece starting at `p` is a lead byte, classifying from the start.
bool lead_at(const unsigned char* p, std::size_t at) {
    bool trail = false;
    for (std::size_t i = 0;; ++i) {
        const bool lead = !trail && sjis_lead(p[i]);
        if (i == at) return lead;
        trail = lead;
    }
}

std::string temp_path(const char* type, const char* monitor) {
    return std::string(ginstallpath) + "/log/mox_" + type + "." + monitor + ".err";
}

}  // namespace

extern "C" int AlertOutY2(const char* file, int line, const char* func, int eventid,
                          const char* text) {
    std::string fields[3];
    int count = 0;
    if (text != nullptr && text[0] != '\0') {
        std::string rest(text);
        while (count < 3) {
            const std::size_t tab = rest.find('\t');
            fields[count++] = rest.substr(0, tab);
            if (tab == std::string::npos) break;
            rest.erase(0, tab + 1);
        }
    }
    const char* slot[4] = {"", "", "", ""};
    for (int i = 0; i < count; ++i) slot[i] = fields[i].c_str();
    slot[count] = gmonname;
    LogTrace(4, file, line, func, "altid=%d data=%s %s %s %s", eventid, slot[0], slot[1], slot[2],
             slot[3]);
    moxlog::event(ghtrace, eventid, nullptr, 0, nullptr, slot[0], slot[1], slot[2], slot[3]);
    sleep(1);
    return 0;
}

extern "C" int AlertOutX1(const char* file, int line, const char* func, const char* message,
                          const char* charset_from, const char* charset_to) {
    if (message == nullptr) return 0;
    std::string text(message);
    if (charset_from != nullptr && charset_to != nullptr && charset_from[0] != '\0' &&
        charset_to[0] != '\0' && std::strcmp(charset_from, charset_to) != 0) {
        LogTrace(8, file, line, func, "beging to char set conversion: %s->%s", charset_from,
                 charset_to);
        iconv_t cd = iconv_open(charset_to, charset_from);
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            LogTrace(1, file, line, func, "iconv_open error: %d", errno);
        } else {
            std::vector<char> out(text.size() * 4 + 1, '\0');
            char* in = text.data();
            std::size_t inleft = text.size();
            char* op = out.data();
            std::size_t outleft = out.size() - 1;
            if (iconv(cd, &in, &inleft, &op, &outleft) == static_cast<std::size_t>(-1))
                LogTrace(1, file, line, func, "iconv error: %d", errno);
            else
                text.assign(out.data());
            iconv_close(cd);
        }
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t len = text.size();
    std::size_t p = 0;
    while (p < len) {
        const std::size_t nl = text.find('\n', p);
        std::size_t piece;
        std::size_t skip = 0;
        if (nl != std::string::npos && nl - p < kPiece) {
            piece = nl - p;
            skip = 1;
        } else if (len - p <= kPiece) {
            piece = len - p;
        } else {
            piece = lead_at(bytes + p, kPiece - 1) ? kPiece - 1 : kPiece;
        }
        AlertOutY2(file, line, func, 1, text.substr(p, piece).c_str());
        p += piece + skip;
    }
    return 0;
}

extern "C" int IsOldError(const char* type, const char* monitor, const char* message) {
    if (message == nullptr || message[0] == '\0') return 1;
    const std::string path = temp_path(type, monitor);
    FILE* f = std::fopen(path.c_str(), "a+");
    MONTRACE(8, "error message temp file: %s", path.c_str());
    if (f == nullptr) {
        MONTRACE(1, "open temp file error(%d)", errno);
        return 0;
    }
    std::rewind(f);
    char line[1024] = "";
    if (std::fgets(line, 1023, f) == nullptr) line[0] = '\0';
    std::fclose(f);
    line[std::strcspn(line, "\r\n")] = '\0';
    std::string second = "0";
    if (line[0] != '\0') {
        char* bar = std::strchr(line, '|');
        std::string last(line,
                         bar != nullptr ? static_cast<std::size_t>(bar - line) : std::strlen(line));
        second = bar != nullptr ? std::string(bar + 1, std::strcspn(bar + 1, " \t\r\n")) : "";
        if (last == message) {
            MONTRACE(4, "old occured(msg: %s)", message);
            return 1;
        }
    }
    MONTRACE(4, "new error occured.(msg: %s)", message);
    if (FILE* w = std::fopen(path.c_str(), "w"); w != nullptr) {
        std::fprintf(w, "%s|%s", message, second.c_str());
        std::fclose(w);
    }
    return 0;
}

extern "C" void DelTempFile(const char* type, const char* monitor) {
    const std::string path = temp_path(type, monitor);
#ifdef MOXCOMMON_DB
    if (access(path.c_str(), F_OK) != 0) {
        MONTRACE(8, "%s does not exist", path.c_str());
        return;
    }
#endif
    unlink(path.c_str());
    MONTRACE(8, "unlink file: %s", path.c_str());
}
