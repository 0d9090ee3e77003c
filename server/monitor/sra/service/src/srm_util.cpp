// Utilities every module of the plug-in shares: argument splitting, value parsing with
// range checks (each fallback traced and raised as an event), the command runner and
// the compression of old files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cs_run.h"
#include "sra_event_ids.h"
#include "srm.h"

// Turns configuration text into checked values and runs outside commands for the rest of the
// plug-in. The setters parse the text strictly, put a default or a limit in place of what they
// can't accept, and raise the caller's flag when the default was used; they never clear it, so one
// flag can gather the outcome of many calls. Shell commands and zip runs both pass through
// run_command, which waits at most this many seconds for each child. Compression makes two such
// runs, so it can take up to twice the time-out.
int32_t srm_util_cmd_timeout = 60;

// Splits at colons into a null-terminated array whose element 0 is the whole text and whose fields
// start at 1: "a:b" gives "a:b", "a", "b", null. Returns null when memory runs out; otherwise the
// caller releases the array with freeargv.
char** str2argv(const char* text) {
    const size_t len = std::strlen(text);
    size_t fields = 1;
    for (size_t i = 0; i < len; ++i) fields += text[i] == ':';
    // One block: the whole text (element 0, what freeargv releases), then a second copy
    // cut into the fields.
    char* block = static_cast<char*>(std::malloc(2 * (len + 1)));
    // Two more than the fields: one slot for the whole text and one for the closing null.
    char** argv = static_cast<char**>(std::calloc(fields + 2, sizeof(char*)));
    if (!block || !argv) {
        // Either allocation may have succeeded alone; free accepts null, so both are released
        // without a test.
        std::free(block);
        std::free(argv);
        lcom_putlog(SRM_ERROR, "malloc(3) fail. [%s]", "str2argv");
        srm_event(sra_ev::nomem.id, "str2argv");
        return nullptr;
    }
    std::memcpy(block, text, len + 1);
    char* fieldtext = block + len + 1;
    std::memcpy(fieldtext, text, len + 1);
    argv[0] = block;
    size_t n = 1;
    char* start = fieldtext;
    for (char* p = fieldtext;; ++p) {
        if (*p != ':' && *p != '\0') continue;
        // Must be noted before the terminator is written, since a cut colon looks the same as the
        // end of the text.
        const bool end = *p == '\0';
        *p = '\0';
        // Only an empty last field is dropped: "a::b" gives "a", "", "b", while "a:" gives just
        // "a".
        if (!end || *start != '\0') argv[n++] = start;
        if (end) break;
        start = p + 1;
    }
    argv[n] = nullptr;
    return argv;
}

// The fields point into the block at element 0, so two calls release everything. Element 0 must
// still hold the pointer str2argv put there.
void freeargv(char** argv) {
    if (!argv) return;
    std::free(argv[0]);
    std::free(argv);
}

// Stores a directory name ending in a slash and returns 0 if path was taken, 1 if def was. An
// accepted path has at most 511 characters, so dest needs up to 513 bytes with the slash and the
// terminator, or more if def is longer.
int srm_util_set_path(const char* path, char* dest, const char* def, int* flag, const char* key) {
    std::string chosen;
    bool used_default = true;
    const char* k = key ? key : "";
    // A null path means the setting is absent: the default is taken with no log line or event.
    if (!path) {
        chosen = def;
    } else {
        struct stat st {};
        const size_t len = std::strlen(path);
        if (len == 0 || len >= 512) {
            if (key)
                lcom_putlog(SRM_ERROR,
                            "%s (%s) is too long. so it was changed to the default value(%s).", key,
                            path, def);
            srm_event(sra_ev::path_long.id, k, path, def);
            chosen = def;
        } else if (stat(path, &st) != 0) {
            if (key)
                lcom_putlog(SRM_ERROR,
                            "%s (%s) was not found. so it was changed to the default value(%s).",
                            key, path, def);
            srm_event(sra_ev::path_missing.id, k, path, def);
            chosen = def;
        } else if (!S_ISDIR(st.st_mode)) {
            if (key)
                lcom_putlog(SRM_ERROR,
                            "%s (%s) is not directory, so it was changed to the default value(%s).",
                            key, path, def);
            srm_event(sra_ev::path_not_dir.id, k, path, def);
            chosen = def;
        } else {
            chosen = path;
            used_default = false;
        }
    }
    // Callers can append a file name directly: "/var/log" becomes "/var/log/", and a path that
    // already ends in a slash is kept.
    if (chosen.empty() || chosen.back() != '/') chosen += '/';
    std::memcpy(dest, chosen.c_str(), chosen.size() + 1);
    if (flag && used_default) *flag = 1;
    return used_default ? 1 : 0;
}

// Accepts the text only if all of it is one number within int32_t: "12a", " 12" and "3000000000"
// all fail.
static bool parse_int32(const char* text, int32_t* out) {
    if (!text || !*text) return false;
    const std::string_view s(text);
    const char* first = s.data();
    // from_chars reads a minus sign but not a plus, so "+5" would fail without this step.
    if (*first == '+') ++first;  // strtol's form of a sign
    auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), *out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// Handles unreadable text and the upper limit; the lower limit is left to the two callers, which
// treat it differently. With max 100, "500" gives 100 and returns 0, but "99999999999" doesn't fit
// int32_t, so it gives def, raises the flag and returns -1.
int srm_util_set_value_common(int32_t* out, const char* text, int32_t min, int32_t max, int32_t def,
                              int* flag, const char* key) {
    (void)min;
    const char* k = key ? key : "";
    int32_t v = 0;
    if (!parse_int32(text, &v)) {
        if (key)
            lcom_putlog(SRM_ERROR,
                        "%s had an invalid value, so it was changed to the default value (%d).",
                        key, def);
        srm_event(sra_ev::value_invalid.id, k, std::to_string(def).c_str());
        *out = def;
        if (flag) *flag = 1;
        return -1;
    }
    if (v > max) {
        if (key)
            lcom_putlog(SRM_ERROR,
                        "%s exceeded the maximum value, so it was changed to the maximum value "
                        "(%d).",
                        key, max);
        srm_event(sra_ev::value_large.id, k, std::to_string(max).c_str());
        v = max;
    }
    *out = v;
    return 0;
}

int32_t srm_util_set_value(int32_t* out, const char* text, int32_t min, int32_t max, int32_t def,
                           int* flag, const char* key) {
    srm_util_set_value_common(out, text, min, max, def, flag, key);
    // Tests the stored result and not the text, so a default below min is raised to min as well.
    if (*out < min) {
        if (key) {
            lcom_putlog(SRM_ERROR,
                        "%s was smaller than %d, so it was changed to the minimum value (%d).", key,
                        min, min);
            const std::string m = std::to_string(min);
            srm_event(sra_ev::value_small.id, key, m.c_str(), m.c_str());
        }
        *out = min;
    }
    return *out;
}

// Differs from srm_util_set_value in that only a negative value below min is replaced, and by 1
// instead of min. With min 1, "-5" becomes 1 but "0" stays 0.
void srm_util_set_value_negative2one(int32_t* out, const char* text, int32_t min, int32_t max,
                                     int32_t def, int* flag, const char* key) {
    srm_util_set_value_common(out, text, min, max, def, flag, key);
    if (*out < min && *out < 0) {
        if (key) {
            lcom_putlog(SRM_ERROR,
                        "%s was smaller than %d, so it was changed to the minimum value (1).", key,
                        min);
            srm_event(sra_ev::value_negative.id, key, std::to_string(min).c_str());
        }
        *out = 1;
    }
}

static bool parse_double(const char* text, double* out) {
    if (!text || !*text) return false;
    const std::string_view s(text);
    const char* first = s.data();
    if (*first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), *out);
    // from_chars also reads "inf" and "nan"; a NaN would pass every range comparison made later,
    // so only finite numbers are accepted.
    return ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(*out);
}

// Takes text, limits and default as percentages and stores a fraction: "50" gives 0.5, and "250"
// with max 100 gives 1.0.
void srm_util_convert_str2rate(double* out, const char* text, double min, double max, double def,
                               int* flag, const char* key) {
    const char* k = key ? key : "";
    double v = 0;
    if (!parse_double(text, &v)) {
        // The whole number serves only the messages; the value stored keeps the fraction of def.
        const int d = static_cast<int>(def);
        if (key)
            lcom_putlog(SRM_ERROR,
                        "%s had an invalid value, so it was changed to the default value (%d).",
                        key, d);
        srm_event(sra_ev::value_invalid.id, k, std::to_string(d).c_str());
        v = def;
        if (flag) *flag = 1;
    } else if (v > max) {
        const int m = static_cast<int>(max);
        if (key)
            lcom_putlog(SRM_ERROR,
                        "%s exceeded the maximum value, so it was changed to the maximum value "
                        "(%d).",
                        key, m);
        srm_event(sra_ev::value_large.id, k, std::to_string(m).c_str());
        // Lower values follow the rule of the negative2one setter: below min and negative becomes
        // 1 percent, stored as 0.01, while a value from 0 up to min is kept.
        v = max;
    } else if (v < min && v < 0) {
        const int m = static_cast<int>(min);
        if (key)
            lcom_putlog(SRM_ERROR,
                        "%s was smaller than %d, so it was changed to the minimum value (1).", key,
                        m);
        srm_event(sra_ev::value_negative.id, k, std::to_string(m).c_str());
        v = 1;
    }
    *out = v / 100.0;
}

// Returns 0 on success and 1 on failure, with no default and no event. Null text leaves *out
// untouched, whereas unreadable text sets it to 0. A sign counts as unreadable here, so "-1" is
// refused and doesn't wrap to a huge number.
template <typename T>
static int parse_unsigned(T* out, const char* text, int* flag, const char* key) {
    if (!text) {
        if (flag) *flag = 1;
        return 1;
    }
    const std::string_view s(text);
    T v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
        *out = 0;
        if (flag) *flag = 1;
        if (key) lcom_putlog(SRM_TRACE, "Can not get value[%s : %s].", key, text);
        return 1;
    }
    *out = v;
    return 0;
}

int srm_util_strtoul(uint32_t* out, const char* text, int* flag, const char* key) {
    return parse_unsigned(out, text, flag, key);
}
// The type of out sets the range: "4294967296" is read here but fails in the two 32-bit forms.
int srm_util_strtoull(uint64_t* out, const char* text, int* flag, const char* key) {
    return parse_unsigned(out, text, flag, key);
}
int srm_util_strtoui(uint32_t* out, const char* text, int* flag, const char* key) {
    return parse_unsigned(out, text, flag, key);
}

// Returns 0 if no character other than 0 to 9 occurs, which includes the empty text; signs and
// blanks give -1.
int srm_util_check_digit(const char* text) {
    if (!text) return -1;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return -1;
    return 0;
}

// buf needs 11 bytes for the longest value, 4294967295, and its terminator.
char* _itoa(uint32_t value, char* buf) {
    std::sprintf(buf, "%u", value);
    return buf;
}
// buf needs 12 bytes, because -2147483648 has 11 characters.
char* _dtoa(int32_t value, char* buf) {
    std::sprintf(buf, "%d", value);
    return buf;
}
// buf needs 21 bytes: the largest value has 20 digits.
char* _lltoa(uint64_t value, char* buf) {
    std::sprintf(buf, "%llu", static_cast<unsigned long long>(value));
    return buf;
}

// Runs a prepared child under the command time-out and maps its end to 0, -1 or 99.
static int run_command(cs::ChildSpec spec, const std::string& shown) {
    // A wait under an ignored SIGCHLD fails with ECHILD: the default holds while we wait,
    // and ignoring it afterwards lets the system reap what is left.
    std::signal(SIGCHLD, SIG_DFL);
    cs::RunIo io;
    io.keep_output = true;
    spec.own_process_group = true;
    const auto timeout = std::chrono::seconds(srm_util_cmd_timeout);
    const cs::PipedRun run = cs::run_piped(std::move(spec), timeout, io);
    // Stands for every end not mapped below: another exit code, a signal, a stop, a time-out or a
    // failed start or wait.
    int result = -1;
    const cs::ChildResult& r = run.result;
    switch (r.end) {
        case cs::ChildEnd::exited:
            if (r.value == 0) {
                lcom_putlog(SRM_TRACE, "An %s event succeeded. (%d)", shown.c_str(), 0);
                result = 0;
            } else if (r.value == 30 || r.value == 32 || r.value == 33) {
                lcom_putlog(SRM_NOTICE, "Shared memory access error occurred. (%d)", r.value);
                // Kept apart from -1 so that a caller can tell these three exit codes from an
                // ordinary failure.
                result = 99;
            } else {
                lcom_putlog(SRM_TRACE, "%s event is not succeeded. (%d)", shown.c_str(), r.value);
            }
            break;
        case cs::ChildEnd::signalled:
            lcom_putlog(SRM_TRACE, "%s event signal accept end. (%d)", shown.c_str(), r.value);
            break;
        case cs::ChildEnd::stopped:
            lcom_putlog(SRM_TRACE, "%s event failed (another error). (%d)", shown.c_str(),
                        r.wait_status);
            break;
        case cs::ChildEnd::timed_out:
            lcom_putlog(SRM_TRACE, "Time out occurred wait for %s event.", shown.c_str());
            break;
        case cs::ChildEnd::not_started:
            lcom_putlog(SRM_TRACE, "fork(2) fail (%d)", r.value);
            break;
        case cs::ChildEnd::wait_failed:
            lcom_putlog(SRM_TRACE, "waitpid(2) fail (%d)", r.value);
            break;
    }
    // No case returns early, so this is reached after every end of the child. SIGCHLD is then
    // ignored whatever was set before the call.
    std::signal(SIGCHLD, SIG_IGN);
    return result;
}

// Passes the result on unchanged: 0 for exit code 0, 99 for 30, 32 or 33, and -1 otherwise. The
// command text also serves as the name in the log.
int srm_util_cmd_exec(const char* command) {
    return run_command(cs::shell_spec(command), command);
}

// argv goes to zip directly, with no shell to split it, so blanks in a file name do no harm; shown
// is used only for the log.
static int run_zip(std::vector<std::string> argv, const std::string& shown) {
    cs::ChildSpec spec;
    spec.path = "/usr/bin/zip";
    spec.argv = std::move(argv);
    // Output and errors discarded.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    spec.stdio[0] = spec.stdio[1] = spec.stdio[2] = null_fd;
    const int r = run_command(std::move(spec), shown);
    // Closed only after run_command has used it for the child; a failed open leaves -1 and nothing
    // to close.
    if (null_fd >= 0) ::close(null_fd);
    return r;
}

// Replaces a file by an archive beside it, "/a/x.log" by "/a/x.log.zip". Returns 0 when done, -1
// when there is no usable archive and the original stays, and 1 when the archive is good but the
// original could not be removed.
int srm_util_compress(const char* path) {
    const std::string file(path);
    const std::string archive = file + ".zip";
    // Only the text for the log; the arguments actually run are listed in the next call and add
    // -q.
    std::string cmd = "/usr/bin/zip -j " + archive + " " + file;
    int ret = run_zip({"/usr/bin/zip", "-q", "-j", archive, file}, cmd);
    if (ret != 0) {
        lcom_putlog(SRM_TRACE, "zip command error (ret = %d, cmd = %s", ret, cmd.c_str());
        return -1;
    }
    cmd = "/usr/bin/zip -T " + archive;
    // The archive is tested before the original is deleted, since after that it is the only copy.
    ret = run_zip({"/usr/bin/zip", "-q", "-T", archive}, cmd);
    if (ret != 0) {
        lcom_putlog(SRM_TRACE, "zip file check error (ret = %d, cmd = %s", ret, cmd.c_str());
        // An archive that failed its test is removed, so that it isn't taken for a good one; the
        // original is still there.
        if (::unlink(archive.c_str()) != 0)
            lcom_putlog(SRM_TRACE, "unlink(2) error (ret = %d, file = %s, errno = %d", -1,
                        archive.c_str(), errno);
        return -1;
    }
    if (::unlink(file.c_str()) != 0) {
        lcom_putlog(SRM_TRACE, "unlink(2) error (ret = %d, file = %s, errno = %d", -1, file.c_str(),
                    errno);
        return 1;
    }
    return 0;
}
