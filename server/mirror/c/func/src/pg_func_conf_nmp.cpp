// Readers of each mirror's own settings: below "/root/resource/md@ALIAS" or
// "/root/resource/hd@ALIAS" (by the mirror's resource type) with the policy "md" or "hd"
// supplying the defaults. Activation and deactivation settings carry texts behind their
// record in the caller's buffer, negotiated like the driver settings. The file-system-check
// interval lives in the registry, tied to the alias it was counted for.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mdfunc_int.h"
#include "mdfunc_shm.h"
#include "moxreg.h"

// The messages of the key tables are data, handed to the trace as formats.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

using namespace mdfunc;

namespace {

// The per-mirror driver keys, indexed by TarvosGetNmpDriverConfSubInt's key number.
enum DriverKey {
    // The numbering starts at 0 and is part of the interface, since outside callers hand these
    // values to TarvosGetNmpDriverConfSubInt as plain ints. Moving or inserting an entry silently
    // redirects such a caller to another setting, so a new key belongs at the end, just before the
    // count.
    kHbInterval,
    kPingTimeout,
    kHbPort,
    kAck2Port,
    kConnectTimeout,
    kSendTimeout,
    kKeepaliveTime,
    kKeepaliveProbe,
    kKeepaliveInterval,
    kLastUpdateDelay,
    kAckTimeout,
    kRecvNormalTimeout,
    kPort,
    kSendQueueSize,
    kCompress,
    kCompressType,
    kPingRetry,
    kBandLimitMode,
    kBandLimit,
    kSsdCp,
    kSsdDp,
    kSsdDebug,
    kSync,
    kSyncMode,
    kFscopy,
    // Not a key but the number of keys, 25 at present, so key numbers 0 to 24 are accepted. It
    // sizes the suffix table and is the upper bound in the range check, which keeps the two in
    // step.
    kDriverKeyCount
};

// Position in this table is the key number, so the order has to match DriverKey line by line:
// kHbPort is 2 and picks the third text, "/parameters/mddriver/hbport". The compiler rejects a
// surplus entry but not a missing one. A short table would end in null pointers, which must not be
// appended to a std::string.
constexpr const char* kDriverSuffix[kDriverKeyCount] = {
    "/parameters/mddriver/hbinterval",
    "/parameters/mddriver/pingtimeout",
    "/parameters/mddriver/hbport",
    "/parameters/mddriver/ack2port",
    "/parameters/mddriver/connecttimeout",
    "/parameters/mddriver/sendtimeout",
    "/parameters/mddriver/keepalive/timeout",
    "/parameters/mddriver/keepalive/prob",
    "/parameters/mddriver/keepalive/interval",
    "/parameters/mddriver/lupdatedelay",
    "/parameters/mddriver/acktimeout",
    "/parameters/mddriver/recvnormaltimeout",
    "/parameters/mddriver/port",
    "/parameters/mddriver/sendqueuesize",
    "/parameters/mddriver/compress",
    "/parameters/mddriver/compresstype",
    "/parameters/mddriver/pingretry",
    "/parameters/mddriver/bandlimit/mode",
    "/parameters/mddriver/bandlimit/limit",
    "/parameters/mddriver/ssd/cp",
    "/parameters/mddriver/ssd/dp",
    "/parameters/mddriver/ssd/debug",
    "/parameters/mddriver/sync",
    "/parameters/mddriver/syncmode",
    "/parameters/mddriver/fscopy",
};

// The common head of a per-mirror reader: alias check (when asked), base and policy, and the
// context; on failure the code is set and the early exit line written.
class MirrorReader {
  public:
    // A constructor cannot return a result, so every failure here records its code through fail()
    // and leaves ready_ false. The callers therefore test ready() first and return a bare FALSE,
    // because the code and the exit line have already been written. The three steps depend on each
    // other: the alias yields the base and the policy, and the policy opens the context.
    MirrorReader(const char* func, const char* alias, int* err, bool check_alias = true)
        : func_(func), alias_(alias ? alias : ""), err_(err) {
        trace(kLevelTrace, kSrcConf, __LINE__, func_, "===enter===");
        if (check_alias && (alias == nullptr || *alias == '\0')) {
            trace(kLevelError, kSrcConf, __LINE__, func_, "parameter nmpAlias<%s> is invalid",
                  alias ? alias : "(null)");
            fail(MDFUNC_ERR_PARAM);
            return;
        }
        int code = 0;
        if (!mirror_base(alias, base_, code)) {
            trace(kLevelError, kSrcConf, __LINE__, func_,
                  "TarvosGetShmNmpTypeFromAlias(%s, .., %x) error", alias_.c_str(), code);
            fail(code);
            return;
        }
        // The context is built late, through the optional, because its policy is known only once
        // mirror_base has filled base_. When it does not come up, its own code goes to the trace
        // while the caller receives the general MDFUNC_ERR_CONFIG.
        ctx_.emplace(std::initializer_list<const char*>{base_.policy});
        if (!ctx_->ok()) {
            trace(kLevelError, kSrcConf, __LINE__, func_, "init config file error<0x%x>",
                  ctx_->code());
            fail(MDFUNC_ERR_CONFIG);
            return;
        }
        // Reached only when alias, base and context are all in order; the three early returns
        // above leave the flag at its initial false.
        ready_ = true;
    }
    bool ready() const { return ready_; }
    const std::string& base() const { return base_.base; }
    const MirrorBase& mirror() const { return base_; }
    const char* alias() const { return alias_.c_str(); }
    // Joins the mirror's base and a suffix without adding a separator, so each suffix has to begin
    // with a slash. The result is a temporary: key(...).c_str() may be passed straight to a call,
    // but a pointer that is needed longer requires a named string, as with rfsck_key below.
    std::string key(const char* suffix) const { return base_.base + suffix; }

    // Always returns FALSE, so that a reader can store the code, write the exit line and leave in
    // one statement: return r.fail(code).
    BOOL fail(int code) {
        set_code(err_, code);
        trace(kLevelTrace, kSrcConf, __LINE__, func_, "===exit==<0x%x>", code);
        return FALSE;
    }
    // Only stores the success code. Unlike fail() it writes no exit line, so the readers trace
    // their own, some of them with the value they read.
    void ok() { set_code(err_, MDFUNC_OK); }

  private:
    // Kept as a bare pointer, so the text must outlive the reader. The __func__ of the calling
    // function qualifies, as it has static storage. The alias, in contrast, is copied, with a null
    // one held as an empty string so that it can be printed.
    const char* func_;
    std::string alias_;
    int* err_;
    MirrorBase base_;
    // Held as a member so that the context exists for as long as the reader does. That is why each
    // function declares its reader first and keeps it in scope until the last key has been read.
    std::optional<ConfigContext> ctx_;
    bool ready_ = false;
};

// A text key: the text, or false with code and the message (format takes code and alias).
bool read_text(const MirrorReader& r, const char* func, const char* suffix, const char* message,
               std::string& out, int& code) {
    if (get_text(r.key(suffix).c_str(), out, code)) return true;
    trace(kLevelError, kSrcConf, __LINE__, func, message, code, r.alias());
    return false;
}

// The integer counterpart of read_text, with the same argument order for the message: code first,
// then alias. The value passes through a local, so a failed read leaves the caller's field as it
// was.
bool read_int(const MirrorReader& r, const char* func, const char* suffix, const char* message,
              int32_t& out, int& code) {
    int value = 0;
    if (get_int(r.key(suffix).c_str(), value, code)) {
        out = value;
        return true;
    }
    trace(kLevelError, kSrcConf, __LINE__, func, message, code, r.alias());
    return false;
}

// Copies texts behind a record and returns where each starts.
std::vector<char*> place_texts(void* record, size_t record_size,
                               const std::vector<const std::string*>& texts) {
    std::vector<char*> out;
    // Texts begin directly after the record, each with its terminating zero and with no padding
    // between them. Nothing is bounds-checked here: the caller must have compared its buffer with
    // texts_size() for the same list. The returned pointers follow the order of the list and point
    // into that buffer, so a byte copy of the buffer would still refer to the original.
    char* at = static_cast<char*>(record) + record_size;
    for (const std::string* t : texts) {
        std::memcpy(at, t->c_str(), t->size() + 1);
        out.push_back(at);
        at += t->size() + 1;
    }
    return out;
}

// Must count exactly what place_texts writes, one terminating zero per text included. Two texts of
// 10 and 0 characters need the record size plus 11 plus 1, so an empty option still takes a byte.
uint32_t texts_size(size_t record_size, const std::vector<const std::string*>& texts) {
    size_t need = record_size;
    for (const std::string* t : texts) need += t->size() + 1;
    return static_cast<uint32_t>(need);
}

}  // namespace

extern "C" {

BOOL TarvosGetActiveTimeoutValue(const char* nmpAlias, LPPG_ACTIVE_TIME lpActiveTimeout,
                                 uint32_t* size, int* lpErrCode) {
    MirrorReader r(__func__, nmpAlias, lpErrCode);
    if (!r.ready()) return FALSE;
    if (size == nullptr) return r.fail(MDFUNC_ERR_PARAM);
    int code = 0;
    std::string mount_path, fsck_path, fsck_option, rfsck_path, xfs_path, xfs_option;
    // The texts are read before the buffer is looked at because the required size depends on their
    // lengths. This also means that a missing text key is reported ahead of a short buffer.
    if (!read_text(r, __func__, "/parameters/mount/path",
                   "Get mount path error<0x%x>, nmpAlias<%s>", mount_path, code) ||
        !read_text(r, __func__, "/parameters/fsck/path", "Get fsck path error<0x%x>, nmpAlias<%s>",
                   fsck_path, code) ||
        !read_text(r, __func__, "/parameters/fsck/option",
                   "Get fsck option error<0x%x>, nmpAlias<%s>", fsck_option, code))
        return r.fail(code);
    const std::string rfsck_key = r.key("/parameters/fsck/reiserfs");
    // The one text of this record that may be absent. The error is traced, but the command name
    // "reiserfsck" stands in and the reading goes on; the other five texts end the call when they
    // cannot be read.
    if (!get_text(rfsck_key.c_str(), rfsck_path, code)) {
        rfsck_path = "reiserfsck";
        MDF_TRACE(
            kSrcConf, kLevelError,
            "Get reiserfsck path error<0x%x>, nmpAlias<%s>, rfsckpath <%s>, path<%s>,mdpath<%s>",
            code, r.alias(), rfsck_path.c_str(), rfsck_key.c_str(), r.base().c_str());
    }
    if (!read_text(r, __func__, "/parameters/fsck/xfs",
                   "Get xfsrepair path error<0x%x>, nmpAlias<%s>", xfs_path, code) ||
        !read_text(r, __func__, "/parameters/fsck/xfsoption",
                   "Get xfsrepair option error<0x%x>, nmpAlias<%s>", xfs_option, code))
        return r.fail(code);
    const std::vector<const std::string*> texts{&mount_path, &fsck_path, &fsck_option,
                                                &rfsck_path, &xfs_path,  &xfs_option};
    const uint32_t need = texts_size(sizeof(PG_ACTIVE_TIME), texts);
    // A null buffer or a short size is how a caller asks for the length: the needed size is stored
    // and the call fails with MDFUNC_ERR_SIZE. The settings are read afresh on the second call, so
    // a text that has grown meanwhile can produce that code again, and a caller should be ready to
    // repeat.
    if (lpActiveTimeout == nullptr || *size < need) {
        // Only a real buffer with a non-zero but insufficient size is traced as an error. A null
        // buffer or a size of 0 counts as a plain question about the length and stays out of the
        // error trace.
        if (lpActiveTimeout != nullptr && *size != 0)
            MDF_TRACE(kSrcConf, kLevelError, "size error. size<%d> need size<%d>",
                      static_cast<int>(*size), static_cast<int>(need));
        *size = need;
        return r.fail(MDFUNC_ERR_SIZE);
    }
    PG_ACTIVE_TIME& a = *lpActiveTimeout;
    struct Key {
        const char* suffix;
        int32_t* field;
        const char* message;
    };
    // Each row ties a key to a field of the caller's own record, so values land there as they are
    // read. If a later key fails, the fields before it are already overwritten; the record is to
    // be used only after TRUE.
    const Key before[] = {
        {"/parameters/fsck/xfstimeout", &a.xfsTimeout, "Get xfs timeout error<0x%x>, nmpAlias<%s>"},
        {"/parameters/mount/xfsaction", &a.xfsMountAction,
         "Get xfs mount action error<0x%x>, nmpAlias<%s>"},
        {"/parameters/mount/timeout", &a.mountTimeout,
         "Get mount timeout error<0x%x>, nmpAlias<%s>"},
        {"/parameters/mount/retry", &a.mountRetry,
         "Get mount retry time error<0x%x>, nmpAlias<%s>"},
        {"/parameters/fsck/timeout", &a.fsckTimeout, "Get fsck timeout error<0x%x>, nmpAlias<%s>"},
        {"/parameters/fsck/timing", &a.fsckTiming, "Get fsck timing error<0x%x>, nmpAlias<%s>"},
        {"/parameters/fsck/interval", &a.fsckInterval,
         "Get fsck interval error<0x%x>, nmpAlias<%s>"},
        {"/parameters/mount/action", &a.mountaction, "Get mount action error<0x%x>, nmpAlias<%s>"},
    };
    for (const Key& k : before)
        if (!read_int(r, __func__, k.suffix, k.message, *k.field, code)) return r.fail(code);
    const std::vector<char*> placed = place_texts(lpActiveTimeout, sizeof(PG_ACTIVE_TIME), texts);
    // The indexes repeat the order of the texts list above, so a new text has to be added at the
    // same position in both places. The record receives pointers into the caller's buffer, not
    // separate allocations, and there is nothing to free one by one.
    a.mountPath = placed[0];
    a.fsckPath = placed[1];
    a.fsckOption = placed[2];
    a.rfsckPath = placed[3];
    a.xfsRepairPath = placed[4];
    a.xfsRepairOption = placed[5];
    if (!read_int(r, __func__, "/parameters/fsck/rebuildopt",
                  "Get fsck rebuildopt error<0x%x>, nmpAlias<%s>", a.rebuildopt, code) ||
        !read_int(r, __func__, "/parameters/fsck/fixopt",
                  "Get fsck fixopt error<0x%x>, nmpAlias<%s>", a.fixopt, code))
        return r.fail(code);
    r.ok();
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit===<0x%x>", MDFUNC_OK);
    return TRUE;
}

// Follows the same negotiation as TarvosGetActiveTimeoutValue: texts first, then the size check,
// then the numbers. All three texts are required here, with no fallback. The pointers are set
// after the last number has been read, so a failing number returns before any text is placed.
BOOL TarvosGetDeactiveTimeoutValue(const char* nmpAlias, LPPG_DEACTIVE_TIME lpDeactiveTimeout,
                                   uint32_t* size, int* lpErrCode) {
    MirrorReader r(__func__, nmpAlias, lpErrCode);
    if (!r.ready()) return FALSE;
    if (size == nullptr) return r.fail(MDFUNC_ERR_PARAM);
    int code = 0;
    std::string umount_path, umount_action, rel_path;
    if (!read_text(r, __func__, "/parameters/umount/path",
                   "Get umount path error<0x%x>, nmpAlias<%s>", umount_path, code) ||
        !read_text(r, __func__, "/parameters/umount/action",
                   "Get umount failed action error<0x%x>, nmpAlias<%s>", umount_action, code) ||
        !read_text(r, __func__, "/parameters/relpath/path",
                   "Get relpath path error<0x%x>, nmpAlias<%s>", rel_path, code))
        return r.fail(code);
    const std::vector<const std::string*> texts{&umount_path, &umount_action, &rel_path};
    const uint32_t need = texts_size(sizeof(PG_DEACTIVE_TIME), texts);
    if (lpDeactiveTimeout == nullptr || *size < need) {
        if (lpDeactiveTimeout != nullptr && *size != 0)
            MDF_TRACE(kSrcConf, kLevelError, "size error. size<%d> need size<%d>",
                      static_cast<int>(*size), static_cast<int>(need));
        *size = need;
        return r.fail(MDFUNC_ERR_SIZE);
    }
    PG_DEACTIVE_TIME& d = *lpDeactiveTimeout;
    if (!read_int(r, __func__, "/parameters/umount/timeout",
                  "Get umount timeout error<0x%x>, nmpAlias<%s>", d.umountTimeout, code) ||
        !read_int(r, __func__, "/parameters/umount/retry",
                  "Get umount retry error<0x%x>, nmpAlias<%s>", d.umountRetry, code) ||
        !read_int(r, __func__, "/parameters/relpath/timeout",
                  "Get relpath timeout error<0x%x>, nmpAlias<%s>", d.relPathTimeout, code) ||
        !read_int(r, __func__, "/parameters/umount/interval",
                  "Get umount interval error<0x%x>, nmpAlias<%s>", d.umountInterval, code))
        return r.fail(code);
    const std::vector<char*> placed =
        place_texts(lpDeactiveTimeout, sizeof(PG_DEACTIVE_TIME), texts);
    d.umountPath = placed[0];
    d.umountAction = placed[1];
    d.relPath = placed[2];
    r.ok();
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit===<0x%x>", MDFUNC_OK);
    return TRUE;
}

BOOL TarvosGetRosetConfig(const char* nmpAlias, PMOX_ROSET proset, int* lpErrCode) {
    MirrorReader r(__func__, nmpAlias, lpErrCode);
    if (!r.ready()) return FALSE;
    if (proset == nullptr) return r.fail(MDFUNC_ERR_PARAM);
    int code = 0;
    char* install = nullptr;
    if (!TarvosGetMOXInstallPath(&install, &code)) {
        MDF_TRACE(kSrcConf, kLevelError, "get install config file error<0x%x>", code);
        return r.fail(code);
    }
    CText owned(install);
    std::string command;
    if (!get_text(r.key("/parameters/roset/path").c_str(), command, code)) {
        MDF_TRACE(kSrcConf, kLevelError, "Get roset path error<0x%x>", code);
        return r.fail(code);
    }
    // The configured command is relative to the install directory: an install path of "/opt/x" and
    // a command of "bin/y" give "/opt/x/bin/y".
    const std::string whole = std::string(install) + "/" + command;
    // One byte of the fixed array is kept for the terminating zero, so an array of 8 bytes would
    // take at most 7 characters. A longer path is refused as a configuration error, not cut, since
    // a shortened path would name a different file.
    if (whole.size() > sizeof proset->path - 1) {
        MDF_TRACE(kSrcConf, kLevelError, "Get roset path error<0x%x>", MDFUNC_ERR_CONFIG);
        return r.fail(MDFUNC_ERR_CONFIG);
    }
    int to = 0;
    if (!get_int(r.key("/parameters/roset/timeout").c_str(), to, code)) {
        MDF_TRACE(kSrcConf, kLevelError, "Get roset timeout error<0x%x>", code);
        return r.fail(code);
    }
    // Both values are in hand before the record is touched, so a failure in any step above leaves
    // the caller's record unchanged.
    std::memcpy(proset->path, whole.c_str(), whole.size() + 1);
    proset->to = to;
    r.ok();
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit===<0x%x>", MDFUNC_OK);
    return TRUE;
}

// Shared body for settings made of one integer. The function name comes in as a parameter so that
// the trace shows the public entry point and not this helper. The message must take the code first
// and the key second, the reverse of mirror_switch, so the formats of the two cannot be swapped.
static BOOL one_mirror_int(const char* func, const char* alias, const char* suffix,
                           const char* message, const char* exit_fmt, int* out, int* lpErrCode) {
    MirrorReader r(func, alias, lpErrCode);
    if (!r.ready()) return FALSE;
    int code = 0, value = 0;
    const std::string key = r.key(suffix);
    if (!get_int(key.c_str(), value, code)) {
        trace(kLevelError, kSrcConf, __LINE__, func, message, code, key.c_str());
        return r.fail(code);
    }
    // A null output is accepted: the key is still read and its errors reported, which lets a
    // caller merely check that the setting exists.
    if (out != nullptr) *out = value;
    r.ok();
    trace(kLevelTrace, kSrcConf, __LINE__, func, exit_fmt, value);
    return TRUE;
}

BOOL TarvosGetMkfsConf(const char* nmpAlias, int* lpMkfsAct, int* lpErrCode) {
    return one_mirror_int(__func__, nmpAlias, "/parameters/mkfs",
                          "Get mkfs action flag error<0x%x>, Path<%s>", "mkfs action<%d>",
                          lpMkfsAct, lpErrCode);
}

BOOL TarvosGetFirstRecoveryConf(const char* nmpAlias, int* lpFirstRecovery, int* lpErrCode) {
    return one_mirror_int(__func__, nmpAlias, "/parameters/fullcopy",
                          "Get full copy action flag error<0x%x>, path<%s>",
                          "===exit=== first recovery conf <%d>", lpFirstRecovery, lpErrCode);
}

BOOL TarvosGetConfCheckNmpHolders(const char* nmpAlias, PG_NMP_HOLDERS_CONF* lpHolder,
                                  int* lpErrCode) {
    // The values are assigned by position, so they depend on the order in which the structure
    // declares its members.
    const PG_NMP_HOLDERS_CONF preset{1, 3, 1, 2, 1, 10, 1, 1};
    // Stored before anything can fail, so a caller that ignores the result still holds usable
    // numbers, even for an unknown alias or a configuration that does not open. The null check
    // that reports an error comes after the reader, which means a bad alias is reported first.
    if (lpHolder != nullptr) *lpHolder = preset;
    MirrorReader r(__func__, nmpAlias, lpErrCode);
    if (!r.ready()) return FALSE;
    if (lpHolder == nullptr) return r.fail(MDFUNC_ERR_PARAM);
    struct Key {
        const char* suffix;
        int32_t* field;
        const char* message;
    };
    const Key keys[] = {
        {"/parameters/holder/check", &lpHolder->check, "Get holder check flag error<0x%x>"},
        {"/parameters/holder/retry", &lpHolder->retry, "Get holder retry count error<0x%x>"},
        {"/parameters/holder/wait", &lpHolder->wait, "Get holder wait retry scond error<0x%x>"},
        {"/parameters/holder/max", &lpHolder->max, "Get holder max holders limit error<0x%x>"},
        {"/parameters/holder/log", &lpHolder->log, "Get holder mirkern log flag error<0x%x>"},
        {"/parameters/holder/umountcheck/interval", &lpHolder->check_interval,
         "Get holder interval of check after umount-abnormal error<0x%x>"},
        {"/parameters/holder/umountcheck/busy", &lpHolder->check_busy,
         "Get holder busy wait mode error<0x%x>"},
        {"/parameters/holder/umountcheck/log", &lpHolder->check_log,
         "Get holder log of wait error<0x%x>"},
    };
    // Unlike the other tables, a key that cannot be read does not end the loop. It is traced, its
    // field keeps the preset, and the function still returns TRUE with MDFUNC_OK, so the caller
    // cannot tell a configured value from a preset one except through the trace.
    for (const Key& k : keys) {
        int value = 0, code = 0;
        if (get_int(r.key(k.suffix).c_str(), value, code))
            *k.field = value;
        else
            MDF_TRACE(kSrcConf, kLevelError, k.message, code);
    }
    r.ok();
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit==<0x%x>", MDFUNC_OK);
    return TRUE;
}

// Takes a finished base path instead of an alias and opens no context of its own; mirror_switch
// and TarvosGetDriverNmpConf call it while their MirrorReader holds one. It also writes no trace,
// leaving the message to the caller, who knows which setting was wanted.
BOOL TarvosGetNmpDriverConfSubInt(const char* basePath, int keynum, int* value, int* lpErrCode) {
    set_code(lpErrCode, 0);
    // The key number indexes the suffix table directly, so this test must come before the lookup:
    // 24 is the last one accepted, while -1 and 25 are refused.
    if (basePath == nullptr || keynum < 0 || keynum >= kDriverKeyCount) {
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    const std::string key = std::string(basePath) + kDriverSuffix[keynum];
    int code = 0, read = 0;
    if (!get_int(key.c_str(), read, code)) {
        set_code(lpErrCode, code);
        return FALSE;
    }
    if (value != nullptr) *value = read;
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosGetNmpDriverSSDFlags(const char* basePath, LPPG_DRIVER_NMP_CONF lpDriverConf,
                                int* lpErrCode) {
    if (lpDriverConf == nullptr) {
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    const std::pair<int, int32_t*> keys[] = {{kSsdCp, &lpDriverConf->ssd_cp},
                                             {kSsdDp, &lpDriverConf->ssd_dp},
                                             {kSsdDebug, &lpDriverConf->ssd_debug}};
    // Stops at the first key that fails, leaving the flags before it already stored. A null base
    // path is not tested here: the inner call refuses it with MDFUNC_ERR_PARAM, which is why the
    // trace below has to cope with null.
    for (const auto& [keynum, field] : keys) {
        int code = 0, value = 0;
        if (!TarvosGetNmpDriverConfSubInt(basePath, keynum, &value, &code)) {
            MDF_TRACE(kSrcConf, kLevelError, "TarvosGetIntValue(%s,...) keynum=%d error<0x%x>",
                      kDriverSuffix[keynum], keynum, code);
            MDF_TRACE(kSrcConf, kLevelError, "TarvosGetNmpSSDFlagsSub(%s,...) error<0x%x>",
                      basePath ? basePath : "(null)", code);
            set_code(lpErrCode, code);
            return FALSE;
        }
        *field = value;
    }
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosGetDriverNmpConf(const char* mdalias, LPPG_DRIVER_NMP_CONF lpDriverConf,
                            int* lpErrCode) {
    MirrorReader r(__func__, mdalias, lpErrCode);
    if (!r.ready()) return FALSE;
    if (lpDriverConf == nullptr) return r.fail(MDFUNC_ERR_PARAM);
    PG_DRIVER_NMP_CONF& c = *lpDriverConf;
    // The length is capped at one less than the array, which leaves room for the zero written
    // below; a longer alias is stored shortened. The pointer cannot be null at this point, because
    // the reader has already refused a null or empty alias.
    const size_t len = strnlen(mdalias, sizeof c.mdalias - 1);
    std::memcpy(c.mdalias, mdalias, len);
    c.mdalias[len] = '\0';
    const std::string base = r.base();
    int code = 0, value = 0;
    // The lambdas share value and code. A successful read overwrites value, so it has to be copied
    // into its field before the next read, and plain_fail reports the code of the latest read.
    auto read = [&](int keynum) {
        return TarvosGetNmpDriverConfSubInt(base.c_str(), keynum, &value, &code) == TRUE;
    };
    auto plain_fail = [&](int keynum) {
        const std::string key = base + kDriverSuffix[keynum];
        MDF_TRACE(kSrcConf, kLevelError, "TarvosGetIntValue(%s,...) error<0x%x>", key.c_str(),
                  code);
        return r.fail(code);
    };
    if (!read(kHbInterval)) {
        const std::string key = base + kDriverSuffix[kHbInterval];
        MDF_TRACE(kSrcConf, kLevelError, "TarvosGetIntValue(%s) error<0x%x>", key.c_str(), code);
        return r.fail(code);
    }
    c.hb_interval = value;
    if (!read(kPingTimeout)) return plain_fail(kPingTimeout);
    c.hb_recv_timeout = value;
    // Ports below 1024 are the system's; 65535 is left to the peer's ephemeral range.
    struct Port {
        int keynum;
        int32_t* field;
        const char* message;
    };
    const Port ports[] = {
        {kHbPort, &c.hb_port, "TarvosGetIntValue(%s,...) , error<0x%x>, hb_port<%d>"},
        {kAck2Port, &c.ack2port, "TarvosGetIntValue(%s,...) , error<0x%x>, ack2port<%d>"},
    };
    auto read_port = [&](const Port& p) {
        // Cleared because a failed read leaves value alone, and the trace below would otherwise
        // show the previous setting's number as the port.
        value = 0;
        const bool ok = read(p.keynum);
        // Both limits are inclusive: 1024 and 65534 pass, 1023 and 65535 do not. Ports are never
        // replaced by a default; a value out of range fails the whole call.
        if (ok && value >= 1024 && value <= 65534) {
            *p.field = value;
            return true;
        }
        const std::string key = base + kDriverSuffix[p.keynum];
        MDF_TRACE(kSrcConf, kLevelError, p.message, key.c_str(), code, value);
        // A port that was read but lies out of range comes with a success code, so an error has to
        // be put in its place, or the caller would get FALSE together with MDFUNC_OK. A failed
        // read keeps its own code.
        if (ok) code = MDFUNC_ERR_CONFIG;
        return false;
    };
    for (const Port& p : ports)
        if (!read_port(p)) return r.fail(code);
    const std::pair<int, int32_t*> plain[] = {
        {kConnectTimeout, &c.connect_timeout},
        {kSendTimeout, &c.send_timeout},
        {kKeepaliveTime, &c.keepalive_time},
        {kKeepaliveProbe, &c.keepalive_probe},
        {kKeepaliveInterval, &c.keepalive_intval},
        {kLastUpdateDelay, &c.lastupdate_delay},
        {kAckTimeout, &c.ack_timeout},
        {kRecvNormalTimeout, &c.receive_normal_timeout},
    };
    for (const auto& [keynum, field] : plain) {
        if (!read(keynum)) return plain_fail(keynum);
        *field = value;
    }
    if (!read_port({kPort, &c.port, "TarvosGetIntValue(%s,...) error<0x%x>, port<%d>"}))
        return r.fail(code);
    if (!read(kSendQueueSize)) return plain_fail(kSendQueueSize);
    c.send_queue_size = static_cast<uint32_t>(value);
    // The comparison is made on the unsigned value, so negative settings are caught as well: -1
    // becomes 4294967295, exceeds 999999 and is replaced by 65535. Zero and 999999 are kept as
    // configured.
    if (c.send_queue_size > 999999) {
        MDF_TRACE(kSrcConf, kLevelWarning,
                  "send_queue_size<%u> invaild, set to default value<65535>", c.send_queue_size);
        c.send_queue_size = 65535;
    }
    const std::pair<int, int32_t*> more[] = {{kCompress, &c.compress_flag},
                                             {kCompressType, &c.compress_type},
                                             {kPingRetry, &c.hb_recv_retry},
                                             {kBandLimitMode, &c.band_limit_mode}};
    for (const auto& [keynum, field] : more) {
        if (!read(keynum)) return plain_fail(keynum);
        *field = value;
    }
    // A mode other than 0 or 1 is corrected and not refused: 2 becomes 0. This has to precede the
    // test below, which decides by the corrected mode whether the limit is read at all.
    if (c.band_limit_mode != 0 && c.band_limit_mode != 1) {
        MDF_TRACE(kSrcConf, kLevelWarning, "band_limit_mode<%u> invaild, set to default value<%d>",
                  static_cast<unsigned>(c.band_limit_mode), 0);
        c.band_limit_mode = 0;
    }
    // With mode 0 the limit key is not read, so its absence is no error and the field is a defined
    // 0. With mode 1 the key is required, yet a value outside 0 to 999999 merely falls back to 0:
    // 1000000 gives 0, with a warning.
    c.band_limit = 0;
    if (c.band_limit_mode == 1) {
        if (!read(kBandLimit)) return plain_fail(kBandLimit);
        if (value < 0 || value > 999999) {
            MDF_TRACE(kSrcConf, kLevelWarning, "band_limit<%u> invaild, set to default value<%d>",
                      static_cast<unsigned>(value), 0);
            value = 0;
        }
        c.band_limit = value;
    }
    if (!TarvosGetNmpDriverSSDFlags(base.c_str(), lpDriverConf, &code)) {
        MDF_TRACE(kSrcConf, kLevelError, "TarvosGetNmpSSDFlags error<0x%x>", code);
        return r.fail(code);
    }
    r.ok();
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit====");
    return TRUE;
}

// Like one_mirror_int, but selected by a driver key number, and its message takes the key first
// and the code second.
static BOOL mirror_switch(const char* func, const char* alias, int keynum, const char* message,
                          const char* exit_fmt, int* out, int* lpErrCode) {
    MirrorReader r(func, alias, lpErrCode);
    if (!r.ready()) return FALSE;
    int code = 0, value = 0;
    if (!TarvosGetNmpDriverConfSubInt(r.base().c_str(), keynum, &value, &code)) {
        const std::string key = r.base() + kDriverSuffix[keynum];
        trace(kLevelError, kSrcConf, __LINE__, func, message, key.c_str(), code);
        // The precise code of the read goes to the trace only; callers of the switch readers see
        // MDFUNC_ERR_CONFIG whatever the cause was.
        return r.fail(MDFUNC_ERR_CONFIG);
    }
    if (out != nullptr) *out = value;
    r.ok();
    trace(kLevelTrace, kSrcConf, __LINE__, func, exit_fmt, value);
    return TRUE;
}

BOOL TarvosGetConfNMPSyncFlag(const char* nmpAlias, int* nmpSyncFlag, int* lpErrCode) {
    return mirror_switch(__func__, nmpAlias, kSync, "TarvosGetIntValue(%s,...) error<0x%x>",
                         "===exit=== NMP sync flag <%d>", nmpSyncFlag, lpErrCode);
}

BOOL TarvosGetConfNMPSyncModeFlag(const char* nmpAlias, int* nmpSyncModeFlag, int* lpErrCode) {
    return mirror_switch(__func__, nmpAlias, kSyncMode,
                         "TarvosGetIntValue(%s,...) error.  error<0x%x>",
                         "===exit=== NMP sync modeflag <%d>", nmpSyncModeFlag, lpErrCode);
}

// Two steps, index to alias and alias to flag, each with a result code of its own, so the caller
// can tell which one failed. The inner codes are kept in a local and appear only in the trace.
BOOL TarvosGetConfNMPSyncModeFlagFromNmpIndex(int nmpIndex, int* nmpSyncModeFlag, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter=== nmpIndex<%d>", nmpIndex);
    char alias[32] = {};
    int code = MDFUNC_OK;
    if (!TarvosGetShmAliasFromNmpIndex(nmpIndex, alias, &code)) {
        MDF_TRACE(kSrcConf, kLevelError, "TarvosGetShmAliasFromNmpIndex(%d,...,0x%0x) error.",
                  nmpIndex, code);
        set_code(lpErrCode, MDFUNC_ERR_ADMIN_INDEX);
        return FALSE;
    }
    if (!TarvosGetConfNMPSyncModeFlag(alias, nmpSyncModeFlag, &code)) {
        MDF_TRACE(kSrcConf, kLevelError, "TarvosGetConfNMPSyncModeFlag(%s,...,0x%0x) error.", alias,
                  code);
        set_code(lpErrCode, MDFUNC_ERR_ADMIN_SYNCMODE);
        return FALSE;
    }
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosGetConfNmpFscopyFlag(const char* nmpalias, int* fscopyflag, int* lpErrCode) {
    return mirror_switch(__func__, nmpalias, kFscopy,
                         "TarvosGetIntValue(%s,...) error.  error<0x%x>",
                         "===exit=== NMP fscopy flag <%d>", fscopyflag, lpErrCode);
}

// Recovery schedules are not configurable: both answer TRUE and touch nothing.
BOOL TarvosGetConfScheduleFlag(const char*, int*, int*) {
    return TRUE;
}
BOOL TarvosGetConfScheduleDetailInfo(const char*, LPPG_SCHEDULE_DETAIL_INFO, int*) {
    return TRUE;
}

}  // extern "C"

namespace {

// An open registry of one type, closed when the owner goes.
class Registry {
  public:
    // Opening happens here and may fail without an exception, so the owner must look at rc()
    // before using the registry. The type name is kept as a pointer and used again on closing; the
    // callers declare their MirrorBase outside the block, so it is still there by then.
    explicit Registry(const char* type) : type_(type), rc_(reg_init(type)) {}
    ~Registry() {
        // Only a registry that was opened gets closed. A failure to close is traced and otherwise
        // ignored, because the result of the call is already settled.
        if (rc_ != 0) return;
        const int rc = reg_term(type_);
        if (rc != 0) MDF_TRACE(kSrcConf, kLevelError, "reg_term() failed ignore. (nret=%d)", rc);
    }
    // Copying is ruled out because two owners would each call reg_term for a single reg_init.
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    int rc() const { return rc_; }

  private:
    const char* type_;
    int rc_;
};

// Stores the alias as the entry's device and the interval; 0 or the failing code.
int store_interval(const char* type, const char* alias, int interval) {
    int rc = reg_set_value(type, alias, "device", REG_KIND_TEXT,
                           static_cast<int>(strlen(alias)) + 1, alias, 0);
    if (rc != 0) {
        MDF_TRACE(kSrcConf, kLevelError, "reg_set_value(device) failed. (ret=%d)", rc);
        return MDFUNC_ERR_REG_WRITE;
    }
    int32_t value = interval;
    rc = reg_set_value(type, alias, "fsckinterval", REG_KIND_INT, sizeof value, &value, 0);
    if (rc != 0) {
        MDF_TRACE(kSrcConf, kLevelError, "reg_set_value(fsckinterval) failed. (ret=%d)", rc);
        return MDFUNC_ERR_REG_WRITE;
    }
    return 0;
}

}  // namespace

extern "C" {

BOOL TarvosGetRegFsckInterval(const char* nmpAlias, int* interval, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    MirrorBase mb;
    int code = 0;
    if (!mirror_base(nmpAlias, mb, code)) {
        MDF_TRACE(kSrcConf, kLevelError, "TarvosGetShmNmpTypeFromAlias(%s, .., %x) error",
                  nmpAlias ? nmpAlias : "(null)", code);
        set_code(lpErrCode, code);
        MDF_TRACE(kSrcConf, kLevelTrace, "===exit==<0x%x>", code);
        return FALSE;
    }
    // Success is set in advance and replaced by the branches below, so the last branch, which
    // simply reads the value, has no code to store.
    set_code(lpErrCode, MDFUNC_OK);
    BOOL result = FALSE;
    {
        // The inner block limits the registry's lifetime: it is closed at the end of the block,
        // before the exit line is traced. Each condition in the chain relies on the ones before it
        // having passed, so the order of the branches matters.
        Registry reg(mb.regtype);
        char device[REG_VALUE_MAX] = "";
        int32_t value = 0;
        int rc = 0;
        if (reg.rc() != 0) {
            MDF_TRACE(kSrcConf, kLevelError, "reg_init(%s) failed. (ret=%d)", mb.regtype, reg.rc());
            set_code(lpErrCode, MDFUNC_ERR_REG_OPEN);
        } else if ((rc = reg_get_value(mb.regtype, nmpAlias, "device", REG_KIND_TEXT, sizeof device,
                                       device)) != 0) {
            MDF_TRACE(kSrcConf, kLevelError, "reg_get_value(device) failed. (ret=%d)", rc);
            set_code(lpErrCode, MDFUNC_ERR_REG_READ);
        } else if (strncmp(device, nmpAlias, sizeof device) != 0) {
            MDF_TRACE(kSrcConf, kLevelInfo, "device was changed. %s->%s", device, nmpAlias);
            const int stored = store_interval(mb.regtype, nmpAlias, 0);
            if (stored != 0) {
                set_code(lpErrCode, stored);
            } else {
                MDF_TRACE(kSrcConf, kLevelError, "set fsckinterval->0. (md:%s)", nmpAlias);
                if (interval != nullptr) *interval = 0;
                // TRUE together with a code other than MDFUNC_OK: the interval is valid, but it
                // was just reset. A caller that has to know about the reset must look at the code
                // even after success.
                set_code(lpErrCode, MDFUNC_ERR_REG_RESET);
                result = TRUE;
            }
        } else if ((rc = reg_get_value(mb.regtype, nmpAlias, "fsckinterval", REG_KIND_INT,
                                       sizeof value, &value)) != 0) {
            MDF_TRACE(kSrcConf, kLevelError, "reg_get_value(fsckinterval) failed. (ret=%d)", rc);
            set_code(lpErrCode, MDFUNC_ERR_REG_READ);
        } else {
            MDF_TRACE(kSrcConf, kLevelInfo, "get fsckinterval=%d. (rsc:%s)", value, nmpAlias);
            if (interval != nullptr) *interval = value;
            result = TRUE;
        }
    }
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit===");
    return result;
}

BOOL TarvosSetRegFsckInterval(const char* nmpAlias, int* interval, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    MirrorBase mb;
    int code = 0;
    // The null test comes first so that mirror_base is skipped in that case, and the line below
    // then supplies the code that mirror_base would have set. The interval is input only here,
    // although it is passed by pointer.
    if (interval == nullptr || !mirror_base(nmpAlias, mb, code)) {
        if (interval == nullptr) code = MDFUNC_ERR_PARAM;
        set_code(lpErrCode, code);
        MDF_TRACE(kSrcConf, kLevelTrace, "===exit==<0x%x>", code);
        return FALSE;
    }
    BOOL result = FALSE;
    {
        Registry reg(mb.regtype);
        if (reg.rc() != 0) {
            MDF_TRACE(kSrcConf, kLevelError, "reg_init(%s) failed. (ret=%d)", mb.regtype, reg.rc());
            set_code(lpErrCode, MDFUNC_ERR_REG_OPEN);
        } else if (const int stored = store_interval(mb.regtype, nmpAlias, *interval);
                   stored != 0) {
            set_code(lpErrCode, stored);
        } else {
            MDF_TRACE(kSrcConf, kLevelInfo, "set fsckinterval=%d. (rsc:%s)", *interval, nmpAlias);
            set_code(lpErrCode, MDFUNC_OK);
            result = TRUE;
        }
    }
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit===");
    return result;
}

}  // extern "C"

#pragma GCC diagnostic pop
