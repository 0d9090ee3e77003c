// mirkern-ctl: one control call on an NMP node (/dev/NMP<n>) or on a simulator's socket,
// and sector reads and writes and status files through a simulator.
//
//   mirkern-ctl TARGET call MINOR CMD [WORD...]   record of 32-bit words; prints the call's
//                                                 result and the record word by word
//   mirkern-ctl SIM read MINOR SECTOR BYTES       the data to standard output
//   mirkern-ctl SIM write MINOR SECTOR            standard input to the NMP
//   mirkern-ctl SIM proc NAME                     a status file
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
#include <vector>

#include "cs_fd.h"
#include "cs_io.h"
#include "sim_proto.h"

namespace {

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

int usage() {
    std::fprintf(stderr,
                 "usage: mirkern-ctl TARGET call MINOR CMD [WORD...]\n"
                 "       mirkern-ctl SIM read MINOR SECTOR BYTES | write MINOR SECTOR | proc "
                 "NAME\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string target = argv[1];
    const std::string_view what = argv[2];
    struct stat st {};
    if (stat(target.c_str(), &st) != 0) {
        std::perror(target.c_str());
        return 1;
    }
    const bool node = S_ISBLK(st.st_mode);
    if (what == "call") {
        int32_t minor = 0;
        unsigned cmd = 0;
        if (argc < 5 || !number(argv[3], minor) || !number(argv[4], cmd)) return usage();
        std::vector<uint8_t> record;
        for (int i = 5; i < argc; i++) {
            int64_t w = 0;
            if (!number(argv[i], w)) return usage();
            const auto v = static_cast<uint32_t>(w);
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
            record = back;
        }
        std::printf("result %d\n", result);
        for (size_t at = 0; at + 4 <= record.size(); at += 4) {
            uint32_t w;
            std::memcpy(&w, record.data() + at, 4);
            std::printf("%4zu 0x%08x %d\n", at, w, static_cast<int32_t>(w));
        }
        return 0;
    }
    if (node) return usage();
    mksim::Header h{mksim::kMagic, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> payload;
    if (what == "read" && argc == 6) {
        h.op = static_cast<uint32_t>(mksim::Op::read);
        if (!number(argv[3], h.minor) || !number(argv[4], h.arg) || !number(argv[5], h.cmd))
            return usage();
    } else if (what == "write" && argc == 5) {
        h.op = static_cast<uint32_t>(mksim::Op::write);
        if (!number(argv[3], h.minor) || !number(argv[4], h.arg)) return usage();
        payload.assign(std::istreambuf_iterator<char>(std::cin), {});
        h.len = static_cast<uint32_t>(payload.size());
    } else if (what == "proc" && argc == 4) {
        h.op = static_cast<uint32_t>(mksim::Op::proc);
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
    if (fwrite(data.data(), 1, data.size(), stdout) != data.size()) return 1;
    if (result != 0) std::fprintf(stderr, "mirkern-ctl: result %d\n", result);
    return result == 0 ? 0 : 1;
}
