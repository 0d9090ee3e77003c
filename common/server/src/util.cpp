// Request parameters: named values found in place in an argument text, and name/value
// lists built from GET arguments or from a POST entity file of "name=value" lines.
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webmc.h"

int parametermaxlen(const char* name) {
    for (const char* n : {"ServerName", "GroupName", "ResourceName", "NodeMapName"})
        if (strcasecmp(n, name) == 0) return 256;
    return 0;
}

char* getparameter(char* text, int len, const char* name) {
    if (!text || !name || len <= 0) return nullptr;
    size_t nlen = std::strlen(name);
    for (int i = 0; i + static_cast<int>(nlen) < len; ++i) {
        if (strncasecmp(text + i, name, nlen) != 0 || text[i + nlen] != '=') continue;
        if (i > 0 && text[i - 1] != '&' && text[i - 1] != '\0') continue;
        char* value = text + i + nlen + 1;
        char* end = text + len;
        char* p = value;
        while (p < end && *p && *p != '&') ++p;
        if (p < end && *p == '&') *p = '\0';
        size_t vlen = static_cast<size_t>(p - value);
        int max = parametermaxlen(name);
        if (max && vlen > static_cast<size_t>(max)) return nullptr;
        return value;
    }
    return nullptr;
}

int addParamPair(PARAMLIST* list, const char* name, const char* value) {
    if (!list || !name) return -1;
    int max = parametermaxlen(name);
    if (max && value && std::strlen(value) > static_cast<size_t>(max)) {
        WLOG(1, "the len of parameter(%s) is invalid.(maxlen = %d)", name, max);
        return -1;
    }
    list->push_back(KEYPAIR{name, value ? value : ""});
    return 0;
}

const char* getParamVal(const PARAMLIST* list, const char* name) {
    if (!list || !name) return nullptr;
    for (const KEYPAIR& p : *list)
        if (strcasecmp(p.strKey.c_str(), name) == 0) return p.strValue.c_str();
    return nullptr;
}

void freeParamList(PARAMLIST* list) {
    if (list) list->clear();
}

int getGetParameter(const char* text, PARAMLIST* list) {
    if (!list) {
        WLOG(1, "parameter error.");
        return -1;
    }
    if (!text) {
        WLOG(32, "parameter is null.");
        return 0;
    }
    std::string t = text;
    size_t pos = 0;
    auto fail = [&] {
        freeParamList(list);
        return -1;
    };
    for (;;) {
        while (pos < t.size() && (t[pos] == '+' || t[pos] == ' ' || t[pos] == '\t')) ++pos;
        if (pos >= t.size()) return 0;
        size_t eq = t.find('=', pos);
        if (eq == std::string::npos) return fail();
        std::string name = t.substr(pos, eq - pos);
        size_t amp = t.find('&', eq + 1);
        if (amp != std::string::npos) {
            if (addParamPair(list, name.c_str(), t.substr(eq + 1, amp - eq - 1).c_str()) != 0) {
                WLOG(1, "addParamPair() failed.");
                return fail();
            }
            pos = amp + 1;
            continue;
        }
        std::string value = t.substr(eq + 1);
        if (value.empty()) return fail();
        while (!value.empty() && std::strchr("+ \t\r\n", value.back())) value.pop_back();
        if (addParamPair(list, name.c_str(), value.c_str()) != 0) return fail();
        return 0;
    }
}

int getPostParameter(const char* path, PARAMLIST* list) {
    FILE* f = std::fopen(path, "re");
    if (!f) {
        WLOG(1, "call fopen(%s) failed, errno = %d", path, errno);
        return -1;
    }
    int rv = 0;
    auto handle = [&](std::string& l) {
        while (!l.empty() && std::strchr(" \t\n\r", l.back())) l.pop_back();
        if (l.size() < 2) return true;
        size_t eq = l.find('=');
        if (eq == std::string::npos) {
            WLOG(1, "parameter line is invalid.");
            return false;
        }
        size_t b = 0;
        while (b < eq && (l[b] == ' ' || l[b] == '\t')) ++b;
        return addParamPair(list, l.substr(b, eq - b).c_str(), l.c_str() + eq + 1) == 0;
    };
    // Lines of any length, NUL bytes included (an entity is the client's bytes).
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, f)) >= 0) {
        std::string line(buf, static_cast<size_t>(n));
        if (!handle(line)) {
            rv = -1;
            break;
        }
    }
    std::free(buf);
    std::fclose(f);
    if (rv != 0) freeParamList(list);
    return rv;
}

int getHttpParam(request* r, PARAMLIST* list) {
    if (!r || !list) {
        WLOG(1, "parameter error.");
        return -1;
    }
    if (r->method == M_POST) {
        struct stat st {};
        if (stat(r->entity_path, &st) != 0) {
            WLOG(1, "get file(%s) failed. errno=%d.", r->entity_path, errno);
            return -3;
        }
        if (st.st_size <= 0) {
            WLOG(1, "get file(%s) size failed.size = %d.", r->entity_path,
                 static_cast<int>(st.st_size));
            return -3;
        }
        return getPostParameter(r->entity_path, list);
    }
    return getGetParameter(r->args, list);
}
