// The document table: loading, sharing, reloading and freeing the parsed configuration
// and policy documents. Policies are shared by name; each configuration loaded by path
// takes a slot of its own; the default configuration is shared. A new document takes the
// lowest free slot, so the policy search order follows the history of loads. The default
// configuration is current for the whole process; a file loaded by path or selected is
// current for the thread that did so.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "cs_text.h"
#include "moxtrace.h"
#include "xml_doc_cache.h"
#include "xml_parse.h"
#include "xml_store.h"
#include "xml_tree_file.h"

// Defined where a program compiles the parser in; else the plug-in is loaded.
#pragma weak moxxml_parse_tree
// Defined in a statically linked program, which runs the parser as a program of its own.
#pragma weak moxxml_parse_child

namespace xmlstore {
namespace {

MOXXML_XMLDOC g_slots[kMaxDocs];
// Every slot from here on is zero: no document took it since the table was last cleared.
// The table's walks stop here, so a process that loads a dozen documents touches the pages
// of a dozen slots, not all of the table's 130 KB (a read of an untouched page faults too).
size_t g_slots_used = 0;

std::span<MOXXML_XMLDOC> used_slots() {
    return {g_slots, g_slots_used};
}

std::string g_config_path;
std::string g_policy_dirs[5];

// The parser's first message about the last document it refused, for a program that tells
// its user where the mistake is (file and line).
std::mutex g_parse_error_mutex;
std::string g_parse_error;
bool g_parse_error_open = false;

void err_handler(const char* line) {
    trace4(1, __FILE__, __LINE__, __func__, "xmlerr=\"%s\".", line);
    // The parser writes one message in pieces ("FILE:LINE: ", "parser error : ", ...):
    // they are joined up to the end of its first line.
    std::lock_guard lock(g_parse_error_mutex);
    if (!g_parse_error_open) return;
    g_parse_error += line;
    if (const size_t end = g_parse_error.find('\n'); end != std::string::npos) {
        g_parse_error.resize(end);
        g_parse_error_open = false;
    }
}

void open_parse_error() {
    std::lock_guard lock(g_parse_error_mutex);
    g_parse_error.clear();
    g_parse_error_open = true;
}

// The first directory of the program's library search path (its run path with $ORIGIN
// expanded, as dlopen would search it) that holds `name`; `name` itself when none does.
// The path is searched here because a sanitizer's dlopen searches its own run path.
std::string in_search_path(const char* name) {
    void* self = dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size{};
    if (self == nullptr || dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size == 0)
        return name;
    std::vector<char> buf(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(buf.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, info) != 0 || dlinfo(self, RTLD_DI_SERINFO, info) != 0)
        return name;
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const std::string path = std::string(info->dls_serpath[i].dls_name) + "/" + name;
        if (access(path.c_str(), F_OK) == 0) return path;
    }
    return name;
}

// The parser: compiled into this program, run as the helper program by a statically linked
// one, or the plug-in beside this library, loaded on the first parse and kept. Null when
// none can be had.
MoxxmlParseFn parser() {
    static const MoxxmlParseFn fn = []() -> MoxxmlParseFn {
        if (&moxxml_parse_tree != nullptr) return moxxml_parse_tree;
        if (&moxxml_parse_child != nullptr) return moxxml_parse_child;
        Dl_info self{};
        link_map* map = nullptr;
        if (dladdr1(reinterpret_cast<void*>(&err_handler), &self, reinterpret_cast<void**>(&map),
                    RTLD_DL_LINKMAP) == 0 ||
            !map) {
            trace4(1, __FILE__, __LINE__, __func__, "dladdr failed.");
            return nullptr;
        }
        // Beside the library; for a program with the library linked in (its map has no
        // name), where the program's own search path finds it.
        std::string plugin;
        if (map->l_name && map->l_name[0] != '\0') {
            plugin = map->l_name;
            plugin.erase(plugin.find_last_of('/') + 1);
            plugin += "moxxmlparse.so";
        } else {
            plugin = in_search_path("moxxmlparse.so");
        }
        void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            trace4(1, __FILE__, __LINE__, __func__, "dlopen(%s) failed(%s).", plugin.c_str(),
                   dlerror());
            return nullptr;
        }
        auto found = reinterpret_cast<MoxxmlParseFn>(dlsym(handle, "moxxml_parse_tree"));
        if (!found) trace4(1, __FILE__, __LINE__, __func__, "%s has no parser.", plugin.c_str());
        return found;
    }();
    return fn;
}

// The whole file, read once for both the blank check and the parse; false when it cannot
// be opened. A read error ends the text where it happened (a directory reads as nothing).
bool read_file(const char* path, std::string& text) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n > 0)
            text.append(buf, size_t(n));
        else if (errno != EINTR)
            break;
    }
    close(fd);
    return true;
}

// A file holding nothing but white space is an empty document, whatever the parser says.
bool blank_text(const std::string& text) {
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

enum class Parsed { kTree, kEmpty, kFailed };

}  // namespace

unsigned (*parse_retry_wait)(unsigned seconds) = sleep;

namespace {

// Three attempts one second apart, for a file being rewritten in place. A file that does
// not exist fails at once: waiting cannot make it appear (replacements are renames); so
// does one refused before and unchanged since, unless the load is `fresh`.
// An unchanged file's tree comes from the process's cache, else for the install's own
// documents (`shared`) from the pack the last parse left; `fresh` reads the file in
// any case, and parses it unless its text is the one the cached tree came from.
// `looked`, when given, is the caller's own look at the file a moment ago.
Parsed parse_file(const char* path, const Tree*& doc, bool shared, bool fresh = false,
                  const FileId* looked = nullptr) {
    InternalTrace trace_call(__func__);
    doc = nullptr;
    FileId id;
    if (looked != nullptr)
        id = *looked;
    else if (!file_id(path, id)) {
        trace4(1, __FILE__, __LINE__, __func__, "xmlParseFile(%s) failed.", path);
        return Parsed::kFailed;
    }
    if (!fresh && (doc = cached_doc(path, id)) != nullptr) return Parsed::kTree;
    if (const std::string* why = fresh ? nullptr : known_refusal(path, id)) {
        {
            std::lock_guard lock(g_parse_error_mutex);
            g_parse_error = *why;
            g_parse_error_open = false;
        }
        trace4(1, __FILE__, __LINE__, __func__, "xmlParseFile(%s) failed.", path);
        return Parsed::kFailed;
    }
    if (!fresh && shared) {
        if (std::unique_ptr<const Tree> kept = read_tree_file(path, id)) {
            doc = kept.release();
            keep_doc(path, id, doc);
            return Parsed::kTree;
        }
    }
    std::string text;
    bool have_text = read_file(path, text);
    if (!have_text && errno == ENOENT) {
        // Gone since the look.
        trace4(1, __FILE__, __LINE__, __func__, "xmlParseFile(%s) failed.", path);
        return Parsed::kFailed;
    }
    if (have_text && blank_text(text)) return Parsed::kEmpty;
    // The very text the last tree of this path came from (a reload of an unchanged file, a
    // file touched or rewritten the same): that tree, without the parser.
    bool moved = false;
    if (have_text && (doc = same_text_doc(path, id, text, moved)) != nullptr) {
        if (shared && moved) write_tree_file(path, id, *doc);
        return Parsed::kTree;
    }
    const MoxxmlParseFn parse = parser();
    open_parse_error();
    std::unique_ptr<const Tree> tree;
    bool empty = false;
    for (int attempt = 0; parse && attempt < 3 && !tree && !empty; ++attempt) {
        // Each retry reads the file anew: it may have been rewritten meanwhile.
        if (attempt > 0) have_text = read_file(path, text);
        char* block = nullptr;
        size_t size = 0;
        const int rc = parse(have_text ? text.data() : nullptr, have_text ? text.size() : 0, path,
                             err_handler, &block, &size);
        if (rc == MOXXML_PARSE_TREE) {
            std::string bytes(block, size);
            std::free(block);
            if (have_text) bytes = Tree::with_text(std::move(bytes), text);
            tree = Tree::from_bytes(std::move(bytes));
        }
        empty = rc == MOXXML_PARSE_EMPTY;
        if (!tree && !empty) parse_retry_wait(1);
    }
    if (empty) return Parsed::kEmpty;
    if (!tree) {
        trace4(1, __FILE__, __LINE__, __func__, "xmlParseFile(%s) failed.", path);
        std::string message;
        {
            std::lock_guard lock(g_parse_error_mutex);
            message = g_parse_error;
        }
        keep_refusal(path, id, std::move(message));
        return Parsed::kFailed;
    }
    if (shared) write_tree_file(path, id, *tree);
    doc = tree.release();
    keep_doc(path, id, doc);
    return Parsed::kTree;
}

// Counts the slots emptied: a hold taken before names a slot that may since hold another
// document.
uint64_t g_slots_cleared = 0;

struct Held {
    const MOXXML_XMLDOC* slot = nullptr;
    const Tree* doc = nullptr;
    uint64_t cleared = 0;
};
thread_local Held t_held;

// Each slot's count of the documents it took and gave up: a thread's switch names its
// slot at one of them. Counted per slot, so that other threads' loads and unloads of
// policies and files of their own leave a switch in force.
uint64_t g_slot_turns[kMaxDocs];

uint64_t& turns(const MOXXML_XMLDOC* slot) {
    return g_slot_turns[slot - g_slots];
}

// A configuration loaded by path, or selected, is current for the thread that did so
// only: a daemon's request thread reading another file must not move its other threads
// off the default configuration, and another request's return to the default must not
// end this one's switch. A thread that has not switched reads the slot flagged current,
// the default configuration. A switched thread whose slot was unloaded since reads no
// configuration until it loads or selects one, as it would alone in its process.
struct Switched {
    MOXXML_XMLDOC* slot = nullptr;  // null: not switched
    uint64_t turn = 0;
};
thread_local Switched t_switched;

void switch_to(MOXXML_XMLDOC* slot) {
    t_switched = {slot, turns(slot)};
}

void clear_slot(MOXXML_XMLDOC* slot) {
    ++g_slots_cleared;
    ++turns(slot);
    release_doc(slot->doc);
    std::memset(slot, 0, sizeof *slot);
}

MOXXML_XMLDOC* find_policy(const char* type) {
    for (auto& s : used_slots())
        if (s.type == kPolicy && std::strcmp(s.name, type) == 0) return &s;
    return nullptr;
}

MOXXML_XMLDOC* find_nouse() {
    for (auto& s : used_slots())
        if (s.type == kFree) return &s;
    return g_slots_used < static_cast<size_t>(kMaxDocs) ? &g_slots[g_slots_used] : nullptr;
}

void fill_slot(MOXXML_XMLDOC* slot, const char* name, int type, const Tree* doc) {
    g_slots_used = std::max(g_slots_used, static_cast<size_t>(slot - g_slots) + 1);
    // The table's reset empties slots without clearing them one by one.
    ++turns(slot);
    std::memset(slot, 0, sizeof *slot);
    if (!cs::copy_field(slot->name, name))
        trace4(1, __FILE__, __LINE__, __func__, "\"%s\" name too long, cut.", name);
    slot->type = type;
    slot->count = 1;
    slot->doc = doc;
}

// The default configuration, current for every thread that has not switched (no other
// slot is ever flagged); the calling thread's switch ends.
void make_default_current(MOXXML_XMLDOC* slot) {
    slot->current = 1;
    t_switched = {};
}

int env_number(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long v = std::strtol(text, &end, 0);
    return *end ? fallback : int(v);
}

}  // namespace

void InternalTrace::enter() {
    trace2(16, __FILE__, __LINE__, func_, "=> %s() start", func_);
}

void InternalTrace::leave() {
    trace2(16, __FILE__, __LINE__, func_, "<= %s() end", func_);
}

std::span<MOXXML_XMLDOC> slots() {
    return used_slots();
}

MOXXML_XMLDOC* default_config() {
    for (auto& s : used_slots())
        if (s.type == kDefaultConfig) return &s;
    return nullptr;
}

MOXXML_XMLDOC* current_config() {
    if (MOXXML_XMLDOC* mine = t_switched.slot)
        return turns(mine) == t_switched.turn && mine->type == kPathConfig ? mine : nullptr;
    for (auto& s : used_slots())
        if (s.type != kFree && s.current) return &s;
    return nullptr;
}

bool check_load() {
    for (auto& s : used_slots())
        if (s.type != kFree) return true;
    return false;
}

bool valid_handle(const MOXXML_XMLDOC* handle) {
    for (auto& s : g_slots)
        if (&s == handle) return true;
    return false;
}

void internal_init(const char* inspath) {
    InternalTrace trace_call(__func__);
    // Only slots left holding something are cleared: the table starts zeroed, and writing
    // all of it would make each of its pages resident in every process using the library.
    static const MOXXML_XMLDOC kEmpty{};
    for (auto& s : used_slots())
        if (std::memcmp(&s, &kEmpty, sizeof s) != 0) std::memset(&s, 0, sizeof s);
    g_slots_used = 0;
    g_config_path = std::string(inspath) + "/etc/mox.conf";
    static const char* const kSubdirs[5] = {"", "resource/", "monitor/", "heartbeat/",
                                            "networkpartition/"};
    for (int i = 0; i < 5; ++i) g_policy_dirs[i] = std::string(inspath) + "/etc/%s/" + kSubdirs[i];
    set_tree_dir(std::string(inspath) + "/work/xmltree");
}

bool get_policyfile(const char* type, std::string& path, const char* charset, FileId* found) {
    InternalTrace trace_call(__func__);
    auto search = [&](const std::string& dirname) {
        for (const auto& pattern : g_policy_dirs) {
            std::string candidate = pattern;
            candidate.replace(candidate.find("%s"), 2, dirname);
            candidate += type;
            candidate += ".pol";
            trace4(16, __FILE__, __LINE__, __func__, "candidate file is %s.", candidate.c_str());
            // The look that finds the file is the one its parse is checked against.
            FileId id;
            if (file_id(candidate.c_str(), id)) {
                path = candidate;
                if (found != nullptr) *found = id;
                return true;
            }
        }
        return false;
    };
    // Before the character set is known (the first policies of a process) there is no
    // directory of its own to look in.
    if (charset[0] != '\0' && std::strcmp(charset, "ASCII") != 0 &&
        search(std::string("policy.") + charset))
        return true;
    if (search("policy")) return true;
    path.clear();
    return false;
}

bool load_parser() {
    return parser() != nullptr;
}

int load_policy(const char* type, const char* charset) {
    InternalTrace trace_call(__func__);
    if (MOXXML_XMLDOC* slot = find_policy(type)) {
        ++slot->count;
        trace4(16, __FILE__, __LINE__, __func__, "\"%s\" policy already loaded. count = %d.", type,
               slot->count);
        return MOX_XMLERR_SUCCESS;
    }
    std::string file;
    FileId id;
    if (!get_policyfile(type, file, charset, &id)) {
        trace4(2, __FILE__, __LINE__, __func__, "\"%s\" policy file does not exist.", type);
        return MOX_XMLERR_NOTEXIST_PATH;
    }
    const Tree* doc;
    switch (parse_file(file.c_str(), doc, true, false, &id)) {
        case Parsed::kFailed:
            return MOX_XMLERR_INVALID_XML;
        case Parsed::kEmpty:
            trace4(1, __FILE__, __LINE__, __func__, "\"%s\" is empty document.", file.c_str());
            return MOX_XMLERR_INVALID_XML;
        case Parsed::kTree:
            break;
    }
    MOXXML_XMLDOC* slot = find_nouse();
    if (!slot) {
        trace4(1, __FILE__, __LINE__, __func__, "max loaded.");
        release_doc(doc);
        return MOX_XMLERR_OTHER;
    }
    fill_slot(slot, type, kPolicy, doc);
    return MOX_XMLERR_SUCCESS;
}

int unload_policy(const char* type) {
    InternalTrace trace_call(__func__);
    MOXXML_XMLDOC* slot = find_policy(type);
    if (!slot) {
        trace4(2, __FILE__, __LINE__, __func__, "\"%s\" policy not loaded.", type);
        return MOX_XMLERR_NOT_LOAD;
    }
    if (--slot->count <= 0) clear_slot(slot);
    return MOX_XMLERR_SUCCESS;
}

int load_config(const char* path, MOXXML_XMLDOC** handle) {
    InternalTrace trace_call(__func__);
    if (!path) {
        if (MOXXML_XMLDOC* slot = default_config()) {
            ++slot->count;
            if (handle) *handle = slot;
            return MOX_XMLERR_SUCCESS;
        }
    }
    const char* file = path ? path : g_config_path.c_str();
    const Tree* doc;
    switch (parse_file(file, doc, !path)) {
        case Parsed::kFailed:
            return MOX_XMLERR_INVALID_PATH;
        case Parsed::kEmpty:
            trace4(1, __FILE__, __LINE__, __func__, "\"%s\" is empty document.", file);
            return MOX_XMLERR_INVALID_XML;
        case Parsed::kTree:
            break;
    }
    MOXXML_XMLDOC* slot = find_nouse();
    if (!slot) {
        trace4(1, __FILE__, __LINE__, __func__, "max loaded.");
        release_doc(doc);
        return MOX_XMLERR_OTHER;
    }
    fill_slot(slot, file, path ? kPathConfig : kDefaultConfig, doc);
    if (path)
        switch_to(slot);
    else
        make_default_current(slot);
    if (handle) *handle = slot;
    return MOX_XMLERR_SUCCESS;
}

// The configuration a handle names (null: the default one), or null when it names none;
// `caller` and `line` place the trace of the refusal.
static MOXXML_XMLDOC* config_slot(MOXXML_XMLDOC* handle, const char* caller, int line,
                                  bool trace_foreign) {
    if (!handle) {
        MOXXML_XMLDOC* slot = default_config();
        if (!slot) trace4(2, __FILE__, line, caller, "default config not loaded.");
        return slot;
    }
    if (handle->type != kDefaultConfig && handle->type != kPathConfig) {
        if (trace_foreign) trace4(2, __FILE__, line, caller, "config not loaded.");
        return nullptr;
    }
    return handle;
}

int unload_config(MOXXML_XMLDOC* handle) {
    InternalTrace trace_call(__func__);
    MOXXML_XMLDOC* slot = config_slot(handle, __func__, __LINE__, true);
    if (!slot) return MOX_XMLERR_NOT_LOAD;
    if (--slot->count <= 0) clear_slot(slot);
    return MOX_XMLERR_SUCCESS;
}

int reload_config() {
    InternalTrace trace_call(__func__);
    MOXXML_XMLDOC* slot = default_config();
    if (!slot) return load_config(nullptr, nullptr);
    const Tree* doc;
    switch (parse_file(g_config_path.c_str(), doc, true, true)) {
        case Parsed::kFailed:
            return MOX_XMLERR_INVALID_PATH;
        case Parsed::kEmpty:
            trace4(1, __FILE__, __LINE__, __func__, "default config is empty document.");
            return MOX_XMLERR_INVALID_XML;
        case Parsed::kTree:
            break;
    }
    release_doc(slot->doc);
    slot->doc = doc;
    trace4(8, __FILE__, __LINE__, __func__, "default config reload success!");
    return MOX_XMLERR_SUCCESS;
}

int set_current(MOXXML_XMLDOC* handle) {
    InternalTrace trace_call(__func__);
    MOXXML_XMLDOC* slot = config_slot(handle, __func__, __LINE__, false);
    if (!slot) return MOX_XMLERR_NOT_LOAD;
    if (slot->type == kPathConfig)
        switch_to(slot);
    else
        make_default_current(slot);
    trace4(8, __FILE__, __LINE__, __func__, "current config file change to %s.", slot->name);
    return MOX_XMLERR_SUCCESS;
}

void hold_config() {
    release_config();
    const MOXXML_XMLDOC* cur = current_config();
    if (cur == nullptr || cur->doc == nullptr) return;
    retain_doc(cur->doc);
    t_held = {cur, cur->doc, g_slots_cleared};
}

void release_config() {
    if (t_held.doc != nullptr) release_doc(t_held.doc);
    t_held = {};
}

bool config_held() {
    return t_held.doc != nullptr;
}

const Tree* config_tree(const MOXXML_XMLDOC* slot) {
    if (t_held.doc != nullptr && t_held.slot == slot && t_held.cleared == g_slots_cleared)
        return t_held.doc;
    return slot->doc;
}

void clear_tree() {
    InternalTrace trace_call(__func__);
    for (auto& s : used_slots()) {
        if (s.type == kFree) continue;
        trace4(2, __FILE__, __LINE__, __func__, "force unload \"%s\".", s.name);
        clear_slot(&s);
    }
}

int loglevel() {
    static const int level = env_number("MOXXML_ENV_LOGLEVEL", 4);
    return level;
}

int logsize() {
    static const int size = env_number("MOXXML_ENV_LOGSIZE", 1000000);
    return size;
}

}  // namespace xmlstore

MOX_API int xmllib_last_parse_error(char* buf, int size) {
    if (buf == nullptr || size <= 0) return MOX_XMLERR_OTHER;
    std::lock_guard lock(xmlstore::g_parse_error_mutex);
    xmlstore::g_parse_error_open = false;
    cs::copy_field(buf, static_cast<size_t>(size), xmlstore::g_parse_error);
    return xmlstore::g_parse_error.empty() ? MOX_XMLERR_NOTEXIST_PATH : MOX_XMLERR_SUCCESS;
}
