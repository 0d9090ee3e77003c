// The service file: blocks of INIT, EXEC, ACTION and QUIT lines, each of eight fields
// separated by unescaped colons, read into the service list of the control record; then
// the entry point of every library event is bound by its symbol name.
#include <dlfcn.h>
#include <regex.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sra_event_ids.h"
#include "srad.h"

namespace {

// The patterns with their ":" turned into the separator before compiling.
class Pattern {
  public:
    explicit Pattern(std::string text) {
        for (char& c : text) {
            if (c == ':') c = SRAD_SEP;
        }
        ok_ = ::regcomp(&re_, text.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
    }
    ~Pattern() {
        if (ok_) ::regfree(&re_);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    bool match(const std::string& line) const {
        return ok_ && ::regexec(&re_, line.c_str(), 0, nullptr, 0) == 0;
    }

  private:
    regex_t re_{};
    bool ok_ = false;
};

struct Patterns {
    Pattern blank{"^[\t ]*$"};
    Pattern comment{"^#"};
    Pattern open{"^[\t ]*[A-z0-9_]*[\t ]*\\{[\t ]*"};
    Pattern close{"^[\t ]*\\}[\t ]*$"};
    Pattern init{"^[\t ]*SERVICE_INIT[\t ]+.*"};
    Pattern exec{"^[\t ]*SERVICE_EXEC[\t ]+.*"};
    Pattern action{"^[\t ]*SERVICE_ACTION[\t ]+.*"};
    Pattern quit{"^[\t ]*SERVICE_QUIT[\t ]+.*"};
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// The splitter: the text up to the next separator, the rest kept; asked without a
// separator it returns the whole rest. Nothing once the line has ended.
class Splitter {
  public:
    explicit Splitter(std::string_view text) : rest_(text) {}
    std::optional<std::string_view> next(bool whole_rest = false) {
        if (done_) return std::nullopt;
        const std::string_view r = rest_;
        const size_t at = whole_rest ? std::string_view::npos : r.find(SRAD_SEP);
        if (at == std::string_view::npos) {
            done_ = true;
            return r;
        }
        rest_ = r.substr(at + 1);
        return r.substr(0, at);
    }

  private:
    std::string_view rest_;
    bool done_ = false;
};

void field_error(const char* why) {
    com_putlog(4, "A plugin event configuration file error occurred due to %s", why);
    srad_event(sra_ev::service_bad_field.id, why);
}

void free_events(event_control* ev) {
    while (ev) {
        event_control* next = ev->next;
        std::free(ev->arg);
        std::free(ev);
        ev = next;
    }
}

void append(event_control*& top, event_control* ev) {
    event_control** at = &top;
    while (*at) at = &(*at)->next;
    *at = ev;
}

bool is_empty_or_dash(std::string_view v) {
    return v.empty() || v == "-";
}

// Fields 1 to 8 of one event line; false on an error (already traced and raised).
bool parse_event(event_control* ev, std::string_view text, bool is_exec) {
    Splitter split(text);
    auto kind = split.next();
    if (!kind || (*kind != "DLL" && *kind != "AP")) {
        field_error("an invalid plugin type.");
        return false;
    }
    ev->type = *kind == "DLL" ? SRAD_TYPE_DLL : SRAD_TYPE_AP;
    auto file = split.next();
    if (!file) {
        field_error("an invalid file name.");
        return false;
    }
    if (file->size() >= sizeof ev->filename) {
        field_error("the file name being too long.");
        return false;
    }
    std::memcpy(ev->filename, file->data(), file->size());
    auto entry = split.next();
    if (!entry || entry->size() >= sizeof ev->entry_name) {
        field_error("an invalid entry name.");
        return false;
    }
    std::memcpy(ev->entry_name, entry->data(), entry->size());
    auto mode = split.next();
    if (!mode) {
        field_error("an invalid execution mode. (1)");
        return false;
    }
    if (*mode != "DIRECT" && *mode != "FORK") {
        field_error("an invalid execution mode. (2)");
        return false;
    }
    ev->call = *mode == "DIRECT" ? SRAD_CALL_DIRECT : SRAD_CALL_FORK;
    auto timeout = split.next();
    if (!timeout) {
        field_error("an invalid timeout. (1)");
        return false;
    }
    if (is_empty_or_dash(*timeout)) {
        ev->timeout = 600;
        if (ev->call == SRAD_CALL_FORK) {
            com_putlog(4,
                       "plugin event configuration file error. timeout value is not found. "
                       "use default value.");
            srad_event(sra_ev::timeout_missing.id);
        }
    } else {
        ev->timeout = std::atoi(std::string(*timeout).c_str());
        if (ev->timeout < 60) {
            com_putlog(4,
                       "A plugin event configuration file error occurred due to the timeout "
                       "value being too short. Use the default value.");
            srad_event(sra_ev::service_bad_field.id,
                       "the timeout value being too short. Use the default value.");
            ev->timeout = 60;
        }
    }
    auto interval = split.next();
    if (!interval) return false;
    ev->interval = is_empty_or_dash(*interval) ? 60 : std::atoi(std::string(*interval).c_str());
    if (ev->interval < 1) ev->interval = 60;
    auto flag = split.next();
    if (!flag) return false;
    if (is_empty_or_dash(*flag) || *flag == "0") {
        ev->error = 0;
    } else if (*flag == "1") {
        ev->error = 1;
    } else {
        field_error("an invalid action error flag.");
        return false;
    }
    auto args = split.next(true);
    if (!args) return false;
    std::string arg(*args);
    while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t')) arg.pop_back();
    Splitter sub(arg);
    auto count = sub.next();
    const int want = count ? std::atoi(std::string(*count).c_str()) : 0;
    int have = 0;
    while (sub.next()) ++have;
    if (have != want) {
        field_error("argc not matching argv.");
        return false;
    }
    for (char& c : arg) {
        if (c == SRAD_SEP) c = ':';
    }
    ev->arg = static_cast<char*>(std::calloc(arg.size() + 1, 1));
    if (ev->arg == nullptr) return false;
    std::memcpy(ev->arg, arg.data(), arg.size());
    if (is_exec) ev->exectime = static_cast<int32_t>(std::time(nullptr) + ev->interval);
    return true;
}

// The symbol of a library event: the base name after its first "lib" (or whole), cut
// at its first ".", then "_" and the entry name.
std::string symbol_name(const event_control* ev) {
    std::string_view base(ev->filename);
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos)
        base = base.substr(slash + 1);
    if (size_t lib = base.find("lib"); lib != std::string_view::npos) base = base.substr(lib + 3);
    if (base.size() > 1023) base = base.substr(0, 1023);
    if (size_t dot = base.find('.'); dot != std::string_view::npos) base = base.substr(0, dot);
    return std::string(base) + "_" + ev->entry_name;
}

bool dll_find_addr(event_control* ev) {
    void* lib = ::dlopen(ev->filename, RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) {
        com_putlog(4, "dlopen(3) failed. [DLL file=%s]", ev->filename);
        ev->type = SRAD_TYPE_NONE;
        return false;
    }
    void* entry = ::dlsym(lib, symbol_name(ev).c_str());
    if (entry == nullptr) return false;
    ev->entry = entry;
    return true;
}

event_control* dll_find_entry() {
    for (service_control* s = daemon_ctrl_p->service_control_top; s; s = s->next) {
        for (event_control* top : {s->init_top, s->exec_top, s->action_top, s->quit_top}) {
            for (event_control* ev = top; ev; ev = ev->next) {
                if (ev->type == SRAD_TYPE_DLL && !dll_find_addr(ev)) return ev;
            }
        }
    }
    return nullptr;
}

}  // namespace

void service_free_all() {
    service_control* s = daemon_ctrl_p->service_control_top;
    while (s) {
        service_control* next = s->next;
        for (event_control* top : {s->init_top, s->exec_top, s->action_top, s->quit_top})
            free_events(top);
        std::free(s);
        s = next;
    }
    daemon_ctrl_p->service_control_top = nullptr;
}

int service_configfile_read_text(const std::string& text, bool bind) {
    const Patterns& p = patterns();
    service_control* current = nullptr;
    bool in_block = false;
    int lines = 0;
    std::string last;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string raw = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (raw.size() > 4095) raw.resize(4095);
        ++lines;
        last = raw;
        const std::string line = srad_unescape(raw);
        if (p.blank.match(line) || p.comment.match(line)) continue;
        if (!in_block) {
            if (!p.open.match(line)) continue;
            std::string_view name(line);
            name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
            for (char stop : {' ', '\t', '{'}) name = name.substr(0, name.find(stop));
            if (name.empty()) return -3;
            if (name.size() >= sizeof current->servicename) {
                com_putlog(4,
                           "A service configuration file error occurred due to an invalid event. "
                           "[%s]",
                           line.c_str());
                srad_event(sra_ev::service_bad_event.id, line.c_str());
                return -3;
            }
            auto* s = static_cast<service_control*>(std::calloc(1, sizeof(service_control)));
            if (s == nullptr) return -3;
            s->actf = 1;
            std::memcpy(s->servicename, name.data(), name.size());
            service_control** tail = &daemon_ctrl_p->service_control_top;
            while (*tail) tail = &(*tail)->next;
            *tail = s;
            current = s;
            in_block = true;
            continue;
        }
        if (p.close.match(line)) {
            in_block = false;
            continue;
        }
        event_control** list = nullptr;
        const char* keyword = nullptr;
        if (p.init.match(line)) {
            list = &current->init_top, keyword = "SERVICE_INIT";
        } else if (p.exec.match(line)) {
            list = &current->exec_top, keyword = "SERVICE_EXEC";
        } else if (p.action.match(line)) {
            list = &current->action_top, keyword = "SERVICE_ACTION";
        } else if (p.quit.match(line)) {
            list = &current->quit_top, keyword = "SERVICE_QUIT";
        } else {
            com_putlog(4,
                       "A service configuration file error occurred due to an invalid event. [%s]",
                       line.c_str());
            srad_event(sra_ev::service_bad_event.id, line.c_str());
            return -3;
        }
        auto* ev = static_cast<event_control*>(std::calloc(1, sizeof(event_control)));
        if (ev == nullptr) {
            com_putlog(4, "malloc failed. [event structure]");
            srad_event(sra_ev::event_alloc_failed.id);
            return -3;
        }
        append(*list, ev);
        std::string_view fields(line);
        fields.remove_prefix(fields.find(keyword) + std::strlen(keyword) + 1);
        fields.remove_prefix(std::min(fields.find_first_not_of(" \t"), fields.size()));
        if (!parse_event(ev, fields, list == &current->exec_top)) return -3;
    }
    if (event_control* bad = bind ? dll_find_entry() : nullptr) {
        com_putlog(4, "DLL address not found. [entry=%s]", bad->entry_name);
        com_putlog(4,
                   "A plugin event configuration file error occurred. The DLL pointer was not "
                   "found.[line = %d, %s]",
                   lines, last.c_str());
        const std::string count = std::to_string(lines);
        srad_event(sra_ev::entry_not_found.id, count.c_str(), last.c_str());
        return -3;
    }
    return 0;
}

int service_configfile_init(const char* path) {
    std::ifstream in(path);
    if (!in) return -1;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return service_configfile_read_text(text);
}

service_control* get_service(const event_control* target) {
    for (service_control* s = daemon_ctrl_p->service_control_top; s; s = s->next) {
        for (event_control* top : {s->init_top, s->exec_top, s->action_top, s->quit_top}) {
            for (event_control* ev = top; ev; ev = ev->next) {
                if (ev == target) return s;
            }
        }
    }
    return nullptr;
}

const char* plugin_getentry(const event_control* target) {
    service_control* s = get_service(target);
    if (s == nullptr) return "Unknown";
    const char* names[] = {"SERVICE_INIT", "SERVICE_EXEC", "SERVICE_ACTION", "SERVICE_QUIT"};
    event_control* tops[] = {s->init_top, s->exec_top, s->action_top, s->quit_top};
    for (int i = 0; i < 4; ++i) {
        for (event_control* ev = tops[i]; ev; ev = ev->next) {
            if (ev == target) return names[i];
        }
    }
    return "Unknown";
}
