// Looks at the local machine for the mirror code: block-device geometry through the
// kernel's block-device control calls, the host name, the IP version of an address text,
// a server's configured device address, and whether an address sits on a local interface
// (three interface listings, run with argument vectors, their output searched).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "cs_fd.h"
#include "cs_run.h"
#include "mdfunc_int.h"

using namespace mdfunc;

namespace {

// The device opened read-write, or -1 with the failure logged and the code set.
int open_device(const char* func, const char* path, int* err) {
    // func is the name of the public function that called, so the log lines name that operation
    // and not this helper.
    trace(kLevelTrace, kSrcConf, __LINE__, func, "Enter.deviceName<%s>", path ? path : "(null)");
    // A null path skips open() altogether, which leaves errno unset; the branch below supplies
    // EINVAL for it. O_CLOEXEC keeps the descriptor out of programs this process starts, such as
    // the listings of TarvosCheckIpSub.
    const int fd = path == nullptr ? -1 : open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // errno is copied before the trace call, which may itself change it.
        const int e = path == nullptr ? EINVAL : errno;
        trace(kLevelError, kSrcConf, __LINE__, func, "open<%s> error system errno<%d> msg<%s>",
              path ? path : "(null)", e, strerror(e));
        set_code(err, MDFUNC_ERR_OPEN_DEVICE);
        trace(kLevelTrace, kSrcConf, __LINE__, func, "===exit==<0x%x>", MDFUNC_ERR_OPEN_DEVICE);
        return -1;
    }
    trace(kLevelTrace, kSrcConf, __LINE__, func, "Open device success");
    return fd;
}

// One way to list the local addresses, together with the labels needed to read that listing.
struct Checker {
    const char* program;
    const char* args;       // null: none
    const char* v4_prefix;  // followed by the address
    // Marks where an IPv6 address starts. Unlike the IPv4 prefix it is searched alone, because the
    // address after it is parsed and not matched as text.
    const char* v6_marker;
    // Ends the address text: '/' where the prefix length is attached, a blank where the listing
    // prints it as a separate word.
    char v6_terminator;
};

constexpr std::array<Checker, 3> kCheckers{{
    {"ip", "addr", "inet ", "inet6 ", '/'},
    {"ifconfig", nullptr, "inet addr:", "inet6 addr:", '/'},
    {"ifconfig", nullptr, "inet ", "inet6 ", ' '},
}};

// The program by PATH, then in the system directories a minimal PATH leaves out.
std::string locate(const char* name) {
    if (auto found = cs::find_program(name)) return *found;
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    // An empty result means not found; TarvosCheckIpSub reports it as ENOENT.
    return {};
}

// An IPv4 text found as a word: the address must end at "/", a blank or the line's end, so
// that 10.0.0.1 is not found in 10.0.0.10.
bool contains_address(std::string_view output, const std::string& needle) {
    for (size_t at = output.find(needle); at != std::string_view::npos;
         at = output.find(needle, at + 1)) {
        const size_t end = at + needle.size();
        // Has to come before output[end] is read, since a match at the very end has no next
        // character.
        if (end == output.size()) return true;
        const char next = output[end];
        if (next == '/' || next == ' ' || next == '\t' || next == '\n') return true;
    }
    return false;
}

}  // namespace

namespace mdfunc {

// Lines of the search name the operation that asked.
constexpr const char* kCheckName = "TarvosCheckIpSub";

// Gives 0 when the address is in the listing and -1 for everything else, bad arguments and
// unreadable addresses included. It works on text alone and starts no program.
int address_in_listing(std::string_view output, const char* ip, int type) {
    if (ip == nullptr || type < 0 || type >= static_cast<int>(kCheckers.size())) return -1;
    const Checker& checker = kCheckers[static_cast<size_t>(type)];
    int result = -1;
    int version = 0, code = 0;
    // An empty ip passes this call with version 0, enters neither branch below and so ends as -1.
    if (!TarvosGetIPVerFromIPAddr(ip, &version, &code)) {
        trace(kLevelError, kSrcConf, __LINE__, kCheckName, "Get IP version Error<0x%x>", code);
    } else if (version == 4) {
        const std::string needle = std::string(checker.v4_prefix) + ip;
        if (contains_address(output, needle)) {
            trace(kLevelTrace, kSrcConf, __LINE__, kCheckName, "ip<%s> address exist", ip);
            result = 0;
        } else {
            trace(kLevelError, kSrcConf, __LINE__, kCheckName, "ip<%s> address not exist", ip);
        }
    } else if (version == 6) {
        // IPv6 addresses are compared as 16 bytes, because one address has many spellings:
        // "fe80::1" and "FE80:0:0:0:0:0:0:1" are equal here but not as text.
        in6_addr wanted{};
        const int rc = inet_pton(AF_INET6, ip, &wanted);
        if (rc != 1) {
            const int e = errno;
            trace(kLevelError, kSrcConf, __LINE__, kCheckName,
                  "inet_pton ret<%d> error<%d> msg<%s> ip<%s>", rc, e, strerror(e), ip);
        } else {
            const std::string_view marker = checker.v6_marker;
            bool failed = false;
            // The body moves at forward past each address it has read, and the loop header then
            // looks for the next marker from there. A match or an unreadable address ends the
            // loop.
            for (size_t at = output.find(marker);
                 at != std::string_view::npos && result != 0 && !failed;
                 at = output.find(marker, at)) {
                // Blanks after the marker are skipped because some listings put one there: "inet6
                // addr: fe80::1/64" leaves " fe80::1/64" once the marker is passed.
                at += marker.size();
                while (at < output.size() && output[at] == ' ') ++at;
                const size_t end = output.find(checker.v6_terminator, at);
                const std::string text(output.substr(
                    at, end == std::string_view::npos ? std::string_view::npos : end - at));
                in6_addr seen{};
                // A missing terminator or a text longer than 127 characters is given the 0 that
                // inet_pton returns for malformed input, so the three cases share one error path.
                const int ok = end == std::string_view::npos || text.size() > 127
                                   ? 0
                                   : inet_pton(AF_INET6, text.c_str(), &seen);
                if (ok != 1) {
                    trace(kLevelError, kSrcConf, __LINE__, kCheckName,
                          "inet_pton ret<%d> error<%d> msg<%s> stringbuf<%s>", ok, EINVAL,
                          strerror(EINVAL), text.c_str());
                    // An address that cannot be parsed stops the search with -1. The flag also
                    // holds back the "not exist" line below, as the listing was not read to its
                    // end.
                    failed = true;
                } else if (std::memcmp(&seen, &wanted, sizeof seen) == 0) {
                    result = 0;
                } else {
                    // end is a real position here, since a missing terminator was already turned
                    // into a failure above.
                    at = end + 1;
                }
            }
            if (result != 0 && !failed)
                trace(kLevelError, kSrcConf, __LINE__, kCheckName, "ip<%s> address not exist", ip);
        }
    }
    return result;
}

}  // namespace mdfunc

extern "C" {

// Only a failed open gives -1. A device that opens but does not answer the query is reported as
// 512 bytes with MDFUNC_OK, and only the log tells the fallback from a real answer.
int TarvosGetSectorSize(const char* deviceName, int* lpErrCode) {
    const int fd = open_device(__func__, deviceName, lpErrCode);
    if (fd < 0) return -1;
    // Takes over closing the descriptor on every return below; fd stays in use for the ioctl.
    cs::UniqueFd owned(fd);
    int size = 0;
    if (ioctl(fd, BLKSSZGET, &size) != 0) {
        const int e = errno;
        MDF_TRACE(kSrcConf, kLevelError, "ioctl(BLKSSZGET) error system errno<%d> msg<%s>", e,
                  strerror(e));
        size = 512;
    } else {
        MDF_TRACE(kSrcConf, kLevelTrace, "%s sector size <%d> (BLKSSZGET)", deviceName, size);
    }
    set_code(lpErrCode, MDFUNC_OK);
    return size;
}

// BLKGETSIZE counts units of 512 bytes whatever the device's own sector size: a 1 GiB device gives
// 2097152 even if TarvosGetSectorSize says 4096.
int TarvosGetSectorCnt(const char* deviceName, int* lpErrCode) {
    const int fd = open_device(__func__, deviceName, lpErrCode);
    if (fd < 0) return -1;
    cs::UniqueFd owned(fd);
    // The kernel writes an unsigned long for this request, so the variable must have that type.
    unsigned long count = 0;
    if (ioctl(fd, BLKGETSIZE, &count) != 0) {
        const int e = errno;
        MDF_TRACE(kSrcConf, kLevelError, "ioctl(BLKGETSIZE) error system errno<%d> msg<%s>", e,
                  strerror(e));
        // There is no fallback for a count, unlike the sector size, so a refused query fails the
        // call.
        set_code(lpErrCode, MDFUNC_ERR_DEVICE_QUERY);
        return -1;
    }
    MDF_TRACE(kSrcConf, kLevelTrace, "%s sector count <%d> (BLKGETSIZE)", deviceName,
              static_cast<int>(count));
    set_code(lpErrCode, MDFUNC_OK);
    return static_cast<int>(count);
}

// The size is in units of 1024 bytes, rounded down: 1048575 bytes give 1023. *devSize is zeroed
// first, so it holds 0 after any failure.
BOOL TarvosGetDeviceSize(const char* deviceName, MR_DEV_SIZE* devSize, int* lpErrCode) {
    if (devSize != nullptr) *devSize = 0;
    const int fd = open_device(__func__, deviceName, lpErrCode);
    if (fd < 0) return FALSE;
    cs::UniqueFd owned(fd);
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        const int e = errno;
        MDF_TRACE(kSrcConf, kLevelError, "ioctl(BLKGETSIZE64) error system errno<%d> msg<%s>", e,
                  strerror(e));
        set_code(lpErrCode, MDFUNC_ERR_DEVICE_QUERY);
        return FALSE;
    }
    MDF_TRACE(kSrcConf, kLevelTrace, "DEVICE<%s> SIZE<%llu>bytes <%llu>Kbytes (BLKGETSIZE64)",
              deviceName, static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(bytes / 1024));
    // A null devSize is accepted; the device is still opened and queried, and the result tells
    // whether that worked.
    if (devSize != nullptr) *devSize = bytes / 1024;
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

// Tests only that the path can be opened read-write at this moment. The descriptor is closed at
// once and no error code is handed back, so the reason for a FALSE is in the log alone.
BOOL TarvosCheckDevicePath(const char* lpdevicepath) {
    const int fd = lpdevicepath == nullptr ? -1 : open(lpdevicepath, O_RDWR | O_CLOEXEC);
    BOOL result = FALSE;
    if (fd < 0) {
        const int e = lpdevicepath == nullptr ? EINVAL : errno;
        MDF_TRACE(kSrcConf, kLevelError, "Open device <%s> error, ErrNo <%d> msg<%s>",
                  lpdevicepath ? lpdevicepath : "(null)", e, strerror(e));
    } else {
        close(fd);
        MDF_TRACE(kSrcConf, kLevelTrace, "Open device <%s> OK", lpdevicepath);
        result = TRUE;
    }
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit===");
    return result;
}

// The buffer's length is not passed in, so hostname must have room for MOX_HOSTNAME_LEN bytes.
BOOL TarvosGetHostName(char* hostname, int* lpErrCode) {
    BOOL result = FALSE;
    if (hostname == nullptr || gethostname(hostname, MOX_HOSTNAME_LEN) != 0) {
        const int e = hostname == nullptr ? EINVAL : errno;
        MDF_TRACE(kSrcConf, kLevelError, "gethostname(..,MOX_HOSTNAME_LEN) error<%d> msg<%s>", e,
                  strerror(e));
        set_code(lpErrCode, MDFUNC_ERR_HOSTNAME);
    } else {
        // gethostname may leave a truncated name without a terminator; strchr below relies on this
        // one.
        hostname[MOX_HOSTNAME_LEN - 1] = '\0';
        // Keeps the short name only: "node1.site.lan" becomes "node1".
        if (char* dot = std::strchr(hostname, '.')) *dot = '\0';
        set_code(lpErrCode, MDFUNC_OK);
        result = TRUE;
    }
    MDF_TRACE(kSrcConf, kLevelTrace, "===Exit===");
    return result;
}

// Judges the version by the shape of the text and does not validate it: "abc" counts as version 4.
// Callers that need a real address must parse it, as address_in_listing does for IPv6.
BOOL TarvosGetIPVerFromIPAddr(const char* ipAddr, int* ipVersion, int* lpErrCode) {
    int code = MDFUNC_OK;
    BOOL result = TRUE;
    int version = 0;
    if (ipAddr == nullptr || ipVersion == nullptr) {
        MDF_TRACE(kSrcConf, kLevelError, "parameter ipAddr<%s> is invalid",
                  ipAddr ? ipAddr : "(null)");
        code = MDFUNC_ERR_PARAM;
        result = FALSE;
    } else if (*ipAddr == '\0') {
        // An empty text is a success with version 0, which callers must expect beside 4 and 6.
        MDF_TRACE(kSrcConf, kLevelWarning, "parameter ipAddr<%s> is null", ipAddr);
    } else if (strlen(ipAddr) > 15 || std::strchr(ipAddr, ':') != nullptr) {
        version = 6;
    } else {
        version = 4;
    }
    if (result) *ipVersion = version;
    set_code(lpErrCode, code);
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit error code<0x%x>", code);
    return result;
}

// *size is both input and output. With a null ipAddr or too small a buffer it receives the bytes
// needed, terminator included, and the call fails with MDFUNC_ERR_SIZE; the caller allocates and
// calls again. On success *size is left as it was. No ConfigContext is opened here.
BOOL TarvosGetIPAddrFromDevId(const char* serverName, int devId, char* ipAddr, int* size,
                              int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    const auto fail = MDF_FAILURE_EXIT(kSrcConf, lpErrCode);
    if (serverName == nullptr || size == nullptr) return fail(MDFUNC_ERR_PARAM);
    // Server "node1" and device 400 give "/root/server@node1/device@400/info".
    const std::string key =
        std::string("/root/server@") + serverName + "/device@" + std::to_string(devId) + "/info";
    std::string address;
    int code = 0;
    if (!get_text(key.c_str(), address, code)) {
        MDF_TRACE(kSrcConf, kLevelError, "Get ip address error<0x%x>", code);
        return fail(code);
    }
    // An address may be configured with its prefix length.
    if (const size_t slash = address.find('/'); slash != std::string::npos) address.resize(slash);
    const int need = static_cast<int>(address.size()) + 1;
    if (ipAddr == nullptr || *size < need) {
        // A null buffer or a size of 0 is a plain size query, so it is not logged as an error.
        if (ipAddr != nullptr && *size > 0)
            MDF_TRACE(kSrcConf, kLevelError, "size error. size<%d> need size<%d>", *size, need);
        *size = need;
        return fail(MDFUNC_ERR_SIZE);
    }
    // Only device numbers 400 to 499 must have an address; for others an empty text is a valid
    // answer. The test follows the size check, so a size query on an empty entry still returns 1.
    if (devId >= 400 && devId <= 499 && address.empty()) {
        MDF_TRACE(kSrcConf, kLevelError, "mdc<%d> is null.", devId);
        return fail(MDFUNC_ERR_MDC_EMPTY);
    }
    std::memcpy(ipAddr, address.c_str(), address.size() + 1);
    set_code(lpErrCode, MDFUNC_OK);
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit===<%s>", ipAddr);
    return TRUE;
}

// Runs a single listing and searches it: 0 if the address is there, -1 if it is not or the program
// could not be started.
int TarvosCheckIpSub(const char* ip, ipchecker_type type) {
    MDF_TRACE(kSrcConf, kLevelTrace, "Enter: ip<%s> type=%d", ip ? ip : "(null)",
              static_cast<int>(type));
    int result = -1;
    const int index = static_cast<int>(type);
    if (ip == nullptr || index < 0 || index >= static_cast<int>(kCheckers.size())) {
        MDF_TRACE(kSrcConf, kLevelTrace, "exit<%d>", result);
        return result;
    }
    const Checker& checker = kCheckers[static_cast<size_t>(index)];
    // Used in log lines only. The program is started from spec.argv below, so no shell parses this
    // text.
    const std::string command =
        std::string(checker.program) + (checker.args ? std::string(" ") + checker.args : "");
    cs::ChildSpec spec;
    spec.path = locate(checker.program);
    spec.argv = {checker.program};
    if (checker.args != nullptr) spec.argv.emplace_back(checker.args);
    // The labels in kCheckers are English, so LC_ALL=C keeps the program from printing translated
    // ones.
    spec.env = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    cs::CapturedRun run;
    if (!spec.path.empty()) run = cs::run_captured(spec, std::chrono::seconds(30));
    // Without a path nothing was run and run.result says nothing, so ENOENT is supplied in its
    // place.
    if (spec.path.empty() || run.result.end == cs::ChildEnd::not_started) {
        const int e = spec.path.empty() ? ENOENT : run.result.value;
        MDF_TRACE(kSrcConf, kLevelWarning, "open [%s] pipe error<%d>, msg<%s>", command.c_str(), e,
                  strerror(e));
        MDF_TRACE(kSrcConf, kLevelTrace, "exit<%d>", result);
        return result;
    }
    // What the listing says on its standard error is its own business, not an answer to the
    // address question; "ip" complains there, for one, about a name of /run/netns that no
    // longer names a namespace, while the listing itself is whole.
    cs::for_each_line(run.error, [&](std::string_view line) {
        MDF_TRACE(kSrcConf, kLevelWarning, "[%s] said: %.*s", command.c_str(),
                  static_cast<int>(line.size()), line.data());
    });
    MDF_TRACE(kSrcConf, kLevelTrace, "popen result of [%s] command success", command.c_str());
    // Whatever the program printed is searched; its exit status does not decide the answer.
    result = address_in_listing(run.output, ip, index);
    MDF_TRACE(kSrcConf, kLevelTrace, "exit<%d>", result);
    return result;
}

// Stops at the first listing that shows the address. A program that is not installed also gives
// -1, so the next one is tried; the error is logged only after all three have missed.
int TarvosCheckIp(const char* ip) {
    for (ipchecker_type type : {Cmd_ip, Cmd_ifconfig, Cmd_ifconfigR7})
        if (TarvosCheckIpSub(ip, type) == 0) return 0;
    MDF_TRACE(kSrcConf, kLevelError, "IP check error");
    return -1;
}

}  // extern "C"
