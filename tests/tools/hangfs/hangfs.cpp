// hangfs: a FUSE file system over a backing directory for tests, which holds the operations
// a control file names for as long as it names them, so that a test sees a disk hang in
// open, read, write, unlink or statfs at a chosen moment and lets it go again.
//
//     hangfs BACKING MOUNTPOINT CONTROL
//
// CONTROL holds one operation name per line ("open", "read", "write", "unlink", "statfs");
// an operation of that name waits while its line is there (looked at every 20 ms) and its
// caller has not given up, then runs on the backing directory. A missing control file holds
// nothing. Multi-threaded in the foreground (a held read must not stop an unlink); unmount
// (umount, fusermount3 -u) or SIGKILL ends it.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string backing;
std::string control;

std::string real(const char* path) {
    return backing + path;
}

bool held(const char* op) {
    std::ifstream in(control);
    std::string line;
    while (std::getline(in, line))
        if (line == op) return true;
    return false;
}

// 0 once the operation may run; -EINTR when its caller gave up (a fatal signal).
int hold(const char* op) {
    while (held(op)) {
        if (fuse_interrupted() != 0) return -EINTR;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

int fail() {
    return -errno;
}

int hf_getattr(const char* path, struct stat* st, fuse_file_info*) {
    return lstat(real(path).c_str(), st) == 0 ? 0 : fail();
}

int hf_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    DIR* d = opendir(real(path).c_str());
    if (d == nullptr) return fail();
    while (dirent* e = readdir(d))
        fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(d);
    return 0;
}

int hf_open(const char* path, fuse_file_info* fi) {
    if (int h = hold("open"); h != 0) return h;
    const int fd = open(real(path).c_str(), fi->flags & ~O_DIRECT);
    if (fd < 0) return fail();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int hf_create(const char* path, mode_t mode, fuse_file_info* fi) {
    if (int h = hold("open"); h != 0) return h;
    const int fd = open(real(path).c_str(), (fi->flags & ~O_DIRECT) | O_CREAT, mode);
    if (fd < 0) return fail();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int hf_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    if (int h = hold("read"); h != 0) return h;
    const ssize_t n = pread(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? fail() : static_cast<int>(n);
}

int hf_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    if (int h = hold("write"); h != 0) return h;
    const ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? fail() : static_cast<int>(n);
}

int hf_unlink(const char* path) {
    if (int h = hold("unlink"); h != 0) return h;
    return unlink(real(path).c_str()) == 0 ? 0 : fail();
}

int hf_statfs(const char*, struct statvfs* st) {
    if (int h = hold("statfs"); h != 0) return h;
    return statvfs(backing.c_str(), st) == 0 ? 0 : fail();
}

int hf_truncate(const char* path, off_t size, fuse_file_info* fi) {
    const int r = fi != nullptr ? ftruncate(static_cast<int>(fi->fh), size)
                                : truncate(real(path).c_str(), size);
    return r == 0 ? 0 : fail();
}

int hf_fsync(const char*, int, fuse_file_info* fi) {
    return fdatasync(static_cast<int>(fi->fh)) == 0 ? 0 : fail();
}

void* hf_init(fuse_conn_info*, fuse_config* cfg) {
    // No page cache between the test and a held operation.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    // An open file is removed at once, never hidden by a rename (which is not served).
    cfg->hard_remove = 1;
    return nullptr;
}

int hf_release(const char*, fuse_file_info* fi) {
    close(static_cast<int>(fi->fh));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: hangfs BACKING MOUNTPOINT CONTROL\n");
        return 2;
    }
    backing = argv[1];
    control = argv[3];
    fuse_operations ops{};
    ops.getattr = hf_getattr;
    ops.readdir = hf_readdir;
    ops.open = hf_open;
    ops.create = hf_create;
    ops.read = hf_read;
    ops.write = hf_write;
    ops.unlink = hf_unlink;
    ops.statfs = hf_statfs;
    ops.truncate = hf_truncate;
    ops.fsync = hf_fsync;
    ops.release = hf_release;
    ops.init = hf_init;
    // Foreground; other users (root's programs) may use it.
    char* fargv[] = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-oallow_other"),
                     nullptr};
    return fuse_main(4, fargv, &ops, nullptr);
}
