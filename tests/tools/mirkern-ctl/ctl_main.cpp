// mirkern-ctl: one control call on an NMP node (/dev/NMP<n>) or on a simulator's socket,
// and sector reads and writes and status files through a simulator.
//
//   mirkern-ctl TARGET call MINOR CMD [WORD...]   record of 32-bit words; prints the call's
//                                                 result and the record word by word, each
//                                                 with its field's name
//   mirkern-ctl SIM read MINOR SECTOR BYTES       the data to standard output
//   mirkern-ctl SIM write MINOR SECTOR            standard input to the NMP
//   mirkern-ctl SIM proc NAME                     a status file
//   mirkern-ctl SIM fault KIND [WORD...]          an entry of the simulator's fault table:
//                                                 KIND alloc, io, delay, answer, clear,
//                                                 dirty, echo or hold, its words in the order
//                                                 of mksim::Fault (io: rdev first last error
//                                                 writes-only count)
//   mirkern-ctl SIM answer CMD WORD               the same as fault answer CMD WORD
//   mirkern-ctl SIM clear                         the same as fault clear
//   mirkern-ctl SIM ratio MINOR                   the time-out ratio the NMP took last
// TARGET is a block device node or a simulator socket; MINOR is ignored on a node.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cs_fd.h"
#include "cs_io.h"
#include "pg_driver.h"
#include "sim_proto.h"

namespace {

// Succeeds only if the whole text is one number. from_chars takes no base prefix, so "0x" is cut
// off here and selects base 16: "0x1F" gives 31. "12k" fails because parsing stops before the end,
// and so does "-0x10", which is read in base 10 and stops at the x. Empty text and values out of
// range for T fail too, and an unsigned T refuses a minus sign.
template <class T>
bool number(std::string_view text, T& out) {
    int base = 10;
    if (text.starts_with("0x")) {
        text.remove_prefix(2);
        base = 16;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// Field names of the records, by call number and offset: what a word means when printed.
struct Field {
    // In bytes from the start of the record. The printing loop asks only for multiples of 4, so an
    // entry at another offset would never show.
    unsigned offset;
    const char* name;
};
struct RecordFields {
    unsigned cmd;
    std::vector<Field> fields;
};
// Built on the first call and kept for the whole run, which lets field_name hand out pointers into
// it. Offset 0 is absent because field_name answers it for every call. A field longer than a word
// is named at its first word only: nmp_path starts at 24 and the next entry is 1048, so the words
// from 28 to 1044 print without a name.
const std::vector<RecordFields>& record_fields() {
    static const std::vector<RecordFields> table = {
        {MIRKERN_BITMAP_CLEAR, {{4, "init_value"}}},
        {MIRKERN_OPEN_DRV_PORT,
         {{4, "flag"}, {8, "isIOOpen"}, {12, "isCOMOpen"}, {16, "isMountOpen"}}},
        {MIRKERN_CLOSE_DRV_PORT,
         {{4, "flag"}, {8, "isIOOpen"}, {12, "isCOMOpen"}, {16, "isMountOpen"}}},
        {MIRKERN_GET_DRV_PORT,
         {{4, "flag"}, {8, "isIOOpen"}, {12, "isCOMOpen"}, {16, "isMountOpen"}}},
        {MIRKERN_GET_ALL_NETCARD,
         {{4, "mdc_cnt"}, {8, "ip_version"}, {44, "status[0]"}, {80, "status[1]"}}},
        {MIRKERN_READ_CP_TIME,
         {{4, "flag"}, {8, "disconnectTime"}, {12, "lastupdateTime"}, {16, "mirrorbreakTime"}}},
        {MIRKERN_CLEAR_CP_TIME,
         {{4, "flag"}, {8, "disconnectTime"}, {12, "lastupdateTime"}, {16, "mirrorbreakTime"}}},
        {MIRKERN_GET_BLOCK_SIZE, {{4, "block_size"}}},
        {MIRKERN_SET_BLOCK_SIZE, {{4, "block_size"}}},
        {MIRKERN_SET_NMP_SIZE,
         {{4, "nmp_size (low)"}, {8, "nmp_size (high)"}, {12, "bmp_blksize"}}},
        {MIRKERN_GET_BMP_BLK_SIZE, {{4, "bmp_blksize"}}},
        {MIRKERN_DISK_ERROR_ACTION, {{4, "action_flg"}, {8, "cp_action"}, {12, "dp_action"}}},
        {MIRKERN_BITMAP_READ, {{4, "startKB"}, {8, "KBnumber"}, {12, "buffer"}}},
        {MIRKERN_BITMAP_WRITE, {{4, "startKB"}, {8, "KBnumber"}, {12, "buffer"}}},
        {MIRKERN_BITMAP_GET_DIFF_SIZE, {{4, "diffsize"}}},
        {MIRKERN_GET_BITMAP_VALID_NUM, {{4, "bitmapnum"}}},
        {MIRKERN_GET_DRIVE_INFO,
         {{4, "isComPortOpen"}, {8, "isIoPortOpen"}, {12, "isMountPortOpen"}, {16, "isDiskError"}}},
        {MIRKERN_GET_MAKE_REQUEST_COUNT, {{4, "count"}}},
        {MIRKERN_SET_MAKE_REQUEST_COUNT, {{4, "count"}}},
        {MIRKERN_INIT_MAKE_REQUEST_COUNT, {{4, "reqmin"}, {8, "reqmax"}, {12, "reqdef"}}},
        {MIRKERN_GET_SEND_QUEUE_SIZE, {{4, "send_queue_size"}}},
        {MIRKERN_SET_SEND_QUEUE_SIZE, {{4, "send_queue_size"}}},
        {MIRKERN_SET_TORATIO, {{4, "ratio"}}},
        {MIRKERN_GET_NMP_SYNC_FLAG, {{4, "flag"}}},
        {MIRKERN_SET_NMP_SYNC_FLAG, {{4, "flag"}}},
        {MIRKERN_SET_NMP_BITMAP, {{4, "init_value"}}},
        {MIRKERN_GET_NMP_SYNC_MODE_FLAG, {{4, "flag"}}},
        {MIRKERN_NMP_CHECK_HOLDERS, {{4, "openers"}, {8, "holders"}, {12, "log"}, {16, "timing"}}},
        {MIRKERN_NETWORK_INIT,
         {{4, "magic"},
          {8, "remote_bitmap_write_timeout"},
          {12, "max_cachenum"},
          {16, "mirkernperf"},
          {20, "printkperf"},
          {24, "barrier_check_method"},
          {28, "barrier_check_debug"},
          {32, "queue_limits_method"},
          {36, "queue_limits_debug"}}},
        {MIRKERN_NMP_INIT,
         {{4, "magic"},
          {8, "major, minor"},
          {12, "cp_major, cp_minor"},
          {16, "port"},
          {20, "bmp_blksize"},
          {24, "nmp_path"},
          {1048, "cp_fd"},
          {1052, "dp_fd"},
          {1056, "sync_mode"},
          {1060, "send_queue_size"},
          {1112, "ip_version"},
          {1116, "mdc_cnt"},
          {1120, "isCurrent"}}},
    };
    return table;
}

// Looks the call up first, then the offset in its list. An unknown call or an unlisted offset
// gives an empty string rather than null, since the result goes straight to a %s.
const char* field_name(unsigned cmd, size_t offset) {
    if (offset == 0) return "error";
    for (const auto& r : record_fields())
        if (r.cmd == cmd)
            for (const auto& f : r.fields)
                if (f.offset == offset) return f.name;
    return "";
}

// Returns the exit status so that callers can write "return usage()". Status 2 marks a bad command
// line, 1 a request that failed.
int usage() {
    std::fprintf(
        stderr,
        "usage: mirkern-ctl TARGET call MINOR CMD [WORD...]\n"
        "       mirkern-ctl SIM read MINOR SECTOR BYTES | write MINOR SECTOR | proc "
        "NAME | answer CMD WORD | clear | ratio MINOR\n"
        "       mirkern-ctl SIM fault alloc|io|delay|answer|clear|dirty|echo|hold [WORD...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string target = argv[1];
    const std::string_view what = argv[2];
    struct stat st {};
    // The target is checked before the command word, so a missing path ends with status 1 even if
    // the rest of the line is wrong.
    if (stat(target.c_str(), &st) != 0) {
        std::perror(target.c_str());
        return 1;
    }
    // Anything that exists and is not a block device is taken for a simulator's socket.
    const bool node = S_ISBLK(st.st_mode);
    if (what == "call") {
        int32_t minor = 0;
        unsigned cmd = 0;
        // MINOR has to parse on a node as well, although only the simulator's header carries it.
        if (argc < 5 || !number(argv[3], minor) || !number(argv[4], cmd)) return usage();
        std::vector<uint8_t> record;
        for (int i = 5; i < argc; i++) {
            // Parsed in 64 bits so that both -1 and 0xffffffff are accepted; the cast below keeps
            // the low 32 bits, which makes them the same word.
            int64_t w = 0;
            if (!number(argv[i], w)) return usage();
            const auto v = static_cast<uint32_t>(w);
            // Appended in host byte order, so WORD number k, counted from 0, lands at offset 4 *
            // k. The first WORD is therefore the error slot, and a field listed at offset 4 is set
            // by the second.
            record.insert(record.end(), reinterpret_cast<const uint8_t*>(&v),
                          reinterpret_cast<const uint8_t*>(&v) + 4);
        }
        int32_t result = 0;
        if (node) {
            cs::UniqueFd fd(open(target.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) {
                std::perror(target.c_str());
                return 1;
            }
            result = ioctl(fd.get(), cmd, record.data());
            // A failed call is still a result to print: ioctl's -1 is replaced by the negated
            // errno, so EINVAL shows as -22. This is done before fd goes out of scope, as closing
            // it could change errno.
            if (result < 0) result = -errno;
        } else {
            mksim::Header h{mksim::kMagic,
                            static_cast<uint32_t>(mksim::Op::control),
                            minor,
                            cmd,
                            0,
                            0,
                            static_cast<uint32_t>(record.size())};
            std::vector<uint8_t> back;
            if (!mksim::ask(target, h, record, result, back)) {
                std::fprintf(stderr, "mirkern-ctl: no answer from %s\n", target.c_str());
                return 1;
            }
            // From here on the simulator's reply stands in for the record sent, so its length
            // decides how many words are printed. On a node the same buffer that was passed to
            // ioctl is printed.
            record = back;
        }
        std::printf("result %d\n", result);
        // Stops before a trailing piece shorter than 4 bytes; an empty record prints the result
        // line alone.
        for (size_t at = 0; at + 4 <= record.size(); at += 4) {
            uint32_t w;
            std::memcpy(&w, record.data() + at, 4);
            // Each word appears in hex and as a signed number, so 0xffffffff also reads as -1.
            std::printf("%4zu 0x%08x %11d %s\n", at, w, static_cast<int32_t>(w),
                        field_name(cmd, at));
        }
        // Status 0 means that the call was made and answered. A negative result of the call itself
        // shows only in the printed line.
        return 0;
    }
    // The remaining commands exist only in the simulator's protocol.
    if (node) return usage();
    // Starts with everything but the magic at zero; each branch sets the operation and the fields
    // it uses, and len whenever it fills the payload.
    mksim::Header h{mksim::kMagic, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> payload;
    if (what == "read" && argc == 6) {
        h.op = static_cast<uint32_t>(mksim::Op::read);
        // A read has no call number, so the header's cmd field carries the byte count and arg the
        // sector.
        if (!number(argv[3], h.minor) || !number(argv[4], h.arg) || !number(argv[5], h.cmd))
            return usage();
    } else if (what == "write" && argc == 5) {
        h.op = static_cast<uint32_t>(mksim::Op::write);
        if (!number(argv[3], h.minor) || !number(argv[4], h.arg)) return usage();
        // Takes standard input to its end, byte for byte, since this iterator does not skip white
        // space. The whole input is held in memory before anything is sent.
        payload.assign(std::istreambuf_iterator<char>(std::cin), {});
        h.len = static_cast<uint32_t>(payload.size());
    } else if ((what == "fault" && argc >= 4 && argc <= 4 + 7) || (what == "answer" && argc == 5) ||
               (what == "clear" && argc == 3)) {
        // "answer" and "clear" are fault entries named without the word "fault".
        const int first = what == "fault" ? 3 : 2;
        // first is the index of the argument naming the kind: 3 in "fault io ...", 2 in "answer
        // ...".
        const std::string_view kind_name = what == "fault" ? std::string_view(argv[3]) : what;
        static const std::pair<std::string_view, mksim::FaultKind> kinds[] = {
            {"alloc", mksim::FaultKind::alloc}, {"io", mksim::FaultKind::io},
            {"delay", mksim::FaultKind::delay}, {"answer", mksim::FaultKind::answer},
            {"clear", mksim::FaultKind::clear}, {"dirty", mksim::FaultKind::dirty},
            {"echo", mksim::FaultKind::echo},   {"hold", mksim::FaultKind::hold}};
        // words[0] holds the kind and the rest the arguments; words left out on the command line
        // stay 0.
        int64_t words[8] = {};
        for (const auto& [name, kind] : kinds)
            if (name == kind_name) words[0] = static_cast<int64_t>(kind);
        // Zero stands for "no name matched", which relies on no listed FaultKind having the value
        // 0.
        if (words[0] == 0) return usage();
        // The argument after the kind goes to words[1] in both spellings: i - first is 4 - 3 for
        // "fault" and 3 - 2 for "answer". The limit of 4 + 7 arguments keeps the last index at 10
        // - 3 = 7, the end of the array.
        for (int i = first + 1; i < argc; i++)
            if (!number(argv[i], words[i - first])) return usage();
        mksim::Fault f{words[0], words[1], words[2], words[3],
                       words[4], words[5], words[6], words[7]};
        h.op = static_cast<uint32_t>(mksim::Op::fault);
        // The struct travels as its bytes in memory, so this program and the simulator must agree
        // on its layout.
        payload.assign(reinterpret_cast<const uint8_t*>(&f),
                       reinterpret_cast<const uint8_t*>(&f) + sizeof f);
        h.len = static_cast<uint32_t>(payload.size());
    } else if (what == "ratio" && argc == 4) {
        h.op = static_cast<uint32_t>(mksim::Op::ratio);
        if (!number(argv[3], h.minor)) return usage();
    } else if (what == "proc" && argc == 4) {
        h.op = static_cast<uint32_t>(mksim::Op::proc);
        // The name is sent without its terminating zero; the length in the header marks its end.
        payload.assign(argv[3], argv[3] + std::strlen(argv[3]));
        h.len = static_cast<uint32_t>(payload.size());
    } else {
        return usage();
    }
    int32_t result = 0;
    std::vector<uint8_t> data;
    if (!mksim::ask(target, h, payload, result, data)) {
        std::fprintf(stderr, "mirkern-ctl: no answer from %s\n", target.c_str());
        return 1;
    }
    // For this operation a positive result is the ratio itself and not a failure, so it must be
    // handled before the common check below. Zero or less falls through and prints no ratio line.
    if (h.op == static_cast<uint32_t>(mksim::Op::ratio) && result > 0) {
        std::printf("ratio %d\n", result);
        return 0;
    }
    // Data is written out even when the result reports an error. Messages go to standard error, so
    // standard output holds nothing but the data.
    if (!data.empty() && fwrite(data.data(), 1, data.size(), stdout) != data.size()) return 1;
    if (result != 0) std::fprintf(stderr, "mirkern-ctl: result %d\n", result);
    // Unlike "call", these commands turn any non-zero result into exit status 1.
    return result == 0 ? 0 : 1;
}
