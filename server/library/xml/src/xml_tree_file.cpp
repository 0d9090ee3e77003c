#include "xml_tree_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cs_fd.h"
#include "cs_io.h"
#include "moxtrace.h"

namespace xmlstore {
namespace {

constexpr char kMagic[8] = {'m', 'o', 'x', 't', 'r', 'e', 'e', '2'};
// Far beyond any settings document; a bigger file is not read.
constexpr uint64_t kMaxTreeFile = 64u << 20;

std::string g_dir;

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

std::string file_name(const char* path) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.tree",
                  static_cast<unsigned long long>(fnv1a(kFnvBasis, path, std::strlen(path))));
    return name;
}

// Root's or ours, and nobody else may write it.
bool trusted(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool trusted_dir() {
    struct stat st;
    return lstat(g_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && trusted(st);
}

// The folder is opened once and, before each read, looked at through its descriptor: a
// command reads a dozen tree files, and walking the folder's path twice for each (its
// check and the file's open) cost a third of the read. A descriptor that no longer names
// that folder (closed by a daemon that closes all it holds, then reused) is let go.
std::mutex g_dir_lock;
cs::KnownFd g_dir_handle;

// Opens the file `name` of the folder, or -1; the folder is still the trusted one it was.
int open_in_dir(const std::string& name) {
    std::lock_guard lock(g_dir_lock);
    cs::KnownFd& d = g_dir_handle;
    struct stat st;
    if (d.fd >= 0 && !(d.still_names(st) && trusted(st))) d.let_go();
    if (d.fd < 0) {
        const int fd = open(g_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !trusted(st)) {
            close(fd);
            return -1;
        }
        d = cs::KnownFd::of(fd, st);
    }
    return openat(d.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

}  // namespace

void set_tree_dir(std::string dir) {
    std::lock_guard lock(g_dir_lock);
    g_dir_handle.let_go();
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
    if (g_dir.empty()) return nullptr;
    const std::string name = file_name(path);
    int fd = open_in_dir(name);
    if (fd < 0) return nullptr;
    struct stat st;
    std::string bytes;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted(st) &&
              uint64_t(st.st_size) <= kMaxTreeFile;
    if (ok) {
        bytes.resize(size_t(st.st_size));
        ok = cs::pread_exact(fd, bytes.data(), bytes.size(), 0).ok();
    }
    close(fd);
    std::unique_ptr<const Tree> tree = ok ? tree_of_file(std::move(bytes), path, id) : nullptr;
    if (!tree)
        trace4(8, __FILE__, __LINE__, __func__, "%s/%s passed over.", g_dir.c_str(), name.c_str());
    return tree;
}

void write_tree_file(const char* path, const FileId& id, const Tree& tree) {
    if (g_dir.empty() || id.mtime_ns >= id.looked_ns || id.ctime_ns >= id.looked_ns) return;
    if (mkdir(g_dir.c_str(), 0755) != 0 && errno != EEXIST) return;
    if (!trusted_dir()) return;
    const std::string& block = tree.bytes();
    const size_t path_len = std::strlen(path);
    if (sizeof(TreeFileHead) + path_len + block.size() > kMaxTreeFile) return;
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
    // Written aside and renamed into place: a reader sees the old file or the whole new one.
    const std::string final_name = g_dir + "/" + file_name(path);
    std::string temp = g_dir + "/." + file_name(path) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return;
    // Readable by no one who cannot read the document: a configuration may hold secrets.
    bool ok = fchmod(fd, id.mode & 0644) == 0;
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        ok = false;
    } else {
        ok = ok && std::fwrite(&h, sizeof h, 1, f) == 1 &&
             std::fwrite(path, 1, path_len, f) == path_len &&
             std::fwrite(block.data(), 1, block.size(), f) == block.size();
        ok = std::fclose(f) == 0 && ok;
    }
    if (!ok || rename(temp.c_str(), final_name.c_str()) != 0) unlink(temp.c_str());
}

}  // namespace xmlstore
