// Operator messages of the mirror commands and descriptions of monitor results, both from
// the tables of cmd_tables.cpp. A code without a row still prints: the internal-error text
// carries it in hexadecimal, so an operator can always report what happened. The tables'
// placeholders are filled here rather than through printf, so that a "%" in an argument
// stays text.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cmd_tables.h"
#include "mdcmdcommon.h"

namespace mdcmd {

// Linear search in which the first row with the code wins; null sends PrintErrMessage to its
// internal-error text.
const MessageRow* find_message(int32_t code) {
    for (const MessageRow& row : message_rows())
        if (row.code == code) return &row;
    return nullptr;
}

namespace {

const DescriptRow* find_descript(int32_t result) {
    for (const DescriptRow& row : descript_rows())
        if (row.result == result) return &row;
    return nullptr;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty, or the loop would never end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Hybrid wording needs both the row's kHybrid flag and the hybrid type; otherwise the mirror text
// is returned unchanged.
std::string wording(const char* text, uint8_t flags, int rsctype) {
    return (flags & kHybrid) != 0 && rsctype == MDCMD_TYPE_HD ? hybrid_wording(text)
                                                              : std::string(text);
}

}  // namespace

std::string hybrid_wording(std::string_view mirror_text) {
    std::string text(mirror_text);
    // Matching is case-sensitive, hence a pair for each spelling. Replacing the bare prefix
    // "moxmd" covers the longer command names too: "moxmdstat" becomes "moxhdstat".
    replace_all(text, "mirror disk", "hybrid disk");
    replace_all(text, "Mirror disk", "Hybrid disk");
    replace_all(text, "mirror-alias", "hybrid-alias");
    replace_all(text, "moxmd", "moxhd");
    return text;
}

}  // namespace mdcmd

using namespace mdcmd;

// A null lpErrCode counts as code 0. For a kOut row the caller must pass one const char* for each
// "%s" in its text, since va_arg cannot detect a missing one.
void PrintErrMessage(int rsctype, const int* lpErrCode, ...) {
    const int32_t code = lpErrCode != nullptr ? *lpErrCode : 0;
    std::fputs("Error: ", stderr);
    const MessageRow* row = find_message(code);
    if (row == nullptr) {
        std::fprintf(stderr,
                     "Internal error (errorcode: 0x%x). \nShut down the cluster and reboot the "
                     "server.\n",
                     static_cast<unsigned>(code));
        return;
    }
    std::string text = wording(row->text, row->flags, rsctype);
    if ((row->flags & kOut) != 0) {
        va_list args;
        va_start(args, lpErrCode);
        std::string out;
        size_t from = 0;
        // The search runs over the template and never over `out`, so a "%s" inside an argument is
        // not expanded. With "a %s b", `at` is 2: "a " and the argument are appended, `from`
        // becomes 4, and the tail " b" follows after the loop.
        for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", from)) {
            out.append(text, from, at - from);
            const char* arg = va_arg(args, const char*);
            // A null argument still uses up its placeholder but prints nothing.
            if (arg != nullptr) out.append(arg);
            from = at + 2;
        }
        out.append(text, from, std::string::npos);
        va_end(args);
        // The prefix went to stderr and the text goes to stdout; flushing both keeps them in
        // order. No newline is added on this path, so the row's text must carry its own.
        std::fflush(stderr);
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
        return;
    }
    if ((row->flags & kBare) == 0) text += '\n';
    std::fputs(text.c_str(), stderr);
}

void GetDescript(int iTimeout, const char* retstr, int errorno, int cmdRet, char* descript,
                 int rsctype) {
    if (descript == nullptr) return;
    std::string text;
    if (const DescriptRow* row = find_descript(cmdRet); row != nullptr) {
        const std::string base = wording(row->text, row->flags, rsctype);
        const std::string value = retstr != nullptr ? retstr : "";
        const std::string timeout = std::to_string(iTimeout);
        // One pass over the template: inserted values are not scanned again, and every "%s"
        // receives the same retstr. The extra ++i skips the placeholder's second character. A lone
        // "%" at the end matches neither form and is copied.
        for (size_t i = 0; i < base.size(); ++i) {
            if (base.compare(i, 2, "%s") == 0) {
                text += value;
                ++i;
            } else if (base.compare(i, 2, "%d") == 0) {
                text += timeout;
                ++i;
            } else {
                text += base[i];
            }
        }
    } else {
        // Only a result without a row shows errorno; cmdRet itself does not appear in the text.
        text = "Internal error.(status=" + std::to_string(errorno) + ")";
    }
    // Leaves room for the terminator: a 200-byte text is cut to 127 bytes, with the zero at index
    // 127.
    const size_t n = std::min<size_t>(text.size(), MDCMD_DESCRIPT_SIZE - 1);
    std::memcpy(descript, text.data(), n);
    descript[n] = '\0';
}
