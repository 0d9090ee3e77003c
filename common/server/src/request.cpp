// Request heads and replies: the head scanner run over peeked bytes, the in-place parser
// of the request line and header lines, path checks and file answers, HTTP dates, URL
// coding, and the reply head (appended after an in-memory body, sent first).
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "pages.h"
#include "webmc.h"

#include "cs_text.h"
namespace {

// Takes a request from raw bytes to a finished reply head. scan_head() finds where the head ends,
// vuvadi_process_headers() cuts it up in place, process_request() picks the answer through
// process_path(), and vuvadi_prepare_reply() writes the head. The steps share the request, whose
// strings mostly point into the input pool, and the connection, whose rfd is the file being sent
// or, for a POST, the entity file being written. Steps report a positive HTTP status; 0 from the
// parser means that processing may go on, and -1 that no reply can be made.
constexpr const char* kServerName = "ZurivudOviradivor";
constexpr const char* kRealm = "CLUSTER";

bool iequal(const char* a, const char* b) {
    // A missing header is null and matches nothing, so it counts as neither "Close" nor
    // "Keep-Alive".
    return a && b && strcasecmp(a, b) == 0;
}

int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A Host value is used only when it is a plain host, host:port or [IPv6]:port.
bool plain_host(const char* h) {
    // The accepted text is copied into a Location header by reply_host(), which is why characters
    // outside a host and port rule the value out.
    if (!h || !*h || std::strlen(h) > 255) return false;
    const char* p = h;
    if (*p == '[') {
        const char* close = std::strchr(p, ']');
        if (!close) return false;
        for (const char* q = p + 1; q < close; ++q)
            if (!isxdigit((unsigned char)*q) && *q != ':' && *q != '.') return false;
        // After the bracket comes the end or a colon with at least one digit: "[::1]" and
        // "[::1]:80" pass, "[::1]:" does not.
        p = close + 1;
        if (*p == '\0') return true;
        if (*p != ':') return false;
        ++p;
        if (!*p) return false;
        for (; *p; ++p)
            if (!isdigit((unsigned char)*p)) return false;
        return true;
    }
    int colons = 0;
    for (; *p; ++p) {
        if (*p == ':') {
            ++colons;
            continue;
        }
        if (colons) {
            if (!isdigit((unsigned char)*p)) return false;
        } else if (!isalnum((unsigned char)*p) && *p != '.' && *p != '-') {
            return false;
        }
    }
    // "a:80" passes; "a:80:1" has two colons and "a:" ends in one, so both are refused.
    return colons <= 1 && h[std::strlen(h) - 1] != ':';
}

// Host:port of a URL in an Origin or Referer value, or empty.
std::string url_authority(const char* v) {
    const char* s = std::strstr(v, "://");
    if (!s) return {};
    s += 3;
    size_t n = std::strcspn(s, "/?#");
    std::string a(s, n);
    if (auto at = a.rfind('@'); at != std::string::npos) a.erase(0, at + 1);
    return a;
}

// The sentence also decides about a body: null means none, and the empty string of 302 means that
// the caller builds the text itself. A status without a case gets the 500 line, while r->status
// keeps its own value.
const char* status_line_of(int status, const char** sentence) {
    static const char* const understood =
        "Your request was not understood or not allowed by this server.\n";
    static const char* const internal = "An internal server error has occurred.\n";
    switch (status) {
        case 200:
            *sentence = nullptr;
            return "200 OK";
        case 204:
            *sentence = nullptr;
            return "204 No Content";
        case 302:
            *sentence = "";
            return "302 Moved";
        case 304:
            *sentence = nullptr;
            return "304 Not Modified";
        case 400:
            *sentence = understood;
            return "400 Bad Request";
        case 401:
            *sentence = "You need proper authorization to use this resource.\n";
            return "401 Not Authorized";
        case 403:
            *sentence = "Access to this resource has been denied to you.\n";
            return "403 Forbidden";
        case 404:
            *sentence = "The resource requested could not be found on this server.\n";
            return "404 Not Found";
        case 405:
            *sentence = understood;
            return "405 Method Not Allowed";
        case 501:
            *sentence = understood;
            return "501 Not Implemented";
        case 503:
            *sentence = "The server is temporarily busy.\n";
            return "503 Service Unavailable";
        case 505:
            *sentence = understood;
            return "505 HTTP Version Not Supported";
        case 506:
            *sentence = internal;
            return "506 Passwd authorization fail because of interval server error";
        default:
            *sentence = internal;
            return "500 Internal Server Error";
    }
}

int process_fd(request* r) {
    // What is left in path_args are slashes after a file name: "/f.htm/" asks for something below
    // a file, which does not exist.
    if (r->path_args[0]) return 404;
    if (r->method == M_POST) {
        r->allowedmethods = "GET, HEAD";
        return 405;
    }
    // Set before the 304 and HEAD exits, so a HEAD reply names the length and date of the file
    // without opening it.
    r->content_length = r->finfo.st_size;
    r->last_modified = r->finfo.st_mtime;
    // r->ims is filled for GET alone and is 0 without the header. A file as old as the client's
    // copy, or older, is not sent again.
    if (r->ims && r->ims >= r->last_modified) {
        r->num_content = -1;
        return 304;
    }
    if (r->method == M_HEAD) return 200;
    // O_NONBLOCK keeps the open from waiting for a writer should the path name a FIFO.
    int fd = open(r->path_translated, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        if (e == EACCES) return 403;
        if (e == EMFILE || e == ENFILE) return 503;
        WLOG(2, "open(\"%s\") = %d", r->path_translated, fd);
        return 500;
    }
    // The connection now owns the descriptor; vuvadi_prepare_reply() closes it if the reply
    // becomes an error.
    r->cn->rfd = fd;
    return 200;
}

int get_path_info(request* r) {
    // Moves the trailing slashes into path_args: "/d/a//" becomes "/d/a" and "//". At least one
    // character stays, so "/" itself is kept. stat() then sees the bare name, and the slashes
    // decide later between a file and a directory.
    size_t len = std::strlen(r->path_translated);
    size_t keep = len;
    while (keep > 1 && r->path_translated[keep - 1] == '/') --keep;
    std::memcpy(r->path_args, r->path_translated + keep, len - keep);
    r->path_args[len - keep] = '\0';
    r->path_translated[keep] = '\0';
    if (stat(r->path_translated, &r->finfo) != 0) {
        // Logging may change errno, and process_path() chooses between 404, 403 and 500 by it.
        const int e = errno;  // the caller tells a missing file by it
        WLOG(32, "get_path_info: stat(\"%s\") = %d", r->path_translated, -1);
        errno = e;
        return -1;
    }
    // A directory gets one slash back and path_args loses one: "/d/" is first split into "/d" and
    // "/", then ends as "/d/" with nothing left over.
    if (S_ISDIR(r->finfo.st_mode) && keep + 1 < sizeof r->path_translated) {
        r->path_translated[keep] = '/';
        r->path_translated[keep + 1] = '\0';
        // The trailing slash belongs to the directory, not to extra path parts.
        if (r->path_args[0])
            std::memmove(r->path_args, r->path_args + 1, std::strlen(r->path_args));
    }
    return 0;
}

}  // namespace

// A state machine that can stop at the end of one chunk and go on with the next, given the state
// it returned. States 0 to 3 cover the request line up to the version, 4 to 7 the rest of the
// head, and 8 is its end. `used` counts the bytes that belong to the head. "GET /a" and a newline
// end in state 8 after 7 bytes, with assbackwards as it was passed in.
HeadScan scan_head(const char* data, size_t len, int state, int assbackwards) {
    HeadScan out{state, assbackwards, 0, false};
    for (size_t i = 0; i < len && out.state != 8; ++i) {
        unsigned char c = data[i];
        if (c == '\0') {
            out.nul = true;
            // The count stops in front of the NUL, and the state is the one reached before it.
            out.used = i;
            return out;
        }
        bool blank = c == ' ' || c == '\t' || c == '\r';
        int s = out.state;
        switch (s) {
            case 0:
                out.state = blank ? 1 : 0;
                break;
            case 1:
                // A newline after a single word starts over, matching vuvadi_process_headers(),
                // which skips lines without a blank.
                out.state = blank ? 1 : (c == '\n' ? 0 : 2);
                break;
            case 2:
                // A newline straight after the URL ends the whole head, since a request without a
                // version has no header lines.
                out.state = blank ? 3 : (c == '\n' ? 8 : 2);
                break;
            case 3:
                if (c == '\n')
                    out.state = 8;
                else if (!blank) {
                    out.state = 4;
                    // Something follows the URL, so the request has a version and header lines are
                    // to be expected.
                    out.assbackwards = 0;
                }
                break;
            default:
                if (c == '\n')
                    out.state = (s == 6 || s == 7) ? 8 : 6;
                else if (c == '\r')
                    out.state = (s == 6 || s == 7) ? 7 : 5;
                else
                    out.state = 4;
                break;
        }
        out.used = i + 1;
    }
    return out;
}

// Returns a pointer into the pool and ends the line there with a NUL, so the result lives as long
// as the pool's bytes. An empty line gives an empty string; null means that no newline is left,
// and start then stays where it was.
char* get_line(pool* p) {
    char* s = p->start;
    char* e = p->end;
    char* nl = nullptr;
    for (char* q = s; q < e; ++q) {
        if (*q != '\n') continue;
        // A newline followed by a blank is a folded line: it becomes a space and the search goes
        // on. The original newline is gone afterwards, so a test for folding has to run before
        // this.
        if (q + 1 < e && (q[1] == ' ' || q[1] == '\t')) {
            *q = ' ';
            continue;
        }
        nl = q;
        break;
    }
    if (!nl) {
        WLOG(32, "get line fail.");
        return nullptr;
    }
    // Tabs and carriage returns become spaces first, so the trimming below also removes the CR of
    // a CR LF ending.
    for (char* q = s; q < nl; ++q)
        if (*q == '\r' || *q == '\t') *q = ' ';
    char* cut = nl;
    while (cut > s && cut[-1] == ' ') --cut;
    *cut = '\0';
    p->start = nl + 1;
    return s;
}

int put_string(pool* p, const char* s) {
    size_t n = std::strlen(s);
    // Appends the whole string or nothing. No NUL is stored; p->end alone marks where the text
    // stops.
    if (static_cast<size_t>(p->ceiling - p->end) < n) {
        WLOG(32, "no more room to put string.");
        return -1;
    }
    std::memcpy(p->end, s, n);
    p->end += n;
    return 0;
}

// Clears the request for the next one on the connection. The members saved here survive; other
// pointers are reset, so none is left pointing into an input pool about to be reused.
void vuvadi_init_request(request* r) {
    connection* cn = r->cn;
    int processed = r->processed, root = r->root, type_flag = r->type_flag;
    struct stat finfo = r->finfo;
    *r = request{};
    r->cn = cn;
    r->processed = processed;
    r->root = root;
    r->type_flag = type_flag;
    r->finfo = finfo;
}

time_t timerfc(const char* s) {
    // Days of the year before each month; the second row is for leap years.
    static const int days[2][12] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
                                    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
    if (!s) return -1;
    const char* p = s;
    // The character that ends the weekday tells the forms apart: a comma for the two "GMT" forms,
    // a space for asctime.
    bool asctime_form = false;
    while (*p && *p != ',' && *p != ' ') ++p;
    if (!*p) return -1;
    if (*p == ' ') asctime_form = true;
    ++p;
    // The starting values lie outside the accepted ranges, so a field without digits fails the
    // check at the end.
    long day = 32, year = -1, hour = 24, minute = 60, second = 60;
    int month = -1;
    auto skip_spaces = [&] {
        while (*p == ' ') ++p;
    };
    auto number = [&](long& out) {
        long v = 0;
        int n = 0;
        // Nine digits at most keep the sum within a long, even one of 32 bits.
        while (isdigit((unsigned char)*p) && n < 9) {
            v = v * 10 + (*p++ - '0');
            ++n;
        }
        if (n) out = v;
        return n;
    };
    auto month_name = [&] {
        const char* m = p;
        int n = 0;
        while (isalpha((unsigned char)*p)) ++p, ++n;
        if (n < 3) return;
        // The first letter settles most months; A, J and M need another: "Jul" and "Jun" differ in
        // the third letter, as do "Mar" and "May".
        int a = toupper((unsigned char)m[0]), b = tolower((unsigned char)m[1]),
            c = tolower((unsigned char)m[2]);
        switch (a) {
            case 'A':
                month = b == 'p' ? 3 : 7;
                break;
            case 'D':
                month = 11;
                break;
            case 'F':
                month = 1;
                break;
            case 'J':
                month = b == 'a' ? 0 : (c == 'l' ? 6 : 5);
                break;
            case 'M':
                month = c == 'r' ? 2 : 4;
                break;
            case 'N':
                month = 10;
                break;
            case 'O':
                month = 9;
                break;
            case 'S':
                month = 8;
                break;
            default:
                break;
        }
    };
    auto sep = [&] {
        // Steps over one separator of whatever kind, but not past the end of the text.
        if (*p) ++p;
    };
    auto clock_fields = [&] {
        skip_spaces();
        number(hour);
        sep();
        number(minute);
        sep();
        number(second);
    };
    if (asctime_form) {  // "Sun Nov  6 08:49:37 1994"
        skip_spaces();
        month_name();
        skip_spaces();
        number(day);
        clock_fields();
        skip_spaces();
        number(year);
    } else {  // "Sun, 06 Nov 1994 08:49:37 GMT" or "Sunday, 06-Nov-94 08:49:37 GMT"
        skip_spaces();
        number(day);
        sep();
        month_name();
        sep();
        number(year);
        clock_fields();
    }
    // Two-digit years: 94 becomes 1994 and 37 becomes 2037; 70 is the first to count as 19xx.
    if (year >= 0 && year < 70)
        year += 2000;
    else if (year >= 70 && year <= 100)
        year += 1900;
    if (month < 0 || year < 1970 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute > 59 ||
        second > 59)
        return -1;
    // For 6 November 1994 this is 365 * 24 + 25 / 4 + 304 + 5 = 9075 days, and 08:49:37 brings the
    // result to 784111777. Testing year % 4 is enough from 1970 to 2099, as 2000 was a leap year.
    long d = 365 * (year - 1970) + (year - 1969) / 4 + days[year % 4 == 0][month] + day - 1;
    return static_cast<time_t>(86400 * d + 3600 * hour + 60 * minute + second);
}

// The text takes 29 characters and a NUL, so buf needs room for 31 bytes as passed to strftime().
// The return value is buf itself, so a second call with the same buffer overwrites the first date.
char* rfctime(time_t t, char* buf) {
    struct tm tmv;
    gmtime_r(&t, &tmv);
    strftime(buf, 31, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
    return buf;
}

// The output is never longer than the input, which is what `to` must have room for. "%00" is
// decoded like other escapes and puts a NUL in the middle; the caller finds it by comparing
// lengths.
int unescape_url(const char* from, char* to) {
    for (;;) {
        char c = *from;
        if (c == '%') {
            int h = hexval(from[1]);
            // The second digit is looked at only if the first is valid, so a "%" at the end of the
            // text does not lead past its NUL.
            int l = h < 0 ? -1 : hexval(from[2]);
            if (h < 0 || l < 0) {
                *to = '\0';
                return -1;
            }
            *to++ = static_cast<char>(h * 16 + l);
            from += 3;
            continue;
        }
        *to++ = c;
        if (!c) return 0;
        ++from;
    }
}

int escape_url(const char* from, char* to, size_t size) {
    size_t o = 0;
    for (; *from; ++from) {
        unsigned char c = *from;
        // Just these five characters are escaped. Dots and slashes stay as they are, so
        // check_path() can still see them in the result.
        bool esc = c == ' ' || c == '%' || c == '&' || c == '+' || c == '?';
        size_t need = esc ? 3 : 1;
        // ">=" leaves one byte for the NUL: with size 4 an escape of three characters still fits
        // at the start. On overflow the text so far is terminated and -1 returned.
        if (o + need >= size) {
            to[o] = '\0';
            return -1;
        }
        if (esc) {
            std::snprintf(to + o, 4, "%%%02x", c);
        } else {
            to[o] = static_cast<char>(c);
        }
        o += need;
    }
    to[o] = '\0';
    return 0;
}

// Picks the entry with the longest matching ending, so ".tar.gz" wins over ".gz" in whatever order
// they are listed. The first entry without an extension serves names that match nothing.
// content_type points into g_conf.mimes, so that list must not change while the request is in use.
int get_mime_type(request* r, const char* name) {
    const mime* best = nullptr;
    size_t best_len = 0;
    const mime* fallback = nullptr;
    size_t nlen = std::strlen(name);
    for (const mime& m : g_conf.mimes) {
        if (m.ext.empty()) {
            if (!fallback) fallback = &m;
            continue;
        }
        size_t el = m.ext.size();
        if (el > nlen || strcasecmp(name + nlen - el, m.ext.c_str()) != 0) continue;
        if (el > best_len) best = &m, best_len = el;
    }
    if (!best) best = fallback, best_len = 0;
    if (!best) return -1;
    r->content_type = best->name.c_str();
    r->class_ = best->class_;
    // Holds the length of the matched ending, 0 for the fallback. What matters to
    // vuvadi_prepare_reply() is that it is not negative, as -1 leaves out the content headers.
    r->num_content = static_cast<int>(best_len);
    return 0;
}

int check_path(char* path, size_t size) {
    if (path[0] != '/') return -1;
    if (std::strcmp(path, "/") == 0 || std::strcmp(path, "/mobile/") == 0) {
        // The sum leaves out the NUL, so ">=" refuses a result that would fill the buffer without
        // it.
        if (std::strlen(path) + g_conf.default_uri.size() >= size) return -1;
        std::strcat(path, g_conf.default_uri.c_str());
    }
    // Refuses a path part that starts with a dot, so "/../x" and "/.x" both fail, and empty parts
    // as in "//". It runs on the decoded and re-escaped path, so dots sent as "%2e" are caught
    // too.
    for (const char* p = path; *p; ++p)
        if (p[0] == '/' && (p[1] == '.' || p[1] == '/')) return -1;
    return 0;
}

std::string reply_host(const request* r) {
    if (plain_host(r->host)) return r->host;
    // The server side of the connection names us as the client reached us.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char text[INET6_ADDRSTRLEN] = {};
    if (r->cn && r->cn->fd >= 0 &&
        getsockname(r->cn->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            const char* t = change_fake_ipv4(text);
            // A different pointer means that the address was rewritten to another form, which
            // takes no brackets. A plain IPv6 address needs them to keep its colons apart from the
            // port's.
            if (t != text) return std::string(t) + ":" + std::to_string(ntohs(a->sin6_port));
            return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
        }
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
    }
    return "localhost";
}

// Compares both headers, where present, with Host, including the port and ignoring case. With
// neither header the answer is true. The Origin value "null" has no authority but is still
// compared, and so does not match a named host; other values without an authority are skipped.
bool same_site(const request* r) {
    for (const char* v : {r->origin, r->referer}) {
        if (!v) continue;
        std::string a = url_authority(v);
        if (a.empty() && std::strcmp(v, "null") != 0) continue;
        if (!r->host || strcasecmp(a.c_str(), r->host) != 0) return false;
    }
    return true;
}

int vuvadi_process_headers(request* r) {
    connection* cn = r->cn;
    pool* in = cn->input;
    // The scan used the pool before this, so reading starts again at its floor.
    in->start = in->floor;
    // A proxy in front may frame such a head otherwise than we do (folding ends a header
    // for one reader and not for another; "Host :" is a Host header for some), so that the
    // bytes it takes for one request we could take for two: each is refused, never guessed.
    const char* unframed = nullptr;
    // Has to come before the first get_line(), which turns such newlines into spaces. The finding
    // is only noted here and answered once the version is known.
    for (const char* q = in->floor; q + 1 < in->end && !unframed; ++q)
        if (q[0] == '\n' && (q[1] == ' ' || q[1] == '\t')) unframed = "a folded header line";
    char* line = nullptr;
    for (;;) {
        line = get_line(in);
        if (!line) return -1;
        while (*line == ' ') ++line;
        // A request line needs a blank between method and URL; lines without one are passed over,
        // as scan_head() did.
        if (std::strchr(line, ' ')) break;
        WLOG(32, "ignoring garbage \"%.80s\" from %s", line, cn->ip);
    }
    char* sp = std::strchr(line, ' ');
    *sp++ = '\0';
    r->method_s = line;
    while (*sp == ' ') ++sp;
    // The last space separates the version, so in "GET /a b HTTP/1.1" the URL is "/a b". Without a
    // second space the rest is the URL and r->version stays null.
    char* last = std::strrchr(sp, ' ');
    if (last) {
        r->version = last + 1;
        char* e = last;
        while (e > sp && e[-1] == ' ') --e;
        *e = '\0';
    }
    r->url = sp;
    // The query is cut off before decoding, so an escaped "%3f" remains part of the path.
    if (char* q = std::strchr(sp, '?')) {
        *q = '\0';
        r->args = q + 1;
    }
    struct Header {
        const char* name;
        char* request::*field;
        bool once;  // a second one could name another server, user or length than the first
    };
    static const Header headers[] = {
        {"User-agent", &request::user_agent, false},
        {"Referer", &request::referer, false},
        {"From", &request::from, false},
        {"Authorization", &request::authorization, true},
        {"Cookie", &request::cookie, false},
        {"Host", &request::host, true},
        {"Connection", &request::connection_hdr, false},
        {"If-modified-since", &request::ims_s, false},
        {"Content-type", &request::in_content_type, false},
        {"Content-length", &request::in_content_length, true},
        {"Origin", &request::origin, false},
        {"X-Requested-With", &request::requested_with, false},
    };
    const char* repeated = nullptr;
    // Runs until the pool has no newline left. The blank line at the end of the head comes back as
    // an empty string and is skipped for want of a colon.
    while (char* h = get_line(in)) {
        char* colon = std::strchr(h, ':');
        if (!colon) continue;
        *colon = '\0';
        if (!unframed && std::strchr(h, ' ')) unframed = "a blank in a header name";
        // Chunked or not, an entity we would not find the end of as the sender means it.
        if (!unframed && strcasecmp(h, "Transfer-Encoding") == 0) unframed = "Transfer-Encoding";
        char* v = colon + 1;
        while (*v == ' ') ++v;
        // A header without a value counts as absent, so it does not make a later one of the same
        // name a repetition.
        if (!*v) continue;
        for (const Header& hd : headers) {
            if (strcasecmp(h, hd.name) != 0) continue;
            // For names marked `once` the first repetition is noted; the later value still
            // overwrites the field, but the request is refused below.
            if (hd.once && r->*hd.field && !repeated) repeated = hd.name;
            r->*hd.field = v;
        }
    }
    if (r->host) WLOG(4, "Host: %.80s", r->host);
    if (r->user_agent) WLOG(32, "User-agent: %.128s", r->user_agent);
    if (r->referer) WLOG(32, "Referer: %.80s", r->referer);

    // Version first: the reply form (status line or bare bytes) depends on it.
    if (cn->assbackwards) {
        r->protocol_major = 0;
        r->protocol_minor = 9;
    } else {
        // Set before the checks, so that a refusal of the version goes out with an HTTP/1.0 status
        // line.
        r->protocol_major = 1;
        r->protocol_minor = 0;
        if (!r->version) {
            WLOG(2, "version == 0 !?");
            return -1;
        }
        if (std::strncmp(r->version, "HTTP/", 5) != 0) {
            WLOG(32, "unsupported version(HTTP/) \"%.32s\" from %s", r->version, cn->ip);
            return 400;
        }
        const char* v = r->version + 5;
        const char* dot = std::strchr(v, '.');
        if (!dot) {
            WLOG(32, "unsupported version(.) \"%.32s\" from %s", r->version, cn->ip);
            return 400;
        }
        int major = -1, minor = -1;
        auto m1 = std::from_chars(v, dot, major);
        auto m2 = std::from_chars(dot + 1, dot + 1 + std::strlen(dot + 1), minor);
        // Both numbers must fill their part completely: "HTTP/1.1x" gives 400, while a well-formed
        // "HTTP/2.0" passes here and gets 505 next.
        if (m1.ec != std::errc() || m1.ptr != dot || m2.ec != std::errc() || *m2.ptr) {
            WLOG(32, "unsupported version(.) \"%.32s\" from %s", r->version, cn->ip);
            return 400;
        }
        if (major != 1 || (minor != 0 && minor != 1)) {
            WLOG(32, "unsupported version \"%.32s\" from %s", r->version, cn->ip);
            return 505;
        }
        r->protocol_minor = minor;
        // The defaults differ: 1.1 keeps the connection unless told "Close", 1.0 closes it unless
        // told "Keep-Alive".
        if (minor == 1)
            cn->keepalive = !iequal(r->connection_hdr, "Close");
        else
            cn->keepalive = iequal(r->connection_hdr, "Keep-Alive");
    }
    if (repeated) {
        WLOG(2, "two %s headers from %s", repeated, cn->ip);
        return 400;
    }
    if (unframed) {
        WLOG(2, "%s from %s", unframed, cn->ip);
        return 400;
    }
    // Known before the method is: a refused method's entity must not stay in the socket.
    if (r->in_content_length) {
        long n = -1;
        const char* v = r->in_content_length;
        auto res = std::from_chars(v, v + std::strlen(v), n);
        // Trailing text, an overflow, a negative number and a length above the configured limit
        // are refused alike.
        if (res.ec != std::errc() || *res.ptr || n < 0 || n > g_conf.entity_limit) return 400;
        r->entity_length = n;
    }
    if (std::strcmp(r->method_s, "GET") == 0) {
        r->method = M_GET;
    } else if (cn->assbackwards) {
        WLOG(32, "method \"%.80s\" not implemented for old-style connections", r->method_s);
        return 501;
    } else if (std::strcmp(r->method_s, "HEAD") == 0) {
        r->method = M_HEAD;
    } else if (std::strcmp(r->method_s, "POST") == 0) {
        r->method = M_POST;
    } else {
        WLOG(32, "method \"%.80s\" not implemented", r->method_s);
        return 501;
    }
    // Checked before decoding because unescape_url() is given no size for r->path.
    if (std::strlen(r->url) > 400) {
        WLOG(2, "url too long from %s", cn->ip);
        return 400;
    }
    size_t url_len = std::strlen(r->url);
    // Each escape shortens the text by two. For "/a%00b" the length should be 6 - 2 = 4, but
    // strlen() stops at 2, which shows the decoded NUL.
    if (unescape_url(r->url, r->path) != 0 || r->path[0] != '/' ||
        std::strlen(r->path) != url_len - 2 * (std::count(r->url, r->url + url_len, '%')))
        return 400;  // a malformed escape, a relative path or a decoded NUL
    // Only a POST's entity is read; any other left in the socket would be the next request.
    if (r->method != M_POST && r->entity_length > 0) {
        WLOG(2, "an entity of %ld bytes with %s from %s", r->entity_length, r->method_s, cn->ip);
        return 400;
    }
    if (r->method == M_GET && r->ims_s) {
        time_t t = timerfc(r->ims_s);
        if (t == -1) {
            WLOG(32, "illegal date \"%.80s\" in If-Modified-Since", r->ims_s);
            return 400;
        }
        r->ims = t;
    }
    if (r->method == M_POST) {
        if (r->entity_length <= 0) {
            WLOG(1, "a POST request without any entity data is inlegal.");
            return 400;
        }
        // Only a request that will be served gets to store bytes: its rights are those
        // its reply will be given, as the head tells them.
        if (escape_url(r->path, r->newloc, sizeof r->newloc) != 0) return 400;
        // The address check is given the same root value and the same escaped path as
        // process_path() uses later.
        r->root = 1;
        if (!needs_no_address_check(r->newloc + 1) && address_check(r) != 0) return 403;
        if (!same_site(r)) return 403;
        if (int rv = entity_rights(r)) return rv;
        // Marks the input pool as past the head, with the entity to come; set for a dropped entity
        // too, which gets no file.
        in->state = 9;
        if (r->entity_dropped) return 0;
        std::string tmp = g_conf.rootdir + "tmp/";
        mkdir_path(tmp.c_str());
        // The name is built from the connection's number, so slot 7 writes "tmp/entity007".
        // O_TRUNC clears what an earlier request of the slot left there.
        std::snprintf(r->entity_path, sizeof r->entity_path, "%stmp%centity%.3d",
                      g_conf.rootdir.c_str(), '/', cn->no);
        int fd = open(r->entity_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            WLOG(1, "open(%s) failed. errno = %d", r->entity_path, errno);
            return 500;
        }
        cn->rfd = fd;
    }
    return 0;
}

int process_path(request* r) {
    connection* cn = r->cn;
    if (escape_url(r->path, r->newloc, sizeof r->newloc) != 0) return 400;
    r->root = 1;
    final_g_root = 1;
    if (!needs_no_address_check(r->newloc + 1)) {
        if (address_check(r) != 0) return 403;
    }
    // Copied after the address check has been given the request, not before.
    g_root = r->root;
    if (check_path(r->newloc, sizeof r->newloc) != 0) {
        WLOG(32, "check_path(%s) = -1", r->newloc);
        return 400;
    }
    // Sets the class that the switch below goes by, and the content type that chooses between the
    // image and page directories.
    if (get_mime_type(r, r->newloc) != 0) {
        WLOG(32, "get_mime( r, '%s')=-1", r->newloc);
        return 500;
    }
    if (r->url && std::strstr(r->url, "/mobile/")) {
        if (!g_conf.permit_mobile) {
            WLOG(2, "Config NOT user mobile , Please check the config!");
            return 403;
        }
        if (!g_lib_flag) {
            WLOG(2, "Forbidden to access for md5 lib init failed");
            return 500;
        }
        // 1 asks the client for credentials with a 401; other non-zero results are refused for
        // good with a 403.
        int rv = check_mobile_passwd(r);
        if (rv == 1) {
            WLOG(2, "User name or Password error , Please enter it again :(");
            return 401;
        }
        if (rv != 0) {
            WLOG(2, "User type error or server internal error.");
            return 403;
        }
    }
    (void)cn;
    switch (r->class_) {
        case CLASS_FILE: {
            if (std::strcmp(r->newloc + 1, "moxselv.htm") == 0) return 403;
            const std::string& dir =
                strncasecmp(r->content_type, "image/", 6) == 0 ? g_conf.imagedir : g_conf.htmldir;
            // Both end in "/": the path's own leading "/" is not doubled.
            int n = std::snprintf(r->path_translated, sizeof r->path_translated, "%s%s",
                                  dir.c_str(), r->newloc + 1);
            if (n <= 0) return 500;
            if (static_cast<size_t>(n) >= sizeof r->path_translated) return 400;
            // A configured directory that is not an absolute path is treated as the start of a
            // URL, and the client is redirected there.
            if (r->path_translated[0] != '/') {
                escape_url(r->path_translated, r->location, sizeof r->location);
                return 302;
            }
            if (get_path_info(r) != 0) {
                // A page or image that is not there (a browser's favicon.ico among them)
                // is the client's miss, not a fault of this server.
                if (errno == ENOENT || errno == ENOTDIR) return 404;
                return errno == EACCES ? 403 : 500;
            }
            if (S_ISDIR(r->finfo.st_mode)) {
                size_t ul = std::strlen(r->url);
                // The redirect adds the slash so that relative links in the page resolve below the
                // directory. With the slash already there the answer is 403, as directories are
                // not listed.
                if (ul == 0 || r->url[ul - 1] != '/') {
                    std::snprintf(r->location, sizeof r->location, "%.1000s/", r->url);
                    return 302;
                }
                return 403;
            }
            if (S_ISREG(r->finfo.st_mode)) return process_fd(r);
            return 403;
        }
        case CLASS_COMMAND:
            process_command(r);
            return r->status;
        case CLASS_SPECIAL:
            return process_fd(r);
        default:
            return 500;
    }
}

int process_request(request* r) {
    // Tested before the status, so such a path gets 404 even if the parser chose another code. A
    // status already set skips process_path() and goes straight to the reply.
    if (strncasecmp(r->path, "/META-INF/", 10) == 0)
        r->status = 404;
    else if (r->status == 0)
        r->status = process_path(r);
    if (r->status > 0) {
        if (vuvadi_prepare_reply(r) != 0) {
            WLOG(32, "prepare_reply(r) == -1");
            return -1;
        }
        r->processed = 1;
        return 0;
    }
    // Reached when the status is still 0 or negative, which leaves nothing to answer with.
    return -1;
}

int vuvadi_prepare_reply(request* r) {
    connection* cn = r->cn;
    pool* out = cn->output;
    // Error pages carry no file date, which also leaves out the Expires line below.
    if (r->status >= 400) r->last_modified = 0;
    const char* sentence = nullptr;
    r->status_line = status_line_of(r->status, &sentence);
    if (r->status == 405) r->allowedmethods = "GET, HEAD";
    char body[1400];
    body[0] = '\0';
    bool has_body = sentence && r->method != M_HEAD;
    if (has_body) {
        char text[1200];
        if (r->status == 302)
            std::snprintf(text, sizeof text,
                          "This document has moved to URL <a href=\"%.512s\">%.512s</a>.\n",
                          r->location, r->location);
        else
            cs::copy_field(text, r->status == 403 && r->refusal ? r->refusal : sentence);
        std::snprintf(body, sizeof body, "<title>%s</title>\n<h1>%s</h1>\n%s%s", r->status_line,
                      r->status_line, text, "<p>Please contact the site administrator.\n");
        // Measured on the finished text, so the announced length is right even if snprintf() had
        // to cut it.
        r->content_length = static_cast<long>(std::strlen(body));
        r->num_content = 0;
        r->content_type = "text/html";
        // The generated page replaces the file that was to be sent. A POST's descriptor is the
        // entity file and is left for the error case below.
        if (cn->rfd >= 0 && r->method != M_POST) {
            close(cn->rfd);
            cn->rfd = -1;
        }
    } else if (sentence && r->method == M_HEAD && r->status >= 300) {
        r->num_content = 0;
        r->content_type = "text/html";
        // -1 leaves out Content-length, since the page a GET would get has not been built here.
        r->content_length = -1;
    }
    if (r->status >= 400 && r->method == M_POST) cn->keepalive = 0;
    // After a refused head, or with an entity still unread, what follows on the connection
    // cannot be told from a request: nothing more is read from it.
    if (r->status == 400 || r->entity_nread < r->entity_length) cn->keepalive = 0;
    if (r->status >= 400 && cn->rfd >= 0) {
        close(cn->rfd);
        cn->rfd = -1;
    }
    if (r->status == 200 && r->type_flag)
        adjust_client_timeout(mox_times() - cn->start_clock_ticks);
    if (r->status == 304) r->num_content = -1;

    // In-memory answers keep their body before the head; others start at the pool's floor.
    bool in_memory = out->state == 2;
    // Empties the pool for a fresh head. An in-memory answer must skip this, as its body is
    // already in there.
    if (!in_memory) init_pool(out);
    if (r->protocol_major == 0) {  // a simple request gets bare bytes
        if (has_body && put_string(out, body) != 0) return -1;
        return 0;
    }
    std::string head;
    head.reserve(512);
    char date[32];
    char line[1200];
    std::snprintf(line, sizeof line, "HTTP/%d.%d %s\r\nServer: %s\r\nDate: %s\r\n",
                  r->protocol_major, r->protocol_minor, r->status_line, kServerName,
                  rfctime(cur_time, date));
    head += line;
    if (r->allowedmethods) head += std::string("Allow: ") + r->allowedmethods + "\r\n";
    if (r->status == 401) {
        // Each 401 offers a new nonce. "stale=true" tells a Digest client to repeat its answer
        // with that nonce instead of asking the user again.
        std::string nonce = digest_new_nonce();
        head += std::string("WWW-Authenticate: Digest realm=\"") + kRealm + "\",nonce=\"" + nonce +
                "\"" + (r->digest_stale ? ",stale=true" : "") + "\r\n";
    }
    if (r->num_content >= 0 && r->content_type) {
        head += std::string("Content-type: ") + r->content_type + "\r\n";
        if (r->content_length >= 0)
            head += "Content-length: " + std::to_string(r->content_length) + "\r\n";
        if (r->last_modified) {
            head += std::string("Last-Modified: ") + rfctime(r->last_modified, date) + "\r\n";
            // Expires is the present moment, so a cache has to ask again before it reuses the
            // page.
            head += std::string("Expires: ") + rfctime(cur_time, date) + "\r\n";
        }
    }
    if (r->location[0]) {
        // A path on this server becomes an absolute URL with reply_host(); a location that does
        // not start with "/" goes out as it is.
        if (r->location[0] == '/')
            std::snprintf(line, sizeof line, "Location: http://%s%.512s\r\n", reply_host(r).c_str(),
                          r->location);
        else
            std::snprintf(line, sizeof line, "Location: %.512s\r\n", r->location);
        head += line;
    }
    // Only the choice that differs from the version's default is spelled out.
    if (cn->keepalive && r->protocol_minor == 0) head += "Connection: Keep-Alive\r\n";
    if (!cn->keepalive && r->protocol_minor == 1) head += "Connection: Close\r\n";
    head += "\r\n";
    if (head.size() > 2048) return -1;
    // Done before the head is appended: start then points behind the body at the head, which is
    // how the head gets sent first.
    if (in_memory) out->start = out->end;
    if (put_string(out, head.c_str()) != 0) return -1;
    if (has_body && put_string(out, body) != 0) return -1;
    return 0;
}
