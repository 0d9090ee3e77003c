// What the library's sources share: the process's log handle and its trace lines, the
// configuration context owner, the allocated texts handed between readers, and the mirror's
// base path by resource type.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mdfunc.h"
#include "moxlog.h"

namespace mdfunc {

// Names the trace lines carry for each area of the library.
inline constexpr const char* kSrcConf = "c/func/pg_func_conf";
inline constexpr const char* kSrcInit = "c/func/pg_func_init";

inline constexpr int kLevelError = MOXLOG_LEVEL_ERROR;
inline constexpr int kLevelWarning = MOXLOG_LEVEL_WARNING;
inline constexpr int kLevelInfo = MOXLOG_LEVEL_INFO;
inline constexpr int kLevelTrace = MOXLOG_LEVEL_TRACE;
inline constexpr int kLevelDetail = MOXLOG_LEVEL_TRACE2;

// The library's handle; null before TarvosInitialize and after TarvosTerminate (the log
// service then refuses every line, so operations may run before initialisation).
LOGLIB_OBJ* log_handle();

void trace(int level, const char* src, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// A text the library allocated with malloc, for handing to a C caller.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

// An open configuration context; closed by the destructor when it was opened.
class ConfigContext {
  public:
    ConfigContext(std::initializer_list<const char*> policies);
    ~ConfigContext();
    ConfigContext(const ConfigContext&) = delete;
    ConfigContext& operator=(const ConfigContext&) = delete;
    bool ok() const { return code_ == MDFUNC_OK; }
    int code() const { return code_; }

  private:
    std::vector<const char*> policies_;
    int code_ = MDFUNC_OK;
};

inline void set_code(int* out, int code) {
    if (out != nullptr) *out = code;
}

// An operation's failure return, bound to its error-code argument: fail(code) stores the
// code and gives FALSE; made by MDF_FAILURE_EXIT it first writes the "===exit==" line.
class Failure {
  public:
    explicit Failure(int* out) : out_(out) {}
    Failure(int* out, const char* src, int line, const char* func)
        : out_(out), src_(src), line_(line), func_(func) {}
    BOOL operator()(int code) const {
        if (src_ != nullptr) trace(kLevelTrace, src_, line_, func_, "===exit==<0x%x>", code);
        set_code(out_, code);
        return FALSE;
    }

  private:
    int* out_;
    const char* src_ = nullptr;
    int line_ = 0;
    const char* func_ = nullptr;
};

// The getters as the readers use them (no entry lines of their own beyond the getter's).
bool get_int(const char* path, int& value, int& code);
bool get_text(const char* path, CText& value, int& code);
bool get_text(const char* path, std::string& value, int& code);

// The per-mirror base "/root/resource/md@ALIAS" (or hd) and its policy, from the mirror's
// resource type; false with the lookup's code when the alias is not known.
struct MirrorBase {
    int type = MD_TYPE;
    std::string base;    // "/root/resource/md@alias"
    const char* policy;  // "md" or "hd"
    const char* regtype;
};
bool mirror_base(const char* alias, MirrorBase& out, int& code);
const char* resource_root(int type);  // "/root/resource/md" or "/root/resource/hd"

// The driver settings read whole (the record and the texts behind it) into `room`: null with
// the reader's code when they cannot be read.
PG_DRIVER_CONF* read_driver_conf(std::vector<uint64_t>& room, int& code);

// Short host name (cut at the first dot); false with errno set when gethostname fails.
bool short_hostname(char (&name)[MOX_HOSTNAME_LEN]);

// The entries of an enumeration: 256-byte slots. Returns the xmllib answer.
int enum_entries(const std::string& path, std::vector<std::string>& out);
// Only the size query; the answer 3 (buffer too small) counts as success.
int enum_count(const std::string& path, int& count);

// 0 when the interface listing of checker `type` (an ipchecker_type) shows the address,
// -1 otherwise: the search TarvosCheckIpSub runs on the listing's output.
int address_in_listing(std::string_view output, const char* ip, int type);

}  // namespace mdfunc

#define MDF_TRACE(src, level, ...) ::mdfunc::trace(level, src, __LINE__, __func__, __VA_ARGS__)
#define MDF_FAILURE_EXIT(src, out) ::mdfunc::Failure(out, src, __LINE__, __func__)
