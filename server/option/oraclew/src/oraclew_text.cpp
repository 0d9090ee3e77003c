// The Oracle monitor's readers of outside text: the library path, the character set, the
// values pasted into the direct local descriptor, "-p", the last-error file's line, the
// instance status and tnsping's output.
#include <cstdio>
#include <cstring>
#include <string>

#include "oraclew.h"

int oraclew_client_version(const char* path) {
    const char* slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
    if (slash == nullptr) return 0;
    int version = 0;
    if (std::sscanf(slash, "%*[^.].so.%d", &version) != 1) return 0;
    return version > 0 ? version : 0;
}

const char* oraclew_codeset(const char* charset) {
    static const struct {
        const char* charset;
        const char* codeset;
    } table[] = {
        {"JAPANESE_JAPAN.JA16EUC", "EUC-JP"},
        {"JAPANESE_JAPAN.JA16EUCTILDE", "EUC-JP"},
        {"JAPANESE_JAPAN.JA16SJIS", "SJIS"},
        {"JAPANESE_JAPAN.JA16SJISTILDE", "SJIS"},
        {"SIMPLIFIED CHINESE_CHINA.ZHS16CGB231280", "GB2312"},
        {"SIMPLIFIED CHINESE_CHINA.ZHS16GBK", "GBK"},
        {"TRADITIONAL CHINESE_HONG KONG.ZHT16BIG5", "BIG5"},
        {"AMERICAN_AMERICA.US7ASCII", "ASCII"},
        {"AMERICAN_AMERICA.UTF8", "UTF8"},
    };
    if (charset == nullptr) return "";
    for (const auto& row : table)
        if (std::strcmp(charset, row.charset) == 0) return row.codeset;
    return "";
}

bool oraclew_descriptor_safe(const char* value) {
    if (value == nullptr) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p != '\0'; ++p)
        if (*p < 0x20 || *p == 0x7f || std::strchr("()='\",\\#", *p) != nullptr) return false;
    return true;
}

std::string oraclew_descriptor(const char* home, const char* sid) {
    std::string d = "(DESCRIPTION=(ADDRESS=(PROTOCOL=BEQ)(PROGRAM=";
    d += home;
    d += "/bin/oracle) (ARGV0=oracle";
    d += sid;
    d += ")(ARGS='(DESCRIPTION=(LOCAL=YES)(ADDRESS=(PROTOCOL=BEQ)))')(envs='ORACLE_HOME=";
    d += home;
    d += ",ORACLE_SID=";
    d += sid;
    d += "')))";
    if (d.size() > 2046) d.resize(2046);
    return d;
}

bool oraclew_positive_pid(const char* text) {
    // Written as the script's kill will read it: no sign, no leading zero (octal to some).
    if (text == nullptr || *text < '1' || *text > '9' || std::strlen(text) > 10) return false;
    long long v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
    }
    return v > 0 && v <= 0x7fffffff;
}

bool oraclew_parse_last_error(const char* line, OraLastError* out) {
    *out = OraLastError{};
    if (line == nullptr) return false;
    return std::sscanf(line, "%d:%1023[^|]|%1023s", &out->flag, out->code, out->collected) == 3;
}

int oraclew_judge_status(const char* text, std::string* why) {
    const std::string s(text, strnlen(text, 30));
    const std::size_t comma = s.find(',');
    const std::string instance = s.substr(0, comma);
    std::string database = comma == std::string::npos ? "" : s.substr(comma + 1);
    while (!database.empty() && database.back() == ' ') database.pop_back();
    if (database == "SUSPENDED" || database == "INSTANCE RECOVERY") {
        *why = "database_status";
        return 8;
    }
    if (instance == "MOUNTED" || instance == "STARTED") {
        *why = "status";
        return 8;
    }
    return 0;
}

int oraclew_judge_tnsping(const std::string& output, std::string* last) {
    int state = -1;
    last->clear();
    std::size_t at = 0;
    while (at < output.size()) {
        // At most 255 characters a line, as fgets into 256 bytes reads it.
        std::size_t end = output.find('\n', at);
        std::size_t take = (end == std::string::npos ? output.size() : end + 1) - at;
        if (take > 255) take = 255;
        std::string line = output.substr(at, take);
        at += take;
        if (!line.empty()) line.pop_back();
        // An empty line stands as a line of its own, in the traces and in the alert.
        if (line.empty()) line = "(blank line)";
        *last = line;
        state = line.rfind("OK", 0) == 0 ? 0 : 3;
    }
    return state;
}
