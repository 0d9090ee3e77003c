// What every request handler shares: its trace block, the zero-filled copy through which it
// reads a request, the check of a request's text fields, and the reply block it hands to
// the API server library.
//
// A handler copies at most `idatasize` bytes of its request into a zero-filled record of
// its own, so a short request reads as if padded with zeros and nothing past the payload
// is ever read; a text field without a NUL inside its width is refused.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cs_text.h"
#include "rc.h"

namespace rcapi {

// One trace block of a handler: its name, inputs and outputs, written when it ends at
// level 1 on failure and 16 on success.
class TraceBlock {
  public:
    TraceBlock(const char* file, const char* func) : file_(file), func_(func) {}
    void in(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void out(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Writes the block (at level 16 when `always16`, whatever the result) and returns `ret`.
    int done(int ret, bool always16 = false);

  private:
    const char* file_;
    const char* func_;
    std::vector<std::string> in_;
    std::vector<std::string> out_;
};

// A zero-filled copy of the request's fixed record.
template <class T>
T request_copy(const void* in, int insize) {
    T rec{};
    if (in != nullptr && insize > 0)
        std::memcpy(&rec, in, std::min(static_cast<size_t>(insize), sizeof rec));
    return rec;
}

// True when the text field holds its NUL within its width.
template <size_t N>
bool text_ok(const char (&f)[N]) {
    return std::memchr(f, '\0', N) != nullptr;
}

// The name of a name request (a 256-byte field), or false when it has no NUL inside it.
bool request_name(const void* in, int insize, char (&name)[256]);

// A device name as a number with base prefixes; false when anything is left over.
bool parse_devid(const std::string& name, uint32_t* id);

// A zero-filled reply block; RC_ERROR_ALLOC (traced) when memory runs out.
int alloc_reply(size_t size, void** out, int* outsize);
// Grows a reply block by `add` zero-filled bytes (rc_realloc, which frees on failure).
int grow_reply(size_t add, void** out, int* outsize);
// Frees the reply of a failed handler and clears the caller's places.
int fail_reply(int ret, void** out, int* outsize);

// A configuration path: `pattern` with its "%s" replaced by a, then b.
std::string cfg_path(std::string_view pattern, const std::string& a, const std::string& b = "");

// One integer setting; a failure is traced at `tracelevel` and its code returned.
int read_int(const std::string& path, int* v, int tracelevel);

// True when a value's path ends in a step named like a password: its value never reaches
// the trace.
bool secret_path(const char* path);

// The resources that a group's resource depends on, joined with commas into `depends` and
// cut to its width; the dependency rule's code on failure.
int rsc_depends(const char* grp, const char* name, char (&depends)[1024]);

// Reloads the configuration as every top-level information request does; a failure is
// traced and the request goes on with the configuration loaded before.
void reload_config();

// Copies a text into a fixed field, cut to fit; a cut is traced, since the field may hold a
// name that a peer compares.
template <size_t N>
void set_text(char (&f)[N], const std::string& s) {
    if (!cs::copy_field(f, s)) RCTR(1, "text is too long, cut to %zu. (%s)", N - 1, s.c_str());
}

// A text block of the names, or null when memory runs out.
char* make_block(const std::vector<std::string>& names);
// The names of a text block joined with commas, cut to `max` characters.
std::string join_block(char* block, size_t max);

}  // namespace rcapi

#include "gmint.h"

namespace rcapi {

// A value list read in order by rc_xmllib_getvalues; integers land in locals that the
// caller copies into fields of other widths.
class ValueList {
  public:
    void text(const std::string& path, char* buf, int size, const char* def);
    template <size_t N>
    void text(const std::string& path, char (&buf)[N], const char* def) {
        text(path, buf, static_cast<int>(N), def);
    }
    // Returns the place the integer is read into (stable for the list's life).
    int* num(const std::string& path, const char* def);
    void num(const std::string& path, uint32_t* dst, const char* def) {
        ints_.push_back({dst, num(path, def)});
    }
    void num(const std::string& path, int32_t* dst, const char* def) {
        ints_.push_back({reinterpret_cast<uint32_t*>(dst), num(path, def)});
    }
    void num16(const std::string& path, uint16_t* dst, const char* def) {
        shorts_.push_back({dst, num(path, def)});
    }
    // 0, or RC_ERROR_XML; on success the integers are copied into their fields.
    int read();

  private:
    std::vector<RC_XMLGETVALS> vals_;
    std::vector<std::unique_ptr<int>> locals_;
    std::vector<std::pair<uint32_t*, int*>> ints_;
    std::vector<std::pair<uint16_t*, int*>> shorts_;
};

// The common settings of a monitor up to its first-monitoring wait, in the order the
// monitor records read them; `base` is "/root/monitor/<type>@<name>".
void mon_common_values(const std::string& base, MOX_MON_INFO* c, ValueList* v);

// The frame of the type handlers: a zero-filled record of the type, its values read; the
// block is traced at level 16 whatever the result.
template <class T>
int type_frame(const char* file, const char* func, void* in, int insize, void** out, int* outsize,
               void (*values)(const std::string& name, T* rec, ValueList* v)) {
    TraceBlock tb(file, func);
    char name[256];
    if (!request_name(in, insize, name)) return tb.done(RC_ERROR_PARAM, true);
    tb.in("  [i] name: %s", name);
    int ret = alloc_reply(sizeof(T), out, outsize);
    if (ret == 0 && values != nullptr) {
        ValueList v;
        values(name, static_cast<T*>(*out), &v);
        ret = v.read();
    }
    if (ret != 0) fail_reply(ret, out, outsize);
    return tb.done(ret, true);
}

// Servers or devices ordered by priority, smallest first; equal priorities keep
// configuration order.
struct Work {
    int priority;
    std::string name;  // server name, or the device number for a network device
};
void sort_work(std::vector<Work>* w);

// The mirror connect text of one network device number: its address on every server in
// priority order, joined with "|"; RC_ERROR_XML when a value is missing or the text passes
// 107 characters.
int mirror_connect(const std::string& dev, std::string* text);

// The frame of a request naming one object: the name checked, the configuration
// reloaded, `fill` building the reply, the trace block written.
using NameFill = int (*)(const char* name, void** out, int* outsize, TraceBlock* tb);
int name_request(const char* file, const char* func, void* in, int insize, void** out, int* outsize,
                 NameFill fill);

}  // namespace rcapi
