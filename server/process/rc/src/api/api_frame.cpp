// The shared frame of the request handlers: trace blocks, request copies and reply blocks.
#include "api_frame.h"
#include "cs_text.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "api.h"
#include "moxxml.h"
#include "rc_util.h"

namespace rcapi {

namespace {

// Formats at the moment of the call, so a TraceBlock keeps finished text and the arguments need
// not outlive it. A text of more than 2047 characters is cut there.
std::string vformat(const char* fmt, va_list ap) {
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

}  // namespace

void TraceBlock::in(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    in_.push_back(vformat(fmt, ap));
    va_end(ap);
}

void TraceBlock::out(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    out_.push_back(vformat(fmt, ap));
    va_end(ap);
}

// Nothing is written until this call, so a handler must leave through it on each path that should
// show in the trace.
int TraceBlock::done(int ret, bool always16) {
    // A failure reaches level 1 only when `always16` is false: done(RC_ERROR_PARAM) writes at 1,
    // done(RC_ERROR_PARAM, true) at 16.
    int level = ret != 0 && !always16 ? 1 : 16;
    auto line = [&](const std::string& text) {
        // The text goes in as an argument of "%s", so a percent sign inside a name or comment is
        // not taken as a format.
        rc_trace(level, 0, file_, __LINE__, func_, "%s", text.c_str());
    };
    line(std::string(func_) + " (");
    if (in_.empty()) line("  [i] --");
    for (const std::string& s : in_) line(s);
    line(")");
    line("{");
    // Outputs gathered before a later step failed are dropped; a failed block shows its inputs and
    // the code only.
    if (ret == 0) {
        if (out_.empty()) line("  [o] --");
        for (const std::string& s : out_) line(s);
    }
    char rc[64];
    std::snprintf(rc, sizeof rc, "  [o] retcode: %#x", static_cast<unsigned>(ret));
    line(rc);
    line("}");
    return ret;
}

// The buffer is cleared first, so a request shorter than 256 bytes ends in a NUL without sending
// one. A null or empty request therefore gives an empty name and true; only 256 bytes without a
// NUL are refused.
bool request_name(const void* in, int insize, char (&name)[256]) {
    std::memset(name, 0, sizeof name);
    if (in != nullptr && insize > 0)
        std::memcpy(name, in, std::min(static_cast<size_t>(insize), sizeof name));
    return text_ok(name);
}

// Base 0 lets the prefix choose the base: "10" gives 10, "0x10" gives 16 and "010" gives 8, while
// "10a" is refused for the letter left over. `*id` is written only on success.
bool parse_devid(const std::string& name, uint32_t* id) {
    if (name.empty()) return false;
    // strtoul reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure here.
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(name.c_str(), &end, 0);
    if (end == name.c_str() || *end != '\0' || errno != 0 || v > 0xffffffffUL) return false;
    *id = static_cast<uint32_t>(v);
    return true;
}

int alloc_reply(size_t size, void** out, int* outsize) {
    *out = std::calloc(1, size);
    if (*out == nullptr) {
        RCTR(1, "calloc(%d) failed(%d).", static_cast<int>(size), errno);
        *outsize = 0;
        return RC_ERROR_ALLOC;
    }
    *outsize = static_cast<int>(size);
    return 0;
}

// The block may move, so pointers into the old one are invalid afterwards. With an old size of 100
// and `add` 8, bytes 100 to 107 are cleared and the first 100 keep their content.
int grow_reply(size_t add, void** out, int* outsize) {
    size_t old = static_cast<size_t>(*outsize);
    void* p = rc_realloc(*out, old + add);
    // The old block is already gone at this point; clearing the caller's places keeps a following
    // fail_reply from freeing it again.
    if (p == nullptr) {
        *out = nullptr;
        *outsize = 0;
        return RC_ERROR_ALLOC;
    }
    std::memset(static_cast<char*>(p) + old, 0, add);
    *out = p;
    *outsize = static_cast<int>(old + add);
    return 0;
}

// Works when nothing was allocated and when called twice, since the pointer is null by then and
// freeing null does nothing. `ret` is handed back so that a caller can clean up and return in one
// statement.
int fail_reply(int ret, void** out, int* outsize) {
    if (out != nullptr) {
        std::free(*out);
        *out = nullptr;
    }
    if (outsize != nullptr) *outsize = 0;
    return ret;
}

// With "g1" and "sv1", "/root/group@%s/policy@%s/order" becomes "/root/group@g1/policy@sv1/order".
// Inserted words are not scanned again, so a "%s" inside a name stays as it is, and so does a
// third "%s" in the pattern.
std::string cfg_path(std::string_view pattern, const std::string& a, const std::string& b) {
    std::string out;
    const std::string* words[] = {&a, &b};
    size_t next = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 2, "%s") == 0 && next < 2) {
            out += *words[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out.substr(0, 1023);
}

// The library's own code is returned, not RC_ERROR_XML; callers that answer a request map it
// themselves.
int read_int(const std::string& path, int* v, int tracelevel) {
    int size = sizeof *v;
    if (int e = xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, v, &size); e != 0) {
        RCTR(tracelevel, "xmllib_get_value(%s) failed(%#x).", path.c_str(),
             static_cast<unsigned>(e));
        return e;
    }
    return 0;
}

bool secret_path(const char* path) {
    const char* last = std::strrchr(path, '/');
    last = last != nullptr ? last + 1 : path;
    // Tries each position of the last step, ignoring case: "/a/AdminPassword" matches,
    // "/password/x" does not.
    for (const char* p = last; *p != '\0'; ++p)
        if (strncasecmp(p, "password", 8) == 0) return true;
    return false;
}

void sort_work(std::vector<Work>* w) {
    std::stable_sort(w->begin(), w->end(),
                     [](const Work& a, const Work& b) { return a.priority < b.priority; });
}

// On failure `depends` is left untouched. Both lists come back as allocated blocks and are freed
// here, though only the first is used.
int rsc_depends(const char* grp, const char* name, char (&depends)[1024]) {
    char* depend = nullptr;
    char* depended = nullptr;
    if (int r = rc_api_get_rsc_dependency(grp, name, &depend, &depended)) return r;
    set_text(depends, join_block(depend, sizeof depends - 1));
    std::free(depend);
    std::free(depended);
    return 0;
}

void reload_config() {
    if (int r = xmllib_reload_config(); r != 0) RCTR(1, "xmllib_reload_config() failed(%d).", r);
}

// One byte per name for its NUL plus two spare bytes: "a" and "bc" need 2 + 2 + 3 = 7. An empty
// list still gives a block, of two zero bytes.
char* make_block(const std::vector<std::string>& names) {
    size_t size = 2;
    for (const std::string& n : names) size += n.size() + 1;
    char* b = static_cast<char*>(std::calloc(1, size));
    if (b == nullptr) {
        RCTR(1, "calloc(%d) failed(%d).", static_cast<int>(size), errno);
        return nullptr;
    }
    for (const std::string& n : names) blkstrcat(b, n.c_str());
    return b;
}

// The cut counts characters, not names: "a" and "bc" with `max` 3 give "a,b". The block stays the
// caller's to free.
std::string join_block(char* block, size_t max) {
    std::string text;
    if (block == nullptr) return text;
    for (char* s = blkstrhead(block); s != nullptr; s = blkstrnext(s)) {
        if (!text.empty()) text += ',';
        text += s;
    }
    if (text.size() > max) text.resize(max);
    return text;
}

}  // namespace rcapi

namespace rcapi {

// Only queues the value. `buf` and `def` are kept as pointers, so both must stay valid until
// read() has run.
void ValueList::text(const std::string& path, char* buf, int size, const char* def) {
    RC_XMLGETVALS v{};
    cs::copy_field(v.path, path.c_str());
    v.type = 0;
    v.buff = buf;
    v.size = size;
    v.defv = def;
    vals_.push_back(v);
}

int* ValueList::num(const std::string& path, const char* def) {
    // Each integer has its own heap cell, because vals_ and ints_ hold its address and growth of a
    // plain vector of int would move it.
    locals_.push_back(std::make_unique<int>(0));
    RC_XMLGETVALS v{};
    cs::copy_field(v.path, path.c_str());
    v.type = 1;
    v.buff = locals_.back().get();
    v.size = 4;
    v.defv = def;
    vals_.push_back(v);
    return locals_.back().get();
}

int ValueList::read() {
    // The library call gets no count, so a zeroed entry marks the end of the list. It is taken off
    // again afterwards, leaving the list as the caller built it.
    vals_.push_back(RC_XMLGETVALS{});
    int ret = rc_xmllib_getvalues(vals_.data());
    vals_.pop_back();
    // Returning here leaves the integer fields as they were; text values have no such step, as
    // their entries point straight at the caller's buffers.
    if (ret != 0) return ret;
    for (auto& [dst, src] : ints_) *dst = static_cast<uint32_t>(*src);
    for (auto& [dst, src] : shorts_) *dst = static_cast<uint16_t>(*src);
    return 0;
}

// Only queues entries pointing into `c`, so `c` must stay in place until the caller runs
// v->read(). Just the comment and paramnum carry a default.
void mon_common_values(const std::string& b, MOX_MON_INFO* c, ValueList* v) {
    v->text(b + "/comment", c->comment, "");
    v->text(b + "/target", c->target, nullptr);
    v->num(b + "/polling/timing", &c->timing, nullptr);
    v->num(b + "/polling/interval", &c->interval, nullptr);
    v->num(b + "/polling/timeout", &c->timeout, nullptr);
    v->num(b + "/polling/reconfirmation", &c->reconfirmation, nullptr);
    v->text(b + "/relation/type", c->reltype, nullptr);
    v->text(b + "/relation/name", c->relname, nullptr);
    v->num(b + "/emergency/action", &c->action, nullptr);
    v->num(b + "/emergency/threshold/restart", &c->retry, nullptr);
    v->num(b + "/emergency/threshold/fo", &c->threshold, nullptr);
    v->num(b + "/paramnum", &c->paramnum, "0");
    v->num(b + "/firstmonwait", &c->startmonwait, nullptr);
}

int name_request(const char* file, const char* func, void* in, int insize, void** out, int* outsize,
                 NameFill fill) {
    TraceBlock tb(file, func);
    *out = nullptr;
    *outsize = 0;
    char name[256];
    // The reply places are cleared before this check, so a refused name leaves a null reply of
    // size 0.
    if (!request_name(in, insize, name)) return tb.done(RC_ERROR_PARAM);
    tb.in("  [i] name: %s", name);
    reload_config();
    int ret = fill(name, out, outsize, &tb);
    // `fill` may return straight after a failed step and leave a half-built reply; it is released
    // here.
    if (ret != 0) fail_reply(ret, out, outsize);
    return tb.done(ret);
}

}  // namespace rcapi
