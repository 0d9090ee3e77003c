// Events: the message catalogue "<install path>/messages/<type>.msg.<locale>" gives an
// event id its text, level and destinations; the configuration may override the
// destinations ("/root/messages/<type>@<id>/..."). The catalogue is read anew for every
// event, so an edited file takes effect at once.
//
//   ; comment                     # comment
//   ID = 12
//   SEND = syslog, alert          (at most eight names)
//   LVL = ERR                     (letter E; priority "/root/event/syslog/err")
//   MSG = group %s failed (%d)
//   ALTEXEC = logger %%MSG%%      (the event text goes in as one shell-quoted word)
#include <fcntl.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cs_enum.h"
#include "cs_text.h"
#include "log_internal.h"
#include "moxxml.h"
#include "moxxml_read.h"

namespace {

constexpr size_t kLineMax = 543;
constexpr char kPlaceholder[] = "%%MSG%%";

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File open_catalogue(const LOGLIB_OBJ* h) {
    char path[2200];
    std::snprintf(path, sizeof path, "%s%s/%s.%s.%s", h->inspath, "/messages", h->modtype, "msg",
                  h->loginfo.msgloc);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "r");
    if (!f) close(fd);
    return File(f);
}

// One catalogue line, without its leading white space; false at the end of the file.
bool next_line(FILE* f, std::string& line) {
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, f);
    if (n < 0) {
        std::free(buf);
        return false;
    }
    std::string_view v(buf, size_t(n));
    if (v.size() > kLineMax) v = v.substr(0, kLineMax);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    line.assign(v);
    std::free(buf);
    return true;
}

bool is_comment(const std::string& line) {
    return line.empty() || line[0] == ';' || line[0] == '#';
}

// An "ID" line and its number; false for any other line (or an "ID" without "=").
bool id_line(const std::string& line, long& id) {
    if (line.compare(0, 2, "ID") != 0) return false;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    id = std::strtol(line.c_str() + eq + 1, nullptr, 10);
    return true;
}

// Splits "KEY = value"; false when there is no "=" or the trimmed value is empty.
bool key_value(const std::string& line, std::string& key, std::string& value) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    key = line.substr(0, eq);
    char buf[1024];
    cs::copy_field(buf, line.c_str() + eq + 1);
    log_cut_space(buf);
    value = buf;
    return !value.empty();
}

bool key_is(const std::string& key, const char* name) {
    return strncasecmp(key.c_str(), name, std::strlen(name)) == 0;
}

// Positions the file after the "ID" line of eventid; false when it is not there.
bool find_entry(FILE* f, int eventid) {
    std::string line;
    long id;
    while (next_line(f, line))
        if (!is_comment(line) && id_line(line, id) && id == eventid) return true;
    return false;
}

void add_dest(EventInfo& ev, std::string_view name) {
    for (auto& slot : ev.sendto) {
        if (slot[0]) continue;
        std::snprintf(slot, MOXLOG_SENDTO_LEN, "%.*s", int(name.size()), name.data());
        return;
    }
}

void parse_send(EventInfo& ev, const std::string& value) {
    size_t start = 0;
    while (true) {
        size_t comma = value.find(',', start);
        char piece[1024];
        cs::copy_field(piece, value.substr(start, comma == std::string::npos ? std::string::npos
                                                                             : comma - start));
        log_cut_space(piece);
        if (piece[0]) add_dest(ev, piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

int apply_level(EventInfo& ev, EVENTC_LOG_INFO* rec, const std::string& value) {
    int priority = 6;
    if (int rc = log_syslog_priority(value.c_str(), priority); rc != 0) return rc;
    ev.level[0] = char(std::toupper(static_cast<unsigned char>(value[0])));
    ev.level[1] = '\0';
    rec->destinfo.alert.loglevel = priority;
    return 0;
}

bool entry_line(FILE* f, std::string& line) {
    long id;
    return next_line(f, line) && !id_line(line, id);
}

int read_int(const char* path, bool& present) {
    int v = 0;
    present = moxxml::read_int(path, v).ok();
    return v;
}

}  // namespace

int log_cut_space(char* text) {
    size_t len = strnlen(text, 1023);
    text[len] = '\0';
    size_t start = 0;
    while (start < len && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    while (len > start && std::isspace(static_cast<unsigned char>(text[len - 1]))) --len;
    std::memmove(text, text + start, len - start);
    text[len - start] = '\0';
    return 0;
}

int log_syslog_priority(const char* levelword, int& priority) {
    priority = 6;
    if (xmllib_init("log") != 0) return MOXLOG_ERR_XMLINIT;
    if (xmllib_load_policy("event") != 0) {
        xmllib_term();
        return MOXLOG_ERR_POLICY;
    }
    char lvl[4] = {};
    for (int i = 0; i < 3 && levelword[i]; ++i)
        lvl[i] = char(std::tolower(static_cast<unsigned char>(levelword[i])));
    char path[64];
    std::snprintf(path, sizeof path, "/root/event/syslog/%s", lvl);
    int32_t v = 0;
    int size = sizeof v;
    if (xmllib_get_value(path, MOXXML_VALUE_INT, &v, &size) == 0) priority = v;
    xmllib_unload_policy("event");
    xmllib_term();
    return 0;
}

bool log_build_altexec(const char* value, const char* text, char* out) {
    char trimmed[1024];
    cs::copy_field(trimmed, value);
    log_cut_space(trimmed);
    std::string_view v(trimmed);
    // A command cut short can be another command: a value longer than a line is refused.
    if (v.size() > 511) return false;
    size_t at = v.find(kPlaceholder);
    if (at == std::string_view::npos) {
        std::memcpy(out, v.data(), v.size() + 1);
        return true;
    }
    if (v.find(kPlaceholder, at + 1) != std::string_view::npos) return false;
    if (std::strlen(text) >= 510) return false;
    // Event texts carry names and messages from outside: one quoted word, never syntax.
    std::string line(v.substr(0, at));
    line += cs::shell_word(text);
    line += v.substr(at + std::strlen(kPlaceholder));
    if (line.size() > 511) return false;
    std::memcpy(out, line.c_str(), line.size() + 1);
    return true;
}

namespace {

// Reads the event's catalogue entry into rec and ev. With sends_from_settings the destinations
// were taken from the settings already: of the entry's SEND lines only "uptime" counts, and its
// ALTEXEC lines are not counted.
int read_entry(LOGLIB_OBJ* h, EVENTC_LOG_INFO* rec, int eventid, EventInfo& ev,
               bool sends_from_settings) {
    File f = open_catalogue(h);
    if (!f) return MOXLOG_ERR_MSGFILE;
    if (!find_entry(f.get(), eventid)) return MOXLOG_ERR_MSGID;
    rec->destinfo.alert.eventid = eventid;
    std::string line, key, value;
    while (entry_line(f.get(), line)) {
        if (is_comment(line) || !key_value(line, key, value)) continue;
        if (key_is(key, "SEND")) {
            if (sends_from_settings) {
                EventInfo probe{};
                parse_send(probe, value);
                for (const auto& name : probe.sendto)
                    if (strcasecmp(name, "uptime") == 0) add_dest(ev, "uptime");
            } else {
                parse_send(ev, value);
            }
        } else if (key_is(key, "MSG")) {
            cs::copy_field(ev.text, 513, value);
        } else if (key_is(key, "LVL")) {
            if (int rc = apply_level(ev, rec, value); rc != 0) return rc;
        } else if (key_is(key, "ALTEXEC") && !sends_from_settings) {
            ++ev.altexec_count;
        }
    }
    return 0;
}

}  // namespace

int log_get_eventfile(LOGLIB_OBJ* h, EVENTC_LOG_INFO* rec, int eventid, EventInfo& ev) {
    return read_entry(h, rec, eventid, ev, false);
}

int log_get_sendinfo(LOGLIB_OBJ* h, EVENTC_LOG_INFO* rec, int eventid, EventInfo& ev) {
    if (xmllib_init("log") != 0) return MOXLOG_ERR_XMLINIT;
    bool config = xmllib_load_config() == 0;
    if (config) xmllib_reload_config();
    auto release = [&](bool policy) {
        if (policy) xmllib_unload_policy("event");
        if (config) xmllib_unload_config();
        xmllib_term();
    };
    if (xmllib_load_policy("event") != 0) {
        release(false);
        return MOXLOG_ERR_POLICY;
    }
    static const char* const kDests[] = {"syslog", "alert", "mail", "trap", "altexec"};
    int present_count = 0;
    int altexec_value = 0;
    for (const char* d : kDests) {
        char path[512];
        std::snprintf(path, sizeof path, "/root/messages/%s@%d/%s", h->modtype, eventid, d);
        bool present;
        int v = read_int(path, present);
        if (!present) continue;
        ++present_count;
        if (v) add_dest(ev, d);
        if (std::strcmp(d, "altexec") == 0) altexec_value = v;
    }
    if (present_count == 0) {
        release(true);
        return MOXLOG_ERR_NOSENDCONF;
    }
    ev.altexec_count = 0;
    if (altexec_value) {
        char path[512];
        std::snprintf(path, sizeof path, "/root/messages/%s@%d/cmd", h->modtype, eventid);
        int size = 0;
        if (xmllib_enum_value(path, nullptr, &size) == MOX_XMLERR_NOTENOUGH_SIZE)
            ev.altexec_count = size / MOXXML_ENUM_ENTRY_LEN;
    }
    release(true);

    return read_entry(h, rec, eventid, ev, true);
}

int log_get_altexecmsg(LOGLIB_OBJ* h, const char* text, char (*lines)[512], int eventid,
                       int count) {
    File f = open_catalogue(h);
    if (!f) return MOXLOG_ERR_MSGFILE;
    if (!find_entry(f.get(), eventid)) return MOXLOG_ERR_MSGID;
    std::string line, key, value;
    int built = 0;
    while (built < count && entry_line(f.get(), line)) {
        if (is_comment(line) || !key_value(line, key, value) || !key_is(key, "ALTEXEC")) continue;
        if (!log_build_altexec(value.c_str(), text, lines[built])) return MOXLOG_ERR_MSGID;
        ++built;
    }
    return 0;
}

int log_get_altexecmsg_conf(LOGLIB_OBJ* h, const char* text,
                            std::vector<std::array<char, 512>>& lines, int eventid, int count) {
    if (xmllib_init("log") != 0) return MOXLOG_ERR_XMLINIT;
    bool config = xmllib_load_config() == 0;
    if (config) xmllib_reload_config();
    auto release = [&] {
        if (config) xmllib_unload_config();
        xmllib_term();
    };
    char path[1024];
    std::snprintf(path, sizeof path, "/root/messages/%s@%d/cmd", h->modtype, eventid);
    // The count was read before this reload (and another thread may reload meanwhile): the
    // commands are those the list holds now.
    std::vector<char> names;
    int size = count * MOXXML_ENUM_ENTRY_LEN;
    int rc;
    try {
        rc = cs::read_enumeration(path, &names, &size);
    } catch (const std::bad_alloc&) {
        release();
        return MOXLOG_ERR_NOMEM;
    }
    if (rc != 0) {
        release();
        return 9;
    }
    std::vector<std::string> cmdlines;
    for (int at = 0; at + MOXXML_ENUM_ENTRY_LEN <= size; at += MOXXML_ENUM_ENTRY_LEN) {
        std::snprintf(path, sizeof path, "/root/messages/%s@%d/cmd@%.*s/cmdline", h->modtype,
                      eventid, MOXXML_ENUM_ENTRY_LEN, &names[size_t(at)]);
        char cmdline[512];
        int got = sizeof cmdline;
        if (xmllib_get_value(path, MOXXML_VALUE_STRING, cmdline, &got) != 0) {
            release();
            return 9;
        }
        cmdlines.emplace_back(cmdline);
    }
    release();
    try {
        lines.assign(cmdlines.size(), {});
    } catch (const std::bad_alloc&) {
        return MOXLOG_ERR_NOMEM;
    }
    for (size_t i = 0; i < cmdlines.size(); ++i)
        if (!log_build_altexec(cmdlines[i].c_str(), text, lines[i].data())) return MOXLOG_ERR_PARAM;
    return 0;
}
