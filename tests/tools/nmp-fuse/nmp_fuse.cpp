// nmp-fuse: each NMP of a running mirror driver simulator as a file, NMP<minor>, whose
// reads and writes are the simulator's sector requests (no page cache: every request
// reaches the driver). A loop device over such a file stands for /dev/NMP<minor>, so
// mkfs, fsck and mount go through the driver's write path.
//
//   nmp-fuse SIM_SOCKET MOUNTPOINT MINOR...      (stays in the foreground)
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pg_driver.h"
#include "sim_proto.h"

namespace {

std::string g_socket;
std::map<std::string, int> g_files;  // "NMP5" -> 5

constexpr uint32_t kBlkGetSize64 = 0x80081272u;

// Each FUSE worker thread keeps its own connection to the simulator: a new one for every
// request cost a connect and a thread of the simulator's each time, twice per write (the
// size, then the sectors).
bool ask(const mksim::Header& h, std::span<const uint8_t> payload, int32_t& result,
         std::vector<uint8_t>& data) {
    thread_local mksim::Connection connection(g_socket);
    return connection.ask(h, payload, result, data);
}

// The NMP's size in bytes as the driver answers it (0 when it cannot say).
uint64_t nmp_bytes(int minor) {
    mksim::Header h{
        mksim::kMagic, static_cast<uint32_t>(mksim::Op::control), minor, kBlkGetSize64, 0, 0, 8};
    uint64_t size = 0;
    int32_t result = -1;
    std::vector<uint8_t> data;
    if (!ask(h, {reinterpret_cast<const uint8_t*>(&size), 8}, result, data) || result != 0 ||
        data.size() != 8)
        return 0;
    std::memcpy(&size, data.data(), 8);
    return size;
}

int sectors(int minor, bool write, uint64_t sector, std::vector<uint8_t>& buf) {
    mksim::Header h{mksim::kMagic,
                    static_cast<uint32_t>(write ? mksim::Op::write : mksim::Op::read),
                    minor,
                    write ? 0u : static_cast<uint32_t>(buf.size()),
                    static_cast<int64_t>(sector),
                    0,
                    write ? static_cast<uint32_t>(buf.size()) : 0u};
    int32_t result = -EIO;
    std::vector<uint8_t> data;
    const std::span<const uint8_t> payload =
        write ? std::span<const uint8_t>(buf) : std::span<const uint8_t>();
    if (!ask(h, payload, result, data)) return -EIO;
    if (result != 0) return result;
    if (!write) {
        if (data.size() != buf.size()) return -EIO;
        buf = std::move(data);
    }
    return 0;
}

const int* minor_of(const char* path) {
    if (*path != '/') return nullptr;
    auto it = g_files.find(path + 1);
    return it == g_files.end() ? nullptr : &it->second;
}

int do_getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    const int* minor = minor_of(path);
    if (!minor) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(nmp_bytes(*minor));
    return 0;
}

int do_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& [name, minor] : g_files)
        fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int do_open(const char* path, fuse_file_info* fi) {
    if (!minor_of(path)) return -ENOENT;
    fi->direct_io = 1;  // no page cache: every request is the driver's
    return 0;
}

// Whole sectors around [offset, offset + len), read, then the caller's part.
int transfer(int minor, bool write, char* buf, size_t len, off_t offset) {
    const uint64_t size = nmp_bytes(minor);
    if (static_cast<uint64_t>(offset) >= size) return 0;
    if (len > size - static_cast<uint64_t>(offset)) len = size - static_cast<uint64_t>(offset);
    const uint64_t end = (static_cast<uint64_t>(offset) + len + 511) / 512;
    size_t done = 0;
    while (done < len) {
        const uint64_t pos = static_cast<uint64_t>(offset) + done;
        const uint64_t at = pos / 512;
        const size_t skip = static_cast<size_t>(pos % 512);
        const uint64_t count = std::min<uint64_t>(end - at, mksim::kMaxPayload / 512);
        std::vector<uint8_t> block(count * 512);
        const size_t part = std::min(len - done, block.size() - skip);
        if (!write || skip || part % 512)
            if (const int r = sectors(minor, false, at, block); r < 0) return r;
        if (write) {
            std::memcpy(block.data() + skip, buf + done, part);
            if (const int r = sectors(minor, true, at, block); r < 0) return r;
        } else {
            std::memcpy(buf + done, block.data() + skip, part);
        }
        done += part;
    }
    return static_cast<int>(len);
}

int do_read(const char* path, char* buf, size_t len, off_t offset, fuse_file_info*) {
    const int* minor = minor_of(path);
    return minor ? transfer(*minor, false, buf, len, offset) : -ENOENT;
}

int do_write(const char* path, const char* buf, size_t len, off_t offset, fuse_file_info*) {
    const int* minor = minor_of(path);
    return minor ? transfer(*minor, true, const_cast<char*>(buf), len, offset) : -ENOENT;
}

int do_fsync(const char*, int, fuse_file_info*) {
    return 0;  // every write already ended in the driver
}

// The driver sizes an NMP after the file is first seen (a loop device may already stand
// over it): every stat asks the driver again.
void* do_init(fuse_conn_info*, fuse_config* cfg) {
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: nmp-fuse SIM_SOCKET MOUNTPOINT MINOR...\n");
        return 2;
    }
    g_socket = argv[1];
    for (int i = 3; i < argc; i++) {
        int minor = -1;
        const std::string_view a = argv[i];
        if (std::from_chars(a.data(), a.data() + a.size(), minor).ec != std::errc() || minor < 0)
            return 2;
        g_files["NMP" + std::to_string(minor)] = minor;
    }
    fuse_operations ops{};
    ops.init = do_init;
    ops.getattr = do_getattr;
    ops.readdir = do_readdir;
    ops.open = do_open;
    ops.read = do_read;
    ops.write = do_write;
    ops.fsync = do_fsync;
    std::vector<char*> args = {argv[0], const_cast<char*>("-f"), argv[2]};
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
