// Readers of the tool's and the client's structured inputs (see tool_parse.h).
#include "tool_parse.h"

#include <cstdio>
#include <cstring>

#include "cs_text.h"
#include "webmc.h"

namespace {

// One line of at most `max` characters ending in a line feed (a carriage return before
// it dropped); nothing when it is longer, unterminated or holds a NUL byte.
bool take_line(std::string_view& rest, size_t max, std::string_view* line) {
    size_t lf = rest.find('\n');
    // One character beyond max is let through here because it may be a carriage return; the size
    // test after stripping it settles the matter.
    if (lf == std::string_view::npos || lf > max + 1) return false;
    std::string_view l = rest.substr(0, lf);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() > max || l.find('\0') != std::string_view::npos) return false;
    *line = l;
    // Only an accepted line moves rest forward; on failure both rest and *line stay as they were.
    // The line is a view into the caller's bytes, not a copy.
    rest.remove_prefix(lf + 1);
    return true;
}

}  // namespace

// Pairs are numbered from 1 without gaps: Len=2 needs svr1, pat1, svr2 and pat2. On a missing one,
// pairs keeps those read before it, so callers should use it only after a 0.
int logc_request_pairs(char* args, int len,
                       std::vector<std::pair<std::string, std::string>>* pairs) {
    const char* lenv = getparameter(args, len, "Len");
    if (!lenv) {
        WLOG(1, "not find Len parameter!!");
        return -2;
    }
    auto n = cs::parse_int<int>(lenv);
    if (!n || *n <= 0) {
        WLOG(1, " Len parameter <= 0!");
        return -2;
    }
    pairs->clear();
    // Len is the client's number, but the first missing name ends the loop, so a huge Len adds no
    // more pairs than the arguments hold.
    for (int k = 1; k <= *n; ++k) {
        char svr[32], pat[32];
        std::snprintf(svr, sizeof svr, "svr%d", k);
        std::snprintf(pat, sizeof pat, "pat%d", k);
        const char* s = getparameter(args, len, svr);
        // The pattern is looked up only once the server is found, which lets the log line below
        // tell from s which of the two is missing.
        const char* p = s ? getparameter(args, len, pat) : nullptr;
        if (!s || !p) {
            WLOG(1, "not find parameter:%s", s ? pat : svr);
            return -2;
        }
        pairs->emplace_back(s, p);
    }
    return 0;
}

int path_check(const char* path) {
    if (!path || !*path) {
        WLOG(1, "path is empty!");
        return -1;
    }
    std::string_view p = path;
    // Any ".." is refused, even inside a name such as "work/selvane/a..b". rfind with position 0
    // matches only at the start, so it is a prefix test.
    if (p.find("..") != std::string_view::npos || p.rfind("work/selvane/", 0) != 0) {
        WLOG(1, "path(%s) is wrong.", path);
        return -1;
    }
    return 0;
}

// Takes four lines in whatever order they come. Unknown names are skipped, a repeated name
// overwrites the earlier value, and a missing FILENAME normally fails in path_check as an empty
// path.
int upload_head(std::string_view prefix, UploadHead* head, const char** why) {
    std::string_view rest = prefix;
    bool have_type = false;
    for (int i = 0; i < 4; ++i) {
        std::string_view line;
        // 1023 characters plus carriage return and line feed make 1025 bytes, the per-line share
        // of kUploadHeadMax; the two must change together.
        if (!take_line(rest, 1023, &line)) {
            *why = "call fgets() failed, errno = 0";
            return -1;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            *why = "parameter is invalid.";
            return -1;
        }
        // Only the first "=" splits, so a value may contain more of them.
        std::string_view name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == "FILENAME") {
            head->filename = value;
        } else if (name == "TYPE") {
            head->type = value;
            have_type = true;
        } else if (name == "OVERWRITE") {
            // A value that is not a number counts as 0 and does not fail the upload.
            head->overwrite = cs::parse_int<long>(value).value_or(0);
        }
        // SIZE is taken as given: the whole rest of the body is the content.
    }
    if (path_check(head->filename.c_str()) != 0) {
        *why = "path_check() failed.";
        return -1;
    }
    // The flag matters when the caller reuses a head: a type left from an earlier upload must not
    // stand in for a missing line.
    if (!have_type || (head->type != "bin" && head->type != "asc")) {
        *why = "type is invalid.";
        return -1;
    }
    // What take_line consumed is the header's length: four lines of 60 bytes in total put the
    // content at offset 60.
    head->content_offset = prefix.size() - rest.size();
    return 0;
}

int apidata_request(std::string_view body, ApiDataRequest* req, const char** why) {
    std::string_view rest = body, server, type;
    if (!take_line(rest, 255, &server) || server.empty()) {
        *why = "server name is invalid.";
        return -1;
    }
    if (!take_line(rest, 31, &type) || type.empty()) {
        *why = "type is invalid.";
        return -1;
    }
    // Also guarantees that in.back() below has a character to look at.
    if (rest.empty()) {
        *why = "file size is invalid.";
        return -1;
    }
    req->server = server;
    req->type = type;
    req->input.assign(rest.data(), rest.size());
    // The line end the tool sends after its data is not data; the length stays.
    std::string& in = req->input;
    // "ab\r\n" becomes "ab" and two NUL bytes, still 4 long. The size test covers input that is a
    // lone line feed.
    if (in.back() == '\n') {
        in.back() = '\0';
        if (in.size() >= 2 && in[in.size() - 2] == '\r') in[in.size() - 2] = '\0';
    }
    return 0;
}

int service_action_item(const char* value, ServiceActionItem* item, const char** why) {
    PARAMLIST list;
    // A null value passes here with an empty list and is then refused for its missing ActionType.
    if (getGetParameter(value, &list) != 0) {
        *why = "getGetParameter  failed .";
        return -1;
    }
    const char* type = getParamVal(&list, "ActionType");
    if (!type) {
        *why = "When get ActionType, getParamVal  failed .";
        return -1;
    }
    auto t = cs::parse_int<int>(type);
    if (!t || *t < 1 || *t > 12) {
        *why = "actionType is not in correct action.";
        return -1;
    }
    // Set before the name is checked, so after a -1 the item may already carry its type.
    item->type = *t;
    struct Need {
        int type;
        const char* key;
        std::string* into;
        const char* missing;
    };
    const Need needs[] = {
        {10, "GroupName", &item->group, "When get GroupName, getParamVal  failed ."},
        {11, "ResourceName", &item->resource, "When get ResourceName, getParamVal  failed ."},
        {12, "MonName", &item->monitor, "When get MonName, getParamVal  failed ."},
    };
    // Types 1 to 9 match no row and succeed without a name.
    for (const Need& n : needs) {
        if (n.type != *t) continue;
        const char* v = getParamVal(&list, n.key);
        // An empty name is refused like a missing one: "GroupName=&ActionType=10" parses but stops
        // here.
        if (!v || !*v) {
            *why = n.missing;
            return -1;
        }
        *n.into = v;
    }
    return 0;
}
