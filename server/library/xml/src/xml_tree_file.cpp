#include "xml_tree_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "cs_fd.h"
#include "cs_io.h"
#include "moxtrace.h"

namespace xmlstore {
namespace {

constexpr char kMagic[8] = {'m', 'o', 'x', 't', 'r', 'e', 'e', '2'};
// Far beyond any settings document; a bigger file is not read.
constexpr uint64_t kMaxTreeFile = 64u << 20;

uint64_t fnv1a(uint64_t h, const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 1099511628211ull;
    }
    return h;
}

constexpr uint64_t kFnvBasis = 14695981039346656037ull;

// The tree files of a command's start are summed again on every run: eight bytes a step
// with one multiply, where FNV-1a's byte a step cost more than reading the files. Any one
// changed word changes the sum (each step is a bijection of the running value).
uint64_t block_sum(uint64_t h, const char* p, size_t n) {
    constexpr uint64_t kPrime = 1099511628211ull;
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        h = (h ^ w) * kPrime;
        h ^= h >> 31;
    }
    for (; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * kPrime;
    return h;
}

uint64_t tree_sum(const char* path, size_t path_len, const char* block, size_t block_len) {
    return block_sum(block_sum(kFnvBasis, path, path_len), block, block_len);
}

constexpr char kPackMagic[8] = {'m', 'o', 'x', 'p', 'a', 'c', 'k', '1'};
constexpr char kPackName[] = "pack";
constexpr uint32_t kMaxPackEntries = 4096;

// Root's or ours, and nobody else may write it.
bool trusted(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder, opened now and checked; -1 when it is missing or others may write it.
int open_dir(const std::string& name) {
    const int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !trusted(st)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The pack of the folder `dir`, opened and checked: a regular file nobody else may write.
int open_pack(int dir, struct stat& st) {
    const int fd = openat(dir, kPackName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st) ||
        uint64_t(st.st_size) > kMaxTreeFile) {
        close(fd);
        return -1;
    }
    return fd;
}

// The index of the pack fd names: one read when it is small, as it always is.
bool read_index(int fd, uint64_t file_size, std::vector<TreePackEntry>& index) {
    std::string head(size_t(std::min<uint64_t>(file_size, 4096)), '\0');
    if (!cs::pread_exact(fd, head.data(), head.size(), 0).ok()) return false;
    size_t need = 0;
    if (parse_pack_index(head.data(), head.size(), file_size, index, need)) return true;
    if (need <= head.size()) return false;
    head.resize(need);
    return cs::pread_exact(fd, head.data(), head.size(), 0).ok() &&
           parse_pack_index(head.data(), head.size(), file_size, index, need);
}

// The pack a process holds between reads, with its index, opened at its first read. A
// daemon may have closed the number since and reused it (the number is looked at before
// each read, and let go when it names something else); another process may have put a
// newer pack in its place (looked for when an entry is missing or does not match).
std::mutex g_pack_lock;
std::string g_dir;
struct HeldPack {
    cs::KnownFd fd;
    uint64_t size = 0;
    std::vector<TreePackEntry> index;
};
HeldPack g_pack;

void let_pack_go() {
    g_pack.fd.let_go();
    g_pack.size = 0;
    g_pack.index.clear();
}

bool hold_pack() {
    const int dir = open_dir(g_dir);
    if (dir < 0) return false;
    struct stat st;
    const int fd = open_pack(dir, st);
    close(dir);
    if (fd < 0) return false;
    g_pack.fd = cs::KnownFd::of(fd, st);
    g_pack.size = uint64_t(st.st_size);
    if (!read_index(fd, g_pack.size, g_pack.index)) {
        let_pack_go();
        return false;
    }
    return true;
}

// Whether the folder's pack is no longer the one held.
bool pack_replaced() {
    struct stat st;
    const std::string name = g_dir + "/" + kPackName;
    if (lstat(name.c_str(), &st) != 0) return false;
    return st.st_dev != g_pack.fd.dev || st.st_ino != g_pack.fd.ino;
}

std::unique_ptr<const Tree> tree_in_pack(const char* path, const FileId& id, uint64_t hash) {
    for (const TreePackEntry& e : g_pack.index) {
        if (e.path_hash != hash) continue;
        std::string bytes(e.length, '\0');
        if (!cs::pread_exact(g_pack.fd.fd, bytes.data(), bytes.size(), off_t(e.offset)).ok())
            continue;
        if (std::unique_ptr<const Tree> tree = tree_of_file(std::move(bytes), path, id))
            return tree;
    }
    return nullptr;
}

}  // namespace

uint64_t pack_path_hash(const char* path) {
    return fnv1a(kFnvBasis, path, std::strlen(path));
}

bool parse_pack_index(const char* data, size_t size, uint64_t file_size,
                      std::vector<TreePackEntry>& index, size_t& need) {
    index.clear();
    need = sizeof(TreePackHead);
    if (size < sizeof(TreePackHead)) return false;
    TreePackHead head;
    std::memcpy(&head, data, sizeof head);
    if (std::memcmp(head.magic, kPackMagic, sizeof kPackMagic) != 0 || head.count > kMaxPackEntries)
        return false;
    const uint64_t index_end = sizeof head + uint64_t{head.count} * sizeof(TreePackEntry);
    need = size_t(index_end);
    if (file_size < index_end || size < index_end) return false;
    const size_t index_len = size_t(index_end - sizeof head);
    if (block_sum(kFnvBasis, data + sizeof head, index_len) != head.sum) return false;
    index.resize(head.count);
    if (index_len > 0) std::memcpy(index.data(), data + sizeof head, index_len);
    for (const TreePackEntry& e : index) {
        if (e.offset < index_end || e.length < sizeof(TreeFileHead) || e.offset > file_size ||
            e.length > file_size - e.offset) {
            index.clear();
            return false;
        }
    }
    return true;
}

void set_tree_dir(std::string dir) {
    std::lock_guard lock(g_pack_lock);
    // A new start of the library keeps the pack it holds: it is looked at before each read.
    if (dir == g_dir) return;
    let_pack_go();
    g_dir = std::move(dir);
}

std::unique_ptr<const Tree> tree_of_file(std::string bytes, const char* path, const FileId& id) {
    if (bytes.size() < sizeof(TreeFileHead)) return nullptr;
    TreeFileHead h;
    std::memcpy(&h, bytes.data(), sizeof h);
    const size_t path_len = std::strlen(path);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.path_len != path_len ||
        sizeof h + uint64_t{h.path_len} + h.tree_len != bytes.size())
        return nullptr;
    if (h.dev != uint64_t(id.dev) || h.ino != uint64_t(id.ino) || h.size != int64_t(id.size) ||
        h.mtime_ns != id.mtime_ns || h.ctime_ns != id.ctime_ns)
        return nullptr;
    const char* body = bytes.data() + sizeof h;
    if (std::memcmp(body, path, path_len) != 0) return nullptr;
    if (tree_sum(body, path_len, body + path_len, h.tree_len) != h.sum) return nullptr;
    // The block moves to the front of the bytes read rather than into a new string.
    bytes.erase(0, sizeof h + path_len);
    return Tree::from_bytes(std::move(bytes));
}

std::unique_ptr<const Tree> read_tree_file(const char* path, const FileId& id) {
    std::lock_guard lock(g_pack_lock);
    if (g_dir.empty()) return nullptr;
    const uint64_t hash = pack_path_hash(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st;
        if (g_pack.fd.fd >= 0 &&
            !(g_pack.fd.still_names(st) && trusted(st) && uint64_t(st.st_size) == g_pack.size))
            let_pack_go();
        if (g_pack.fd.fd < 0 && !hold_pack()) break;
        if (std::unique_ptr<const Tree> tree = tree_in_pack(path, id, hash)) return tree;
        if (!pack_replaced()) break;
        let_pack_go();
    }
    trace4(8, __FILE__, __LINE__, __func__, "%s/%s passed over for %s.", g_dir.c_str(), kPackName,
           path);
    return nullptr;
}

void write_tree_file(const char* path, const FileId& id, const Tree& tree) {
    std::string dir_name;
    {
        std::lock_guard lock(g_pack_lock);
        dir_name = g_dir;
    }
    if (dir_name.empty() || id.mtime_ns >= id.looked_ns || id.ctime_ns >= id.looked_ns) return;
    if (mkdir(dir_name.c_str(), 0755) != 0 && errno != EEXIST) return;
    cs::UniqueFd dir(open_dir(dir_name));
    if (!dir) return;
    // One writer at a time, so that no entry another has just added is lost; a writer that
    // finds the pack being written leaves this tree to a later process.
    if (flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return;

    const std::string& block = tree.bytes();
    const size_t path_len = std::strlen(path);
    const uint64_t hash = pack_path_hash(path);
    TreeFileHead h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.dev = uint64_t(id.dev);
    h.ino = uint64_t(id.ino);
    h.size = int64_t(id.size);
    h.mtime_ns = id.mtime_ns;
    h.ctime_ns = id.ctime_ns;
    h.path_len = uint32_t(path_len);
    h.tree_len = uint32_t(block.size());
    h.sum = tree_sum(path, path_len, block.data(), block.size());
    const uint64_t entry_len = sizeof h + path_len + block.size();
    if (sizeof(TreePackHead) + sizeof(TreePackEntry) + entry_len > kMaxTreeFile) return;

    // The other documents' entries of the pack as it is, taken over unchanged; a pack that
    // cannot be read is started again.
    std::string old;
    std::vector<TreePackEntry> kept;
    struct stat pst;
    if (cs::UniqueFd fd(open_pack(dir.get(), pst)); fd) {
        old.resize(size_t(pst.st_size));
        std::vector<TreePackEntry> index;
        size_t need = 0;
        if (cs::pread_exact(fd.get(), old.data(), old.size(), 0).ok() &&
            parse_pack_index(old.data(), old.size(), old.size(), index, need)) {
            uint64_t total = sizeof(TreePackHead) + sizeof(TreePackEntry) + entry_len;
            for (const TreePackEntry& e : index) {
                if (e.path_hash == hash || kept.size() + 1 >= kMaxPackEntries) continue;
                total += sizeof(TreePackEntry) + e.length;
                if (total > kMaxTreeFile) break;
                kept.push_back(e);
            }
        }
    }

    std::vector<TreePackEntry> index;
    const size_t index_len = (kept.size() + 1) * sizeof(TreePackEntry);
    std::string pack(sizeof(TreePackHead) + index_len, '\0');
    // Readable by no one who cannot read every document it holds: a configuration may hold
    // secrets.
    mode_t mode = id.mode & 0644;
    for (const TreePackEntry& e : kept) {
        index.push_back({e.path_hash, pack.size(), e.length, e.mode});
        pack.append(old, size_t(e.offset), e.length);
        mode &= e.mode;
    }
    index.push_back({hash, pack.size(), uint32_t(entry_len), uint32_t(id.mode & 0644)});
    pack.append(reinterpret_cast<const char*>(&h), sizeof h);
    pack.append(path, path_len);
    pack.append(block);
    TreePackHead head{};
    std::memcpy(head.magic, kPackMagic, sizeof kPackMagic);
    head.count = uint32_t(index.size());
    std::memcpy(pack.data() + sizeof head, index.data(), index_len);
    head.sum = block_sum(kFnvBasis, pack.data() + sizeof head, index_len);
    std::memcpy(pack.data(), &head, sizeof head);

    // Written aside and renamed into place: a reader sees the old pack or the whole new one.
    std::string temp = dir_name + "/." + kPackName + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return;
    bool ok = fchmod(fd, mode) == 0 && cs::pwrite_all(fd, pack.data(), pack.size(), 0).ok();
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), (dir_name + "/" + kPackName).c_str()) != 0) {
        unlink(temp.c_str());
        return;
    }
    // The pack this process holds, if any, is an older one.
    std::lock_guard lock(g_pack_lock);
    let_pack_go();
}

}  // namespace xmlstore
