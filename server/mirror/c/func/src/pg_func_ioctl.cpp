// The driver's status of an NMP, from its status file "mirkerninner": a count of NMP
// blocks, then per block the NMP path, a count of MDCs, one line of ten numbers per MDC
// and one status line of eight. The file is read on a timed thread (a hung driver must not
// hang the caller) and parsed here as whitespace-separated items, as the driver writes it.
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "mdfunc_driver.h"
#include "mdfunc_int.h"
#include "mdfunc_status.h"
#include "mdfunc_status_parse.h"
#include "mdfunc_thread.h"

namespace mdfunc {
namespace {

constexpr const char* kSrcIoctl = "c/func/pg_func_ioctl";
constexpr const char* kStatusFile = "mirkerninner";
constexpr size_t kPathWidth = 1023;  // the longest path item; a longer one runs on

// Items of the file in order; a word wider than asked is cut and its rest is the next item.
class Items {
  public:
    // The text is not copied, so it must outlive the Items that reads it.
    explicit Items(std::string_view text) : rest_(text) {}

    // Fails when nothing but white space is left, and then leaves out as it was. The width counts
    // characters: with width 4, "abcdef gh" comes out as "abcd", "ef" and "gh".
    bool word(std::string& out, size_t width) {
        skip_space();
        if (rest_.empty()) return false;
        size_t n = 0;
        while (n < rest_.size() && n < width && !is_space(rest_[n])) ++n;
        out.assign(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return true;
    }

    // Reads one decimal integer that must end at white space or at the end of the text, so "12"
    // passes and "12a" fails. On failure out keeps its value and the item stays unread, with just
    // the white space before it gone.
    template <class Int>
    bool number(Int& out) {
        skip_space();
        long long value = 0;
        const char* begin = rest_.data();
        const char* end = begin + rest_.size();
        // from_chars takes a minus sign but no plus, so a plus is stepped over by hand.
        if (begin != end && *begin == '+') ++begin;
        const auto [ptr, ec] = std::from_chars(begin, end, value);
        if (ec != std::errc() || ptr == begin) return false;
        if (ptr != end && !is_space(*ptr)) return false;
        // The length is counted from the start of rest_, not from begin, so that a skipped plus
        // sign is removed together with the digits.
        rest_.remove_prefix(static_cast<size_t>(ptr - rest_.data()));
        out = static_cast<Int>(value);
        return true;
    }

  private:
    // The range from tab to carriage return includes the newline, so line breaks in the file
    // separate items just as blanks do.
    static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    void skip_space() {
        while (!rest_.empty() && is_space(rest_.front())) rest_.remove_prefix(1);
    }
    std::string_view rest_;
};

}  // namespace

// Fills found from the first block whose path equals path. Blocks before it are parsed in full,
// because their items have to be consumed to reach the next path; nothing after the match is read.
// A malformed item and a missing path both give MDFUNC_ERR_PROC_CONTENT.
int find_status_block(std::string_view text, const std::string& where, const std::string& path,
                      bool net, StatusBlock& found) {
    Items items(text);
    int count = 0;
    if (!items.number(count)) {
        MDF_TRACE(kSrcIoctl, kLevelError, "proc file<%s> content error. nmpNum<%d> ret<%d>",
                  where.c_str(), count, 0);
        return MDFUNC_ERR_PROC_CONTENT;
    }
    for (int i = 0; i < count; ++i) {
        std::string nmp;
        int mdcs = 0;
        if (!items.word(nmp, kPathWidth)) {
            MDF_TRACE(kSrcIoctl, kLevelError, "proc file<%s> content error. nmpPath<%s> ret<%d>",
                      where.c_str(), "", 0);
            return MDFUNC_ERR_PROC_CONTENT;
        }
        // Each block needs at least one MDC line. This is checked for blocks that do not match as
        // well, since a wrong count would shift every item after it.
        if (!items.number(mdcs) || mdcs < 1) {
            MDF_TRACE(kSrcIoctl, kLevelError, "proc file<%s> content error. mdcNum<%d> ret<%d>",
                      where.c_str(), mdcs, 0);
            return MDFUNC_ERR_PROC_CONTENT;
        }
        const bool match = nmp == path;
        // Keeps the index of the store into found.mdcs below kMaxNetMdcs. Without net no MDC line
        // is stored, so the limit does not apply then.
        if (match && net && mdcs > kMaxNetMdcs) {
            MDF_TRACE(kSrcIoctl, kLevelError, "proc file<%s> content error. ret<%d>", where.c_str(),
                      mdcs);
            return MDFUNC_ERR_PROC_CONTENT;
        }
        for (int m = 0; m < mdcs; ++m) {
            StatusMdc mdc;
            // The && chain stops at the first bad item; a full line takes 1 + 1 + 4 + 4 = 10
            // numbers.
            bool ok = items.number(mdc.status) && items.number(mdc.ipversion);
            for (int w = 0; w < 4 && ok; ++w) ok = items.number(mdc.own[w]);
            for (int w = 0; w < 4 && ok; ++w) ok = items.number(mdc.peer[w]);
            if (!ok) {
                MDF_TRACE(kSrcIoctl, kLevelError,
                          "proc file<%s> content error. nmpIndex<%d> ret<%d>", where.c_str(), i, m);
                return MDFUNC_ERR_PROC_CONTENT;
            }
            if (match && net) found.mdcs[m] = mdc;
        }
        int32_t line[8];
        for (int w = 0; w < 8; ++w) {
            if (!items.number(line[w])) {
                MDF_TRACE(kSrcIoctl, kLevelError,
                          "proc file<%s> content error. nmpIndex<%d> ret<%d>", where.c_str(), i, w);
                return MDFUNC_ERR_PROC_CONTENT;
            }
        }
        // This test comes after the eight status numbers are read, so that the next word is the
        // path of the next block.
        if (!match) continue;
        found.status = {line[0], line[1], line[2], line[3], line[4], line[5], line[6], line[7]};
        found.mdc_count = mdcs;
        return MDFUNC_OK;
    }
    MDF_TRACE(kSrcIoctl, kLevelError, "proc file<%s> content error. no specified nmppath.",
              where.c_str());
    return MDFUNC_ERR_PROC_CONTENT;
}

namespace {

// One timed read of the status file for `path`; the body's result stays with the body
// when the caller gave up.
struct Request {
    // A copy, because the body may still run after the caller has returned and its string is gone.
    std::string path;
    bool net = false;
    int ret = MDFUNC_OK;
    StatusBlock found;
};

// Returns the code of run_timed if that is not MDFUNC_OK, otherwise the body's own. In the second
// case out is written even if the body failed; it then holds what found had at that point.
int read_nmp(const char* func, const char* path, bool net, StatusBlock& out) {
    auto request = std::make_shared<Request>();
    request->path.assign(path, strnlen(path, kPathWidth));
    request->net = net;
    // The lambda holds the shared pointer by value, which keeps the request alive until the body
    // ends, however late that is.
    const int run = run_timed(-1, [request] {
        std::string text, where;
        request->ret = driver::read_status(kStatusFile, text, where);
        if (request->ret == MDFUNC_OK) {
            request->ret =
                find_status_block(text, where, request->path, request->net, request->found);
        }
        MDF_TRACE(kSrcIoctl, kLevelDetail, "===exit<0x%x>", request->ret);
    });
    // From here on the request is left alone if the run did not finish: the body may still be
    // writing to it.
    if (run != MDFUNC_OK) {
        const char* body = net ? "get_proc_netinfo_thread" : "get_proc_info_thread";
        if (run == kThreadTimeout) {
            trace(kLevelError, kSrcIoctl, __LINE__, func, "%s timeout", body);
        } else {
            trace(kLevelError, kSrcIoctl, __LINE__, func, "%s error(%x)", body, run);
        }
        return run;
    }
    out = request->found;
    return request->ret;
}

}  // namespace
}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

// For codes other than the three tested below, such as a timeout, the caller's record keeps its
// old contents.
BOOL TarvosGetProcInfo(const char* nmpPath, PROC_NMP_STATUS* lpNmpStat, int* lpErrCode) {
    if (lpNmpStat == nullptr || nmpPath == nullptr || *nmpPath == '\0') {
        MDF_TRACE(
            kSrcIoctl, kLevelError,
            lpNmpStat == nullptr ? "parameter NmpStat is NULL" : "parameter nmpPath is invalid");
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    StatusBlock found;
    const int code = read_nmp(__func__, nmpPath, false, found);
    if (code == MDFUNC_OK || code == MDFUNC_ERR_PROC_CONTENT || code == MDFUNC_ERR_PROC_OPEN) {
        *lpNmpStat = found.status;  // zero when nothing matched
    }
    set_code(lpErrCode, code);
    return code == MDFUNC_OK ? TRUE : FALSE;
}

// Sums up the MDC lines of one NMP. A status of 2 counts as an error: with two MDCs, statuses 2
// and 1 give MDC_NET_SOME_ERROR, 2 and 2 give MDC_NET_ALL_ERROR. A matched block has at least one
// MDC, so "no errors" and "all errors" cannot both hold.
BOOL TarvosGetProcNetInfo(const char* nmpPath, int* mdNetStatus, int* lpErrCode) {
    if (mdNetStatus == nullptr || nmpPath == nullptr || *nmpPath == '\0') {
        MDF_TRACE(kSrcIoctl, kLevelError,
                  mdNetStatus == nullptr ? "parameter mdNetStatus is NULL"
                                         : "parameter nmpPath is invalid");
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    StatusBlock found;
    const int code = read_nmp(__func__, nmpPath, true, found);
    if (code == MDFUNC_OK) {
        int errors = 0;
        for (int m = 0; m < found.mdc_count; ++m) errors += found.mdcs[m].status == 2 ? 1 : 0;
        *mdNetStatus = errors == 0                 ? MDC_NET_ALL_OK
                       : errors == found.mdc_count ? MDC_NET_ALL_ERROR
                                                   : MDC_NET_SOME_ERROR;
    } else if (code == MDFUNC_ERR_PROC_CONTENT || code == MDFUNC_ERR_PROC_OPEN) {
        *mdNetStatus = MDC_NET_UNKNOWN;
    }
    set_code(lpErrCode, code);
    return code == MDFUNC_OK ? TRUE : FALSE;
}

}  // extern "C"
