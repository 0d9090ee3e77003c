// Readers of the driver-wide, agent, performance-collector, cluster-wide and monitor
// settings. Each opens its own configuration context with the policies that carry the
// defaults of its keys, reads them in a fixed order, applies its checks and built-in
// fallbacks, and closes the context before it returns.
#include <cerrno>
#include <cstring>
#include <string>

#include "mdfunc_int.h"

// The messages of the key tables are data, handed to the trace as formats.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

using namespace mdfunc;

namespace {

// One required integer of one policy: the common shape of most agent and driver readers.
// `context_code`: the code a failed context gives (0x310004, or the context's own code).
struct IntReader {
    // Name of the public reader, used for its trace lines.
    const char* func;
    const char* policy;
    const char* key;
    // Its conversions must agree with args, and the compiler does not check this, as the format
    // warnings are switched off for this file.
    const char* read_fail_fmt;  // the code alone, or as `args` says
    const char* exit_fmt;       // one %d
    // Receives the context's code as its only argument.
    const char* context_fail_fmt;
    bool keep_context_code;
    // kPathCode suits a format with %s before %x, kCodePath one with %x before %s, and kCode one
    // that prints no path.
    enum Args { kCode, kPathCode, kCodePath } args;
};

// Opens the policy, reads the key, adjusts the value and stores it. On any failure *out keeps its
// old value, so a caller that wants a default must set it beforehand or test the result. adjust is
// a plain function pointer, so only lambdas without captures fit.
BOOL read_one_int(const IntReader& r, int* out, int* lpErrCode, int (*adjust)(int) = nullptr) {
    trace(kLevelTrace, kSrcConf, __LINE__, r.func, "===enter===");
    ConfigContext ctx({r.policy});
    if (!ctx.ok()) {
        trace(kLevelError, kSrcConf, __LINE__, r.func, r.context_fail_fmt, ctx.code());
        // Either the context's own code or the general MDFUNC_ERR_CONFIG, as the reader's
        // description asks. The log line above has the exact code in both cases.
        const int code = r.keep_context_code ? ctx.code() : MDFUNC_ERR_CONFIG;
        set_code(lpErrCode, code);
        trace(kLevelTrace, kSrcConf, __LINE__, r.func, "===exit==<0x%x>", code);
        return FALSE;
    }
    int value = 0, code = 0;
    if (!get_int(r.key, value, code)) {
        // The order of the arguments follows r.args, because each format was written for one of
        // the three layouts.
        if (r.args == IntReader::kPathCode)
            trace(kLevelError, kSrcConf, __LINE__, r.func, r.read_fail_fmt, r.key, code);
        else if (r.args == IntReader::kCodePath)
            trace(kLevelError, kSrcConf, __LINE__, r.func, r.read_fail_fmt, code, r.key);
        else
            trace(kLevelError, kSrcConf, __LINE__, r.func, r.read_fail_fmt, code);
        set_code(lpErrCode, code);
        trace(kLevelTrace, kSrcConf, __LINE__, r.func, "===exit==<0x%x>", code);
        return FALSE;
    }
    // Runs before the value is stored and traced, so the caller and the exit line both see the
    // adjusted number.
    if (adjust != nullptr) value = adjust(value);
    // A null out is allowed: the key is still read and the result tells whether it could be.
    if (out != nullptr) *out = value;
    set_code(lpErrCode, MDFUNC_OK);
    trace(kLevelTrace, kSrcConf, __LINE__, r.func, r.exit_fmt, value);
    return TRUE;
}

}  // namespace

extern "C" {

// Fills one block supplied by the caller: the structure, then the text of the driver path right
// behind it. Called with a null block or too small a *size, it stores the bytes needed in *size
// and fails with MDFUNC_ERR_SIZE, so the usual pattern is two calls.
BOOL TarvosGetDriverConf(LPPG_DRIVER_CONF lpDriverConf, uint32_t* size, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    int code = MDFUNC_OK;
    const auto fail = MDF_FAILURE_EXIT(kSrcConf, lpErrCode);
    if (size == nullptr) return fail(MDFUNC_ERR_PARAM);
    ConfigContext ctx({"mddriver"});
    if (!ctx.ok()) {
        MDF_TRACE(kSrcConf, kLevelError, "init config file error<0x%x>", ctx.code());
        return fail(ctx.code());
    }
    std::string path;
    // The path is read first because its length decides how large the block must be.
    if (!get_text("/root/mddriver/path", path, code)) {
        MDF_TRACE(kSrcConf, kLevelError, "Get driver path error<0x%x>", code);
        return fail(code);
    }
    // A path of 20 characters needs sizeof(PG_DRIVER_CONF) + 21 bytes, the last one for the
    // terminator.
    const uint32_t need = static_cast<uint32_t>(sizeof(PG_DRIVER_CONF) + path.size() + 1);
    if (lpDriverConf == nullptr || *size < need) {
        // A null block or a *size of 0 is taken as a size query and logs no error.
        if (lpDriverConf != nullptr && *size != 0)
            MDF_TRACE(kSrcConf, kLevelError, "input size not enough outsize<%d>, *size<%d>",
                      static_cast<int>(need), static_cast<int>(*size));
        *size = need;
        return fail(MDFUNC_ERR_SIZE);
    }
    PG_DRIVER_CONF& c = *lpDriverConf;
    // lpDriverConf + 1 is the first byte after the structure. driverpath points there, into the
    // caller's own block, so it needs no free of its own and becomes invalid with the block.
    // Copying the structure elsewhere leaves the pointer aimed at the old block.
    char* text = reinterpret_cast<char*>(lpDriverConf + 1);
    std::memcpy(text, path.c_str(), path.size() + 1);
    c.driverpath = text;

    // Settings without a fallback: the first one that cannot be read ends the call with the code
    // of that read.
    struct Required {
        const char* key;
        int32_t* field;
        const char* message;
    };
    const Required required[] = {
        {"/root/mddriver/maxcache", &c.mirkern_max_cache_number,
         "Get mirkern_max_cache_number error<0x%x>"},
        {"/root/mddriver/major", &c.driver_major, "Get driver_major error<0x%x>"},
        {"/root/mddriver/reqlimit/max", &c.request_max, "Get request max error<0x%x>"},
        {"/root/mddriver/reqlimit/min", &c.request_min, "Get request min error<0x%x>"},
        {"/root/mddriver/reqlimit/value", &c.request_value, "Get request value error<0x%x>"},
        {"/root/mddriver/diskerror/action", &c.disk_error_action,
         "Get disk error action error<0x%x>"},
    };
    int value = 0;
    // This key feeds mirkern_remote_bitmap_write_timeout despite its different name. A failed read
    // gives 100 and the call goes on.
    if (get_int("/root/mddriver/bpchkinterval", value, code)) {
        c.mirkern_remote_bitmap_write_timeout = value;
    } else {
        MDF_TRACE(kSrcConf, kLevelError, "Get mirkern_remote_bitmap_write_timeout error<0x%x>",
                  code);
        c.mirkern_remote_bitmap_write_timeout = 100;
    }
    // Fields are written as they are read, so after a failure the rows before the failing one are
    // already filled in. The structure is complete only when the call returns TRUE.
    for (const Required& r : required) {
        if (!get_int(r.key, value, code)) {
            MDF_TRACE(kSrcConf, kLevelError, r.message, code);
            return fail(code);
        }
        *r.field = value;
    }
    // Settings with a fallback: a failed read is logged and replaced, and does not fail the call.
    struct Optional {
        const char* key;
        int32_t* field;
        int fallback;
        const char* message;
    };
    // Only queuelimits/method falls back to 1; the other rows fall back to 0.
    const Optional optional[] = {
        {"/root/mddriver/adj/barriercheck/method", &c.driver_adj.barrier_check_method, 0,
         "Get barrier_check_method error<0x%x>"},
        {"/root/mddriver/adj/barriercheck/debug", &c.driver_adj.barrier_check_debug, 0,
         "Get barrier_check_debug error<0x%x>"},
        {"/root/mddriver/adj/queuelimits/method", &c.driver_adj.queue_limits_method, 1,
         "Get queue_limits_method error<0x%x>"},
        {"/root/mddriver/adj/queuelimits/debug", &c.driver_adj.queue_limits_debug, 0,
         "Get queue_limits_debug error<0x%x>"},
        {"/root/mddriver/adj/mirkernperf", &c.driver_adj.mirkernperf, 0,
         "Get mirkernperf error<0x%x>"},
        {"/root/mddriver/adj/printkperf", &c.driver_adj.printkperf, 0,
         "Get printkperf error<0x%x>"},
    };
    for (const Optional& o : optional) {
        if (get_int(o.key, value, code)) {
            *o.field = value;
        } else {
            MDF_TRACE(kSrcConf, kLevelError, o.message, code);
            *o.field = o.fallback;
        }
    }
    // Settings given as a word in the configuration and stored as an enum value.
    struct Word {
        const char* key;
        disk_error_action_value* field;
        const char* read_message;
        const char* convert_message;
    };
    const Word words[] = {
        {"/root/mddriver/ioerror/cp/action", &c.disk_error_action_cp,
         "Get I/O error action(CP) error<0x%x>",
         "convertDiskErrorActionStringToNum(CP) failed, CP Action<%s>."},
        {"/root/mddriver/ioerror/dp/action", &c.disk_error_action_dp,
         "Get I/O error action(DP) error<0x%x>",
         "convertDiskErrorActionStringToNum(DP) failed, DP Action<%s>."},
    };
    // Both words are required. One that cannot be read fails with the code of the read, one that
    // the conversion refuses with MDFUNC_ERR_CONFIG.
    for (const Word& w : words) {
        std::string word;
        if (!get_text(w.key, word, code)) {
            MDF_TRACE(kSrcConf, kLevelError, w.read_message, code);
            return fail(code);
        }
        if (!convertDiskErrorActionStringToNum(word.c_str(), w.field)) {
            MDF_TRACE(kSrcConf, kLevelError, w.convert_message, word.c_str());
            return fail(MDFUNC_ERR_CONFIG);
        }
    }
    // Also clears the way for optional keys that failed: code may still hold their error, but the
    // caller gets MDFUNC_OK.
    set_code(lpErrCode, MDFUNC_OK);
    // *size is not changed on success, so this prints the size the caller passed in, which may
    // exceed what was used.
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit size<%d>", static_cast<int>(*size));
    return TRUE;
}

// Reads the same three request limits as TarvosGetDriverConf without needing its block. The
// numbers are returned as configured; min, max and value are not compared with each other.
BOOL TarvosGetReqCountFromFile(int* reqMax, int* reqMin, int* reqCount, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    ConfigContext ctx({"mddriver"});
    if (!ctx.ok()) {
        MDF_TRACE(kSrcConf, kLevelError, "init config file error<0x%x>", ctx.code());
        // The context's own code appears in the log only; the caller gets the general one, whereas
        // TarvosGetDriverConf passes on ctx.code().
        set_code(lpErrCode, MDFUNC_ERR_CONFIG);
        MDF_TRACE(kSrcConf, kLevelTrace, "===exit==<0x%x>", MDFUNC_ERR_CONFIG);
        return FALSE;
    }
    struct Key {
        const char* path;
        int* out;
        const char* message;
    };
    const Key keys[] = {
        {"/root/mddriver/reqlimit/max", reqMax, "Get request max error<0x%x>"},
        {"/root/mddriver/reqlimit/min", reqMin, "Get request min error<0x%x>"},
        {"/root/mddriver/reqlimit/value", reqCount, "Get request count error<0x%x>"},
    };
    int value = 0, code = 0;
    for (const Key& k : keys) {
        if (!get_int(k.path, value, code)) {
            MDF_TRACE(kSrcConf, kLevelError, k.message, code);
            set_code(lpErrCode, code);
            MDF_TRACE(kSrcConf, kLevelTrace, "===exit==<0x%x>", code);
            return FALSE;
        }
        // A null output skips the store but not the read, so all three keys must be readable even
        // if the caller wants one. Outputs stored before a failing key keep their new values.
        if (k.out != nullptr) *k.out = value;
    }
    set_code(lpErrCode, MDFUNC_OK);
    // value still holds the last number read, which is the request count because its row comes
    // last in keys. Reordering the rows would change what this line prints.
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit ===request count<%d>", value);
    return TRUE;
}

// The message prints the code before the path, hence kCodePath. No range is applied to the number.
BOOL TarvosGetConfMaxtransize(int* lpmaxtransize, int* lpErrCode) {
    return read_one_int({__func__, "mddriver", "/root/mddriver/maxtransize",
                         "TarvosGetIntValue<0x%x>, Path<%s>", "===exit=== lpmaxtransize<%d>",
                         "init config file error<0x%x>", false, IntReader::kCodePath},
                        lpmaxtransize, lpErrCode);
}

// The presets go into the structure before anything can fail, so a non-null lpAgentConf holds
// usable numbers even when the result is FALSE.
BOOL TarvosGetAgentConf(LPPG_AGENT_CONF lpAgentConf, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    // These numbers appear again in the preset column of keys below; the two must be changed
    // together.
    PG_AGENT_CONF preset{5, 20, 5};
    if (lpAgentConf != nullptr) *lpAgentConf = preset;
    set_code(lpErrCode, MDFUNC_OK);
    if (lpAgentConf == nullptr) {
        // Replaces the MDFUNC_OK set just above, as there is no structure to fill.
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    ConfigContext ctx({"mdagent"});
    if (!ctx.ok()) {
        MDF_TRACE(kSrcConf, kLevelError, "Get agent conf file error<%x>", ctx.code());
        set_code(lpErrCode, MDFUNC_ERR_CONFIG);
        MDF_TRACE(kSrcConf, kLevelTrace, "===exit==<0x%x>", MDFUNC_ERR_CONFIG);
        return FALSE;
    }
    // preset replaces a number that was read but is not positive. code is what the caller gets
    // when the key cannot be read; the code of the read itself goes to the log only.
    struct Key {
        const char* path;
        int32_t* field;
        int preset;
        const char* invalid;
        const char* unreadable;
        int code;
    };
    const Key keys[] = {
        {"/root/mdagent/servertimeout", &lpAgentConf->serverTimeout, 5,
         "Agent server time out <%d> is invalid", "Get agent server time out  error<%x>",
         MDFUNC_ERR_AGENT_SRVTIMEOUT},
        {"/root/mdagent/reqdealtime", &lpAgentConf->reqDealTime, 20,
         "Agent server request deal interval<%d> is invalid",
         "Get agent server request deal time error<%x>", MDFUNC_ERR_AGENT_DEALTIME},
        {"/root/mdagent/ratiointerval", &lpAgentConf->ratioInterval, 5,
         "Agent ratio interval <%d> is invalid", "Get agent ratio interval error<%x>",
         MDFUNC_ERR_AGENT_RATIO},
    };
    BOOL result = TRUE;
    // An unreadable key does not end the loop: its field keeps the preset and the remaining keys
    // are still read. If several fail, the caller gets the code of the last one.
    for (const Key& k : keys) {
        int value = 0, code = 0;
        if (!get_int(k.path, value, code)) {
            MDF_TRACE(kSrcConf, kLevelError, k.unreadable, code);
            set_code(lpErrCode, k.code);
            result = FALSE;
            continue;
        }
        // Zero and negative numbers are replaced with a warning and do not count as a failure: a
        // servertimeout of -3 is stored as 5 and the result stays TRUE.
        if (value <= 0) {
            MDF_TRACE(kSrcConf, kLevelWarning, k.invalid, value);
            value = k.preset;
        }
        *k.field = value;
    }
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit=== ");
    return result;
}

// The context's own code is passed on here, where TarvosGetClientTimeout reports MDFUNC_ERR_CONFIG
// for the same failure. Callers that compare codes depend on the difference.
BOOL TarvosGetAutoRecoveryConf(int* lpAutoRecovery, int* lpErrCode) {
    return read_one_int({__func__, "mdagent", "/root/mdagent/autorecovery",
                         "Get auto recovery error<0x%x>", "===exit=== autorecovery<%d>",
                         "Get agent autorecovery error<0x%x>", true, IntReader::kCode},
                        lpAutoRecovery, lpErrCode);
}

// The number is handed over without a range check, so zero or a negative setting reaches the
// caller.
BOOL TarvosGetClientTimeout(int* lpTimeout, int* lpErrCode) {
    return read_one_int(
        {__func__, "mdagent", "/root/mdagent/timeout", "Get agent timeout error<0x%x>",
         "===exit=== timeout<%d>", "init config file error<0x%x>", false, IntReader::kCode},
        lpTimeout, lpErrCode);
}

// A context failure gives MDFUNC_ERR_CONFIG, a failed read the code of that read. The count is not
// checked.
BOOL TarvosGetConfIterationTimes(int* iterationtimes, int* lpErrCode) {
    return read_one_int(
        {__func__, "mdagent", "/root/mdagent/iteration_times",
         "Get iteration times from config error. error<0x%x>", "===exit=== Iterations <%d>",
         "init config file error<0x%x>", false, IntReader::kCode},
        iterationtimes, lpErrCode);
}

// The flag is returned as configured and not reduced to 0 or 1, unlike the option of
// TarvosGetRecoveryDiffOption.
BOOL TarvosGetDiffRvy(int* diffrecovery, int* lpErrCode) {
    return read_one_int(
        {__func__, "mdagent", "/root/mdagent/diffrecovery",
         "Get agnet diffrecovery flag error<0x%x>", "===exit=== diffrecovery flag <%d>",
         "init config file error<0x%x>", false, IntReader::kCode},
        diffrecovery, lpErrCode);
}

// The setting must lie between 10 and 600, both included. Anything outside becomes 10, on the high
// side too: 601 gives 10 and not 600. The replacement is only a warning, so the call still
// succeeds.
BOOL TarvosGetAgentStartTimeOutConf(int* timeout, int* lpErrCode) {
    static constexpr const char* kKey = "/root/mdagent/starttimeout";
    return read_one_int(
        {__func__, "mdagent", kKey, "TarvosGetIntValue(%s,..%x) error", "===exit=== timeout<%d>",
         "TarvosInitConfig(AGENT_POLICY, %x) error", false, IntReader::kPathCode},
        timeout, lpErrCode, [](int v) {
            if (v >= 10 && v <= 600) return v;
            MDF_TRACE(kSrcConf, kLevelWarning, "timeout <%d> is invalid, will be set to %d", v, 10);
            return 10;
        });
}

// Any number other than 0 becomes 1, so -1 and 7 both give 1 and callers can compare with 1
// directly.
BOOL TarvosGetRecoveryDiffOption(int* lpDiffOption, int* lpErrCode) {
    return read_one_int({__func__, "mdagent", "/root/mdagent/diffoption",
                         "TarvosGetIntValue(%s, 0x%x) error", "===exit=== DiffOption<%d>",
                         "TarvosInitConfig(AGENT_POLICY, 0x%x) error", true, IntReader::kPathCode},
                        lpDiffOption, lpErrCode, [](int v) { return v != 0 ? 1 : 0; });
}

// Unlike the start timeout, this one has no accepted range and is returned exactly as read.
BOOL TarvosGetPingTimeout(int* timeout, int* lpErrCode) {
    return read_one_int({__func__, "mdagent", "/root/mdagent/pingtimeout",
                         "TarvosGetIntValue(%s, 0x%x) error", "===exit=== pingtimeout<%d>",
                         "TarvosInitConfig(AGENT_POLICY, 0x%x) error", true, IntReader::kPathCode},
                        timeout, lpErrCode);
}

// Follows the pattern of TarvosGetPingTimeout: the context's own code is kept and the number is
// returned as it stands.
BOOL TarvosGetCurrentConfirmRetry(int* times, int* lpErrCode) {
    return read_one_int({__func__, "mdagent", "/root/mdagent/curchkretry",
                         "TarvosGetIntValue(%s, 0x%x) error", "===exit=== retry times<%d>",
                         "TarvosInitConfig(AGENT_POLICY, 0x%x) error", true, IntReader::kPathCode},
                        times, lpErrCode);
}

// Both options are on only when configured as exactly 1; 2 or -1 counts as off, which differs from
// the rule in TarvosGetRecoveryDiffOption.
BOOL TarvosGetUlvaneConf(int* lpbothdown, int* lpstandby, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    set_code(lpErrCode, MDFUNC_OK);
    int both = 0, standby = 0;
    ConfigContext ctx({"mdagent"});
    if (!ctx.ok()) {
        MDF_TRACE(kSrcConf, kLevelError, "TarvosInitConfig (%s, 0x%x)", "mdagent", ctx.code());
        // Without a configuration both options are reported as off, so the outputs never stay
        // unset.
        if (lpbothdown != nullptr) *lpbothdown = 0;
        if (lpstandby != nullptr) *lpstandby = 0;
        set_code(lpErrCode, ctx.code());
        MDF_TRACE(kSrcConf, kLevelTrace, "===exit==<0x%x>", ctx.code());
        return FALSE;
    }
    bool last_ok = true;
    for (auto [path, out] : {std::pair{"/root/mdagent/bothdownoption", &both},
                             std::pair{"/root/mdagent/standbyoption", &standby}}) {
        int value = 0, code = 0;
        last_ok = get_int(path, value, code);
        if (!last_ok) {
            MDF_TRACE(kSrcConf, kLevelError, "TarvosGetIntValue\t(%s,0x%x)", path, code);
            set_code(lpErrCode, code);
            // Makes an option that could not be read come out as 0, whatever get_int left in
            // value.
            value = 0;
        }
        *out = value == 1 ? 1 : 0;
    }
    // Either output may be null; both keys are read all the same.
    if (lpbothdown != nullptr) *lpbothdown = both;
    if (lpstandby != nullptr) *lpstandby = standby;
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit=== Ulvane<%d, %d>", both, standby);
    return last_ok ? TRUE : FALSE;
}

// *timeout is written on every path, failures included, so a caller may use it without looking at
// the result. The number is 10 unless a setting from 0 to 25 was read.
BOOL TarvosGetProcTimeout(int* timeout, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    static constexpr const char* kKey = "/root/mdagent/proctimeout";
    int value = 10;
    BOOL result = TRUE;
    ConfigContext ctx({"mdagent"});
    if (!ctx.ok()) {
        MDF_TRACE(kSrcConf, kLevelError, "TarvosInitConfig(AGENT_POLICY, 0x%x) error", ctx.code());
        set_code(lpErrCode, ctx.code());
        result = FALSE;
    } else {
        int code = 0;
        if (!get_int(kKey, value, code)) {
            MDF_TRACE(kSrcConf, kLevelError, "TarvosGetIntValue(%s, 0x%x) error", kKey, code);
            set_code(lpErrCode, code);
            // Restores the default, so that the output does not depend on what the failed read did
            // to value.
            value = 10;
            result = FALSE;
        } else {
            // 0 is accepted here, although other readers treat it as invalid; 26 or -1 becomes 10
            // with a warning and the call still succeeds.
            if (value < 0 || value > 25) {
                MDF_TRACE(kSrcConf, kLevelWarning, "timeout <%d> is invalid, will be set to %d",
                          value, 10);
                value = 10;
            }
            set_code(lpErrCode, MDFUNC_OK);
        }
    }
    if (timeout != nullptr) *timeout = value;
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit=== timeout<%d>", value);
    return result;
}

// Fields are stored one after the other, so a failure at a later key leaves the earlier ones
// filled in. The structure is complete only on TRUE.
BOOL TarvosGetHdDiskHBConf(PG_HD_CONFIG* hdConf, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    const auto fail = MDF_FAILURE_EXIT(kSrcConf, lpErrCode);
    if (hdConf == nullptr) return fail(MDFUNC_ERR_PARAM);
    // Two policies are opened because the keys come from two places: the disk timeout under
    // mdagent, the heartbeat numbers under cluster.
    ConfigContext ctx({"mdagent", "nm"});
    if (!ctx.ok()) {
        MDF_TRACE(kSrcConf, kLevelError, "TarvosInitConfig2(.., %x) error", ctx.code());
        return fail(MDFUNC_ERR_CONFIG);
    }
    int value = 0, code = 0;
    // Leaves the number in value and the error in code, both shared with the enclosing function,
    // so each use must take value before the next read overwrites it.
    auto read = [&](const char* path) {
        if (get_int(path, value, code)) return true;
        MDF_TRACE(kSrcConf, kLevelError, "TarvosGetIntValue(%s,..%x) error", path, code);
        return false;
    };
    // Milliseconds to whole seconds, rounded up.
    auto seconds = [](int ms) { return ms / 1000 + (ms % 1000 > 0 ? 1 : 0); };
    if (!read("/root/mdagent/diskhb/timeout")) return fail(code);
    // Stored in the unit of the configuration; only the two heartbeat numbers below are converted
    // to seconds.
    hdConf->wait = value;
    MDF_TRACE(kSrcConf, kLevelTrace, "iowait<%d>", hdConf->wait);
    if (!read("/root/cluster/heartbeat/timeout")) return fail(code);
    // 30000 gives 30 and 2500 gives 3. Rounding up keeps a short setting such as 200 from turning
    // into 0 seconds.
    hdConf->timeout = seconds(value);
    MDF_TRACE(kSrcConf, kLevelTrace, "timeout<%d>", hdConf->timeout);
    if (!read("/root/cluster/heartbeat/interval")) return fail(code);
    hdConf->interval = seconds(value);
    MDF_TRACE(kSrcConf, kLevelTrace, "interval<%d>", hdConf->interval);
    set_code(lpErrCode, MDFUNC_OK);
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit=== ");
    return TRUE;
}

// Reads five numbers, the program path and three more numbers, in that order. The first key that
// fails ends the call with its code, and what was stored before it stays in the structure.
BOOL TarvosGetConfPerfInfo(NMP_PERF_CONF* lpPerfConf, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    const auto fail = MDF_FAILURE_EXIT(kSrcConf, lpErrCode);
    if (lpPerfConf == nullptr) return fail(MDFUNC_ERR_PARAM);
    ConfigContext ctx({"mdagent", "mdperf"});
    if (!ctx.ok()) {
        MDF_TRACE(kSrcConf, kLevelError, "init config file error<0x%x>", ctx.code());
        return fail(MDFUNC_ERR_CONFIG);
    }
    NMP_PERF_CONF& p = *lpPerfConf;
    // Key holds int32_t pointers, while these two members are stored as uint32_t. The numbers are
    // read into these locals first and converted in the loop.
    int32_t collect_interval = 0, collect_flags = 0;
    struct Key {
        const char* path;
        int32_t* field;
        const char* message;
    };
    // Split from after_path so that the path is read between the two groups; the order decides
    // which of several failures is reported.
    const Key before_path[] = {
        {"/root/mdagent/perf/enable", &p.enable, "Get enable flag from config error. error<0x%x>"},
        {"/root/mdagent/perf/collectinterval", &collect_interval,
         "Get collect interval from config error. error<0x%x>"},
        {"/root/mdagent/perf/perflogsize", &p.perf_logsize,
         "Get perf log size from config error. error<0x%x>"},
        {"/root/mdagent/perf/perflogrotation", &p.perf_logrotation,
         "Get perf logrotaion from config error. error<0x%x>"},
        {"/root/mdagent/perf/collectparam", &collect_flags,
         "Get collect flags from config error. error<0x%x>"},
    };
    const Key after_path[] = {
        {"/root/mdperf/retry/kill", &p.kill_retry,
         "Get kill retry count from config error. error<0x%x>"},
        {"/root/mdperf/retry/ioctl", &p.ioctl_retry,
         "Get ioctl retry count from config error. error<0x%x>"},
        {"/root/mdperf/retry/interval", &p.retry_interval,
         "Get retry interval from config error. error<0x%x>"},
    };
    int value = 0, code = 0;
    for (const Key& k : before_path) {
        if (!get_int(k.path, value, code)) {
            MDF_TRACE(kSrcConf, kLevelError, k.message, code);
            return fail(code);
        }
        *k.field = value;
        // The row is recognised by the address of its local, so the test holds wherever the row
        // stands in the table.
        if (k.field == &collect_interval) p.collect_interval = static_cast<uint32_t>(value);
        if (k.field == &collect_flags) p.collect_flags = static_cast<uint32_t>(value);
    }
    std::string path;
    if (!get_text("/root/mdperf/path", path, code)) {
        MDF_TRACE(kSrcConf, kLevelError, "Get exec path from config error. error<0x%x>", code);
        return fail(code);
    }
    // One byte is kept for the terminator, so a path that does not fit is cut to sizeof p.path - 1
    // characters and the call goes on.
    const size_t len = std::min(path.size(), sizeof p.path - 1);
    std::memcpy(p.path, path.data(), len);
    p.path[len] = '\0';
    for (const Key& k : after_path) {
        if (!get_int(k.path, value, code)) {
            MDF_TRACE(kSrcConf, kLevelError, k.message, code);
            return fail(code);
        }
        *k.field = value;
    }
    set_code(lpErrCode, MDFUNC_OK);
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit===");
    return TRUE;
}

// On success *lpPath holds text that the caller owns and must release with free(), the way
// TarvosGetMOXCoreConf does on its own error path.
BOOL TarvosGetMOXInstallPath(char** lpPath, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    int code = MDFUNC_OK;
    BOOL result = FALSE;
    ConfigContext ctx({"all"});
    // The context is tested before the argument, so a failed context is reported even when lpPath
    // is null as well.
    if (!ctx.ok()) {
        MDF_TRACE(kSrcConf, kLevelError, "init config error<0x%x>", ctx.code());
        code = MDFUNC_ERR_CONFIG;
    } else if (lpPath == nullptr) {
        code = MDFUNC_ERR_PARAM;
    } else if (!TarvosGetCharValue("/root/all/path", lpPath, &code)) {
        MDF_TRACE(kSrcConf, kLevelError, "Get KESTRAVION install path error<0x%x>", code);
    } else {
        result = TRUE;
    }
    set_code(lpErrCode, code);
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit===<0x%x>", code);
    return result;
}

// Gives the path and the core size together or neither of them. On success the path belongs to the
// caller, as with TarvosGetMOXInstallPath.
BOOL TarvosGetMOXCoreConf(char** lpPath, int* lpCoreSize, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    int code = MDFUNC_OK;
    BOOL result = FALSE;
    ConfigContext ctx({"all"});
    if (!ctx.ok()) {
        MDF_TRACE(kSrcConf, kLevelError, "init config error<0x%x>", ctx.code());
        code = MDFUNC_ERR_CONFIG;
    } else if (lpPath == nullptr) {
        code = MDFUNC_ERR_PARAM;
    } else if (!TarvosGetCharValue("/root/all/path", lpPath, &code)) {
        MDF_TRACE(kSrcConf, kLevelError, "Get KESTRAVION install path error<0x%x>", code);
    } else {
        int core = 0;
        if (!get_int("/root/all/core", core, code)) {
            MDF_TRACE(kSrcConf, kLevelError, "Get KESTRAVION core size error<0x%x>", code);
            // The path was already allocated when the second key failed. It is released and the
            // pointer cleared, so the caller has nothing to free after a FALSE.
            free(*lpPath);
            *lpPath = nullptr;
        } else {
            // A null lpCoreSize drops the number, but the key must still be readable for the call
            // to succeed.
            if (lpCoreSize != nullptr) *lpCoreSize = core;
            result = TRUE;
        }
    }
    // Every branch ends here, with code either still MDFUNC_OK or set by the step that failed.
    set_code(lpErrCode, code);
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit===<0x%x>", code);
    return result;
}

// The policy is "rc" although the key lies under /root/cluster; a policy's name need not match the
// path of its keys. The flag is returned as read.
BOOL TarvosGetMoutLock(int* lock, int* lpErrCode) {
    return read_one_int(
        {__func__, "rc", "/root/cluster/exclusion/mount", "Get rc mountlock flag error<0x%x>",
         "===exit=== mountlock flag <%d>", "init config file error<0x%x>", false, IntReader::kCode},
        lock, lpErrCode);
}

}  // extern "C"

namespace {

// The watched alias of a monitor: /root/monitor/KIND@MONITOR/parameters/object.
BOOL monitor_object(const char* func, const char* kind, const char* name, CText& alias,
                    int* lpErrCode, const char* read_fmt, bool path_in_message) {
    trace(kLevelTrace, kSrcConf, __LINE__, func, "===enter===");
    // Checked before the path is built, since an empty name would ask for
    // "/root/monitor/mdw@/parameters/object", which names no monitor.
    if (name == nullptr || *name == '\0') {
        trace(kLevelError, kSrcConf, __LINE__, func, "parameter mdwName<%s> is invalid",
              name ? name : "(null)");
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        trace(kLevelTrace, kSrcConf, __LINE__, func, "===exit==<0x%x>", MDFUNC_ERR_PARAM);
        return FALSE;
    }
    // Kind "mdw" and name "mdw1" give "/root/monitor/mdw@mdw1/parameters/object".
    const std::string path =
        std::string("/root/monitor/") + kind + "@" + name + "/parameters/object";
    // No policy is listed, so no defaults are brought in for this key and the object has to come
    // from the configuration itself.
    ConfigContext ctx({});
    if (!ctx.ok()) {
        trace(kLevelError, kSrcConf, __LINE__, func, "init config file error<0x%x>", ctx.code());
        set_code(lpErrCode, MDFUNC_ERR_CONFIG);
        trace(kLevelTrace, kSrcConf, __LINE__, func, "===exit==<0x%x>", MDFUNC_ERR_CONFIG);
        return FALSE;
    }
    int code = 0;
    if (!get_text(path.c_str(), alias, code)) {
        // path_in_message must agree with read_fmt: true for a format with %s and %x, false for
        // one that takes the code alone.
        if (path_in_message)
            trace(kLevelError, kSrcConf, __LINE__, func, read_fmt, path.c_str(), code);
        else
            trace(kLevelError, kSrcConf, __LINE__, func, read_fmt, code);
        set_code(lpErrCode, code);
        trace(kLevelTrace, kSrcConf, __LINE__, func, "===exit==<0x%x>", code);
        return FALSE;
    }
    // Failures are fully traced above, but the exit line of a success is left to the callers,
    // which word it differently.
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

// Writes at most 1024 bytes, the terminator included. The size of out is not passed in, so a
// caller's buffer must allow for that much; a longer alias is cut to 1023 characters.
void copy_alias(char* out, const char* alias) {
    const size_t len = strnlen(alias, 1023);
    std::memcpy(out, alias, len);
    out[len] = '\0';
}

}  // namespace

extern "C" {

// Returns the alias as allocated text. With a non-null alias pointer the caller takes ownership
// and must release it; after a failure *alias is untouched.
BOOL TarvosGetNMPAliasFromMDW(const char* mdwName, char** alias, int* lpErrCode) {
    CText text;
    if (!monitor_object(__func__, "mdw", mdwName, text, lpErrCode, "Get mdw object error<0x%x>",
                        false))
        return FALSE;
    // Has to stay before release(), after which text no longer holds the string to print.
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit=== mdw object<%s>", text.get());
    if (alias != nullptr) *alias = text.release();
    return TRUE;
}

// Same contract as TarvosGetNMPAliasFromMDW for the "hdw" kind. The failure message here includes
// the path, hence the true at the end of the call.
BOOL TarvosGetNMPAliasFromHDW(const char* hdwName, char** alias, int* lpErrCode) {
    CText text;
    if (!monitor_object(__func__, "hdw", hdwName, text, lpErrCode,
                        "TarvosGetCharValue(%s, %x) error", true))
        return FALSE;
    MDF_TRACE(kSrcConf, kLevelTrace, "hdwname(%s) object(%s)", hdwName, text.get());
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit=== ");
    // With a null alias the string stays with text, so nothing is handed out and the call only
    // shows that the monitor has an object.
    if (alias != nullptr) *alias = text.release();
    return TRUE;
}

// Unlike the mdw and hdw readers, this one copies into a buffer the caller supplies, so there is
// nothing to free. The buffer must meet the 1024-byte limit of copy_alias.
BOOL TarvosGetNMPAliasFromMDNW(const char* mdnwName, char* alias, int* lpErrCode) {
    CText text;
    if (!monitor_object(__func__, "mdnw", mdnwName, text, lpErrCode,
                        "Get nmp name from mdnw name error <0x%x>", false))
        return FALSE;
    if (alias != nullptr) copy_alias(alias, text.get());
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit=== ");
    return TRUE;
}

// The "hdnw" counterpart, with the same buffer rule. After a failure the buffer is not written at
// all, not even with an empty string.
BOOL TarvosGetNMPAliasFromHDNW(const char* hdnwName, char* alias, int* lpErrCode) {
    CText text;
    if (!monitor_object(__func__, "hdnw", hdnwName, text, lpErrCode,
                        "TarvosGetCharValue(%s, %x) error", true))
        return FALSE;
    if (alias != nullptr) copy_alias(alias, text.get());
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit=== ");
    return TRUE;
}

}  // extern "C"

#pragma GCC diagnostic pop
