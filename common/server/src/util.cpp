// Request parameters: the argument text split into its pairs and decoded, named values
// found in place in it, and name/value lists built from GET arguments or from a POST
// entity file of "name=value" lines.
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "webmc.h"

namespace {

// The -1 for other characters is what lets decode_piece recognise a malformed escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes [from, end) to `to` (which may be `from`); the end of the decoded text, or null
// for a malformed escape or an escaped NUL.
char* decode_piece(const char* from, const char* end, char* to) {
    while (from < end) {
        // Everything but "%" is copied as it is, "+" included. Three input bytes make one output
        // byte, so writing never overtakes reading and decoding in place works.
        if (*from != '%') {
            *to++ = *from++;
            continue;
        }
        // Both digits must lie before end, so a piece ending in "%4" is malformed. "%41" gives 4 *
        // 16 + 1 = 65, the letter A.
        int h = end - from > 2 ? hex_digit(from[1]) : -1;
        int l = h < 0 ? -1 : hex_digit(from[2]);
        if (l < 0 || h * 16 + l == 0) return nullptr;
        *to++ = static_cast<char>(h * 16 + l);
        from += 3;
    }
    return to;
}

// The pairs of GET arguments, separated by `sep`, into `list`.
int pairs_to_list(std::string_view t, char sep, PARAMLIST* list) {
    size_t pos = 0;
    // Any failure empties the whole list, including entries the caller had put there before.
    auto fail = [&] {
        freeParamList(list);
        return -1;
    };
    for (;;) {
        while (pos < t.size() && (t[pos] == '+' || t[pos] == ' ' || t[pos] == '\t')) ++pos;
        // Reached for empty text and after a trailing separator; both are a success.
        if (pos >= t.size()) return 0;
        size_t eq = t.find('=', pos);
        if (eq == std::string_view::npos) return fail();
        std::string name(t.substr(pos, eq - pos));
        size_t next = t.find(sep, eq + 1);
        // A value followed by a separator may be empty and is stored untrimmed: "a=&b=1" gives a
        // an empty value.
        if (next != std::string_view::npos) {
            std::string value(t.substr(eq + 1, next - eq - 1));
            if (addParamPair(list, name.c_str(), value.c_str()) != 0) {
                WLOG(1, "addParamPair() failed.");
                return fail();
            }
            pos = next + 1;
            continue;
        }
        std::string value(t.substr(eq + 1));
        // The last pair is stricter: "a=1&b=" fails as a whole. The test comes before trimming, so
        // a last value of just "+" passes and is stored empty.
        if (value.empty()) return fail();
        while (!value.empty() && std::strchr("+ \t\r\n", value.back())) value.pop_back();
        if (addParamPair(list, name.c_str(), value.c_str()) != 0) return fail();
        return 0;
    }
}

}  // namespace

// Rewrites text into the NUL-separated form that getparameter and getHttpParam read, and returns
// its length without the final NUL: "a=1&b=%26" becomes "a=1", NUL, "b=&", length 7. When nothing
// shrinks, that NUL lands on text[len], so the buffer needs len + 1 bytes. After a -1 the text may
// be partly rewritten.
int split_arguments(char* text, int len) {
    if (!text || len < 0) return -1;
    const char* in = text;
    const char* end = text + len;
    char* out = text;
    // The text is cut at every "&" before anything is decoded: an escaped "&" or "=" then
    // stays inside its name or value, and the pairs are joined by NUL bytes, which no
    // decoded name or value may hold.
    while (in <= end) {
        const char* amp = static_cast<const char*>(std::memchr(in, '&', end - in));
        const char* stop = amp ? amp : end;
        const char* eq = static_cast<const char*>(std::memchr(in, '=', stop - in));
        char* name_end = decode_piece(in, eq ? eq : stop, out);
        // A decoded name must not contain "=", since readers split at the first one: "a%3Db=1"
        // would otherwise be read as name "a" with value "b=1".
        if (!name_end || std::memchr(out, '=', name_end - out)) return -1;
        out = name_end;
        if (eq) {
            *out++ = '=';
            out = decode_piece(eq + 1, stop, out);
            if (!out) return -1;
        }
        if (!amp) break;
        *out++ = '\0';
        in = amp + 1;
    }
    *out = '\0';
    return static_cast<int>(out - text);
}

// 0 means no limit. Both getparameter and addParamPair ask here, so a new entry affects lookups in
// place as well as lists.
int parametermaxlen(const char* name) {
    for (const char* n : {"ServerName", "GroupName", "ResourceName", "NodeMapName"})
        if (strcasecmp(n, name) == 0) return 256;
    return 0;
}

// Returns a pointer into text, at the first pair whose name matches without regard to case. The
// value is terminated only because split_arguments left a NUL after it.
char* getparameter(char* text, int len, const char* name) {
    if (!text || !name || len <= 0) return nullptr;
    size_t nlen = std::strlen(name);
    // The bound keeps the "=" at text[i + nlen] inside the text.
    for (int i = 0; i + static_cast<int>(nlen) < len; ++i) {
        // A name starts only at the beginning or after a NUL; without this, "Len" would be found
        // inside "MaxLen=5".
        if (i > 0 && text[i - 1] != '\0') continue;
        if (strncasecmp(text + i, name, nlen) != 0 || text[i + nlen] != '=') continue;
        char* value = text + i + nlen + 1;
        size_t vlen = strnlen(value, static_cast<size_t>(text + len - value));
        int max = parametermaxlen(name);
        // To the caller, an overlong value looks the same as a missing parameter.
        if (max && vlen > static_cast<size_t>(max)) return nullptr;
        return value;
    }
    return nullptr;
}

// Duplicates are kept, and getParamVal then finds the first. A null value is stored as an empty
// one.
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

// The result points into the list's own string and is lost once the list is changed or cleared.
const char* getParamVal(const PARAMLIST* list, const char* name) {
    if (!list || !name) return nullptr;
    for (const KEYPAIR& p : *list)
        if (strcasecmp(p.strKey.c_str(), name) == 0) return p.strValue.c_str();
    return nullptr;
}

void freeParamList(PARAMLIST* list) {
    if (list) list->clear();
}

// Adds to whatever the list holds and decodes nothing: "%20" stays three characters. Null text is
// a success that adds no pair.
int getGetParameter(const char* text, PARAMLIST* list) {
    if (!list) {
        WLOG(1, "parameter error.");
        return -1;
    }
    if (!text) {
        WLOG(32, "parameter is null.");
        return 0;
    }
    return pairs_to_list(text, '&', list);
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
        // Blank lines, and lines of a single character, are skipped and not treated as errors.
        if (l.size() < 2) return true;
        size_t eq = l.find('=');
        if (eq == std::string::npos) {
            WLOG(1, "parameter line is invalid.");
            return false;
        }
        size_t b = 0;
        while (b < eq && (l[b] == ' ' || l[b] == '\t')) ++b;
        // Name and value are passed as C strings, so a NUL byte inside either one cuts it there.
        return addParamPair(list, l.substr(b, eq - b).c_str(), l.c_str() + eq + 1) == 0;
    };
    // Lines of any length, NUL bytes included (an entity is the client's bytes).
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    // getline allocates buf and grows it as needed, so it is freed once after the loop, also when
    // a bad line ended it early.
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

// A POST is read from its entity file, any other method from r->args. -3 marks an entity file that
// is missing or empty, -1 the other failures.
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
    if (!r->args) {
        WLOG(32, "parameter is null.");
        return 0;
    }
    // The NUL bytes are the separators here, so the length is passed along; treated as a C string,
    // the arguments would end after the first pair.
    return pairs_to_list(std::string_view(r->args, static_cast<size_t>(r->args_len)), '\0', list);
}
