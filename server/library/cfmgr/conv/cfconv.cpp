// Shift_JIS <-> EUC-JP converters and the copies of a configuration tree. The converters
// are the published JIS X 0208 arithmetic with two house rules for the leads 0x85
// (half-width forms) and 0xF0 (a user area), which is why they do not round-trip there.
// Copies stream a file in chunks that end at a line end or at CFCONV_CHUNK bytes; a CR
// whose LF falls into the next chunk is kept, as it always was. Every file and directory
// gets its mode by chmod after creation, so the process's umask is never touched.
#include "cfconv.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs.h"
#include "cs_io.h"

namespace {

// Converts configuration text between Shift_JIS and EUC-JP and copies single files or whole trees,
// with or without conversion. cpdir walks a tree and hands each regular file to cpfile_s2u,
// cpfile_u2s or cpfile; the first two stream through convert_copy and a CfConverter, which holds
// back a character cut at a chunk end. cfconv_whole decides where that cut lies, so its length
// rules must match those of stou and utos. Failures come back as CFCONV_ERR codes, with details
// going to the trace sink in the environment.
void tr(const CfConvEnv& env, int level, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void tr(const CfConvEnv& env, int level, const char* func, int line, const char* fmt, ...) {
    if (env.trace == nullptr) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    env.trace(level, __FILE__, line, func, text);
}
#define CFTR(env, level, ...) tr(env, level, __func__, __LINE__, __VA_ARGS__)

// The command's operator lines: "open the %s failed." or "%s does not exist".
void oper(const CfConvEnv& env, bool missing, const char* path) {
    if (env.oper == nullptr) return;
    char text[1200];
    if (missing)
        std::snprintf(text, sizeof text, "%s does not exist", path);
    else
        std::snprintf(text, sizeof text, "open the %s failed.", path);
    env.oper(text);
}

// Owns one descriptor. close() can be called early to learn its result; it then stores -1, so the
// destructor does not close the same number again.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int close() {
        const int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

bool write_all(int fd, const unsigned char* p, size_t n) {
    return cs::write_all(fd, p, n).ok();
}

// 0xA0-0xDF are single-byte half-width forms and 0x80 also stands alone, so neither range starts a
// pair.
bool is_lead_sjis(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || b >= 0xE0;
}

// The published EUC-JP -> Shift_JIS arithmetic of one JIS X 0208 pair.
void jis_pair_to_sjis(unsigned char b1, unsigned char b2, unsigned char* out) {
    // Two rows share one lead byte. For 0xB0 0xA1, a is 0x30 and the lead is 0x0F / 2 + 0x81 =
    // 0x88; the row is even, so the trail is 0x21 + 0x7E = 0x9F. Leads up to a = 0x5E end at 0x9F,
    // and 0x5F resumes at 0xE0, past the half-width range.
    const int a = b1 & 0x7F;
    const int lead = a <= 0x5E ? (a - 0x21) / 2 + 0x81 : (a - 0x5F) / 2 + 0xE0;
    const int t = b2 & 0x7F;
    int trail;
    if (b1 & 1) {
        trail = t + 0x1F;
        // Shift_JIS has no trail 0x7F, so values from there on move up by one: t = 0x60 gives
        // 0x80.
        if (trail > 0x7E) ++trail;
    } else {
        trail = t + 0x7E;
    }
    out[0] = static_cast<unsigned char>(lead);
    out[1] = static_cast<unsigned char>(trail);
}

int open_source(const char* src) {
    // O_NONBLOCK: a FIFO placed where a file was expected must not hang the copy.
    const int fd = ::open(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // The check is made on the open descriptor, so it concerns the very file that will be read,
    // whatever happens to the path.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // fstat succeeds on a FIFO or directory and sets no errno, yet the callers trace one.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// A new file starts at 0600 and gets its final mode after the content is written, so a
// configuration is not readable by others halfway through. An existing file is truncated and keeps
// its old mode until then.
int open_dest(const char* dst) {
    // O_NOFOLLOW: a link planted at the destination is never written through.
    return ::open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Streams src into dst through the converter, chunk by chunk.
bool convert_stream(int in, int out, int mode) {
    CfConverter conv(mode);
    std::vector<unsigned char> buf(65536);
    // The worst case doubles the input (LF to CR LF, or a half-width byte to two), and up to 2
    // carried bytes can precede the chunk.
    unsigned char obuf[2 * (CFCONV_CHUNK + 2)];
    size_t have = 0;
    bool eof = false;
    for (;;) {
        // Refills only below one chunk, so have never exceeds CFCONV_CHUNK. If a line of 40 bytes
        // was taken from 1023, 983 remain and the next read asks for 40.
        if (!eof && have < CFCONV_CHUNK) {
            const cs::IoOutcome r = cs::read_exact(in, buf.data() + have, CFCONV_CHUNK - have);
            if (r.result == cs::IoResult::Failed) return false;
            // Any outcome other than success or failure counts as the end of input; the bytes it
            // did deliver are still converted.
            eof = !r.ok();
            have += r.done;
        }
        if (have == 0) break;
        size_t n = 0;
        while (n < have && n < CFCONV_CHUNK) {
            if (buf[n++] == '\n') break;
        }
        const size_t w = conv.put(buf.data(), n, obuf);
        if (!write_all(out, obuf, w)) return false;
        std::memmove(buf.data(), buf.data() + n, have - n);
        have -= n;
    }
    // An unfinished character at the end of the file is written as it stands instead of being
    // lost.
    const size_t w = conv.finish(obuf);
    return write_all(out, obuf, w);
}

// Every failure returns the caller's code, so the result names the direction of conversion and
// only the trace tells which step failed.
int convert_copy(const CfConvEnv& env, const char* src, const char* dst, int mode, int code,
                 mode_t dstmode) {
    Fd in(open_source(src));
    if (in.get() < 0) {
        CFTR(env, 1, "open(%s) failed(err:%d)", src, errno);
        oper(env, false, src);
        return code;
    }
    Fd out(open_dest(dst));
    if (out.get() < 0) {
        CFTR(env, 1, "open(%s) failed(err:%d)", dst, errno);
        oper(env, false, dst);
        return code;
    }
    if (!convert_stream(in.get(), out.get(), mode)) {
        CFTR(env, 1, "copy(%s -> %s) failed(err:%d)", src, dst, errno);
        return code;
    }
    if (fchmod(out.get(), dstmode) != 0) {
        CFTR(env, 1, "chmod(%s) failed(err:%d)", dst, errno);
        return code;
    }
    // Closed explicitly because a delayed write error may surface only here; the destructor would
    // discard it.
    if (out.close() != 0) {
        CFTR(env, 1, "close(%s) failed(err:%d)", dst, errno);
        return code;
    }
    return 0;
}

// A directory that already exists is accepted with the mode it has; only one created here gets
// dirmode. lstat keeps a link to a directory from passing as one.
bool make_dir(const CfConvEnv& env, const char* path) {
    if (::mkdir(path, 0700) != 0) {
        struct stat st {};
        if (errno != EEXIST || lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        return true;  // another process made it first
    }
    return ::chmod(path, env.dirmode) == 0;
}

// On a failed scandir n is -1 and list stays null, so the destructor frees nothing. Otherwise it
// frees each entry and then the array.
struct Listing {
    dirent** list = nullptr;
    int n = -1;
    explicit Listing(const char* dir) { n = scandir(dir, &list, nullptr, alphasort); }
    ~Listing() {
        for (int i = 0; i < n; ++i) std::free(list[i]);
        std::free(list);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
};

bool dot_name(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

// Returns the offset just after the last complete character. For CFCONV_S2U the bytes 0x41 0x88
// give 1, since 0x88 still needs its trail. In any other mode than the two conversions each byte
// counts as whole.
size_t cfconv_whole(int mode, const unsigned char* in, size_t len) {
    size_t i = 0;
    while (i < len) {
        const unsigned char b = in[i];
        size_t n = 1;
        if (mode == CFCONV_S2U) {
            n = is_lead_sjis(b) ? 2 : 1;
        } else if (mode == CFCONV_U2S) {
            // 0x8F introduces a three-byte character; every other high byte, 0x8E included, takes
            // one more byte.
            n = b < 0x80 ? 1 : b == 0x8F ? 3 : 2;
        }
        if (i + n > len) return i;
        i += n;
    }
    return i;
}

size_t stou(const unsigned char* in, unsigned char* out, size_t len) {
    size_t o = 0;
    size_t i = 0;
    while (i < len) {
        const unsigned char b = in[i];
        if (b < 0x80) {
            // Only a CR directly before an LF is dropped; a lone CR passes through.
            if (b == '\r' && i + 1 < len && in[i + 1] == '\n') {
                out[o++] = '\n';
                i += 2;
            } else {
                out[o++] = b;
                ++i;
            }
        } else if (is_lead_sjis(b)) {
            if (i + 1 >= len) {  // cut at the end of the input
                out[o++] = b;
                break;
            }
            const unsigned char t = in[i + 1];
            i += 2;
            // The trail folds into one byte behind 0x8E: 0x40 becomes 0x21, 0x80 becomes 0x60 and
            // 0x9F becomes 0xA1. The middle range subtracts one more because trail 0x7F does not
            // exist.
            if (b == 0x85) {
                out[o++] = 0x8E;
                out[o++] = static_cast<unsigned char>(t < 0x80    ? t - 0x1F
                                                      : t <= 0x9D ? t - 0x20
                                                                  : t + 2);
            } else if (b == 0xF0) {
                out[o++] = 0x8F;
                out[o++] = 0xE8;
                out[o++] = static_cast<unsigned char>((t & 0x7F) + 0x7E);
            } else {
                // Inverse of jis_pair_to_sjis. For 0x88 0x9F the row is 0x17 * 2 + 1 + 1 = 0x30,
                // giving 0xB0, and the trail 0x9F + 2 gives 0xA1. Trails above 0x9E belong to the
                // second row of the lead.
                const int row = (b <= 0x9F ? b - 0x71 : b - 0xB1) * 2 + 1 + (t > 0x9E ? 1 : 0);
                out[o++] = static_cast<unsigned char>(row | 0x80);
                out[o++] = static_cast<unsigned char>(t > 0x9E    ? t + 2
                                                      : t >= 0x80 ? t + 0x60
                                                                  : t + 0x61);
            }
        } else {  // 0x80 and half-width katakana 0xA0-0xDF
            out[o++] = 0x8E;
            out[o++] = b;
            ++i;
        }
    }
    return o;
}

size_t utos(const unsigned char* in, unsigned char* out, size_t len) {
    size_t o = 0;
    size_t i = 0;
    while (i < len) {
        const unsigned char b = in[i];
        if (b < 0x80) {
            // LF is the one single byte that grows here, which is why out needs twice the input
            // length.
            if (b == '\n') out[o++] = '\r';
            out[o++] = b;
            ++i;
            continue;
        }
        // Must agree with cfconv_whole; otherwise put would pass a cut character and this function
        // would copy it unconverted.
        const size_t need = b == 0x8F ? 3 : 2;
        if (i + need > len) {  // cut at the end of the input
            while (i < len) out[o++] = in[i++];
            break;
        }
        if (b == 0x8E) {
            // Dropping the prefix restores the single byte: 0x8E 0xB1 becomes 0xB1.
            out[o++] = in[i + 1];
        } else if (b == 0x8F) {
            // The prefix is dropped and the rest is treated as an ordinary pair. So 0xF0 0x40,
            // which stou turns into 0x8F 0xE8 0xBE, comes back as 0xE4 0xBC.
            jis_pair_to_sjis(in[i + 1], in[i + 2], out + o);
            o += 2;
        } else {
            jis_pair_to_sjis(b, in[i + 1], out + o);
            o += 2;
        }
        i += need;
    }
    return o;
}

size_t CfConverter::put(const unsigned char* in, size_t len, unsigned char* out) {
    // A plain copy needs no character boundaries, so nothing is carried.
    if (mode_ != CFCONV_S2U && mode_ != CFCONV_U2S) {
        std::memcpy(out, in, len);
        return len;
    }
    std::vector<unsigned char> work(ncarry_ + len);
    std::memcpy(work.data(), carry_, ncarry_);
    if (len > 0) std::memcpy(work.data() + ncarry_, in, len);
    // Only complete characters are converted and the rest waits. If one chunk ends in 0x88 and the
    // next begins with 0x9F, the first call stores 0x88 and the second converts 0x88 0x9F together
    // to 0xB0 0xA1.
    const size_t whole = cfconv_whole(mode_, work.data(), work.size());
    const size_t w =
        mode_ == CFCONV_S2U ? stou(work.data(), out, whole) : utos(work.data(), out, whole);
    ncarry_ = work.size() - whole;  // at most 2: the longest character is 3 bytes
    std::memcpy(carry_, work.data() + whole, ncarry_);
    return w;
}

// Call once after the last put; clearing the carry leaves the converter ready for another stream.
size_t CfConverter::finish(unsigned char* out) {
    std::memcpy(out, carry_, ncarry_);
    const size_t n = ncarry_;
    ncarry_ = 0;
    return n;
}

// The whole last path component must match: "mox.conf.bak" gets filemode.
mode_t cfconv_filemode(const CfConvEnv& env, const char* dst) {
    const char* name = base_name(dst);
    return std::strcmp(name, "mox.conf") == 0 || std::strcmp(name, "mox.conf.prev") == 0
               ? env.confmode
               : env.filemode;
}

int cpfile_s2u(const CfConvEnv& env, const char* src, const char* dst) {
    return convert_copy(env, src, dst, CFCONV_S2U, CFCONV_ERR_S2U, cfconv_filemode(env, dst));
}

int cpfile_u2s(const CfConvEnv& env, const char* src, const char* dst) {
    // A workstation copy of the configuration holds its passwords: it gets the
    // configuration's own mode, never the open one of the other workstation files.
    const char* name = base_name(dst);
    // Tests the same names as cfconv_filemode, but other files get CFCONV_U2S_MODE here instead of
    // filemode, so that function cannot be used.
    const bool conf = std::strcmp(name, "mox.conf") == 0 || std::strcmp(name, "mox.conf.prev") == 0;
    return convert_copy(env, src, dst, CFCONV_U2S, CFCONV_ERR_U2S,
                        conf ? env.confmode : CFCONV_U2S_MODE);
}

int cpfile(const CfConvEnv& env, const char* src, const char* dst) {
    struct stat st {};
    if (lstat(src, &st) != 0) {
        CFTR(env, 1, "src(%s) does not exist", src);
        // A missing source for the previous configuration is traced and returned like any other,
        // but no operator line is written for it.
        if (std::strstr(dst, "/etc/mox.conf.prev") == nullptr) oper(env, true, src);
        return CFCONV_ERR_SRC_MISSING;
    }
    if (S_ISDIR(st.st_mode)) {
        CFTR(env, 1, "src(%s) is directory", src);
        return CFCONV_ERR_SRC_ISDIR;
    }
    // Links land here too, because lstat does not follow them. Skipping counts as success, so
    // callers see 0 although dst was not written.
    if (!S_ISREG(st.st_mode)) {
        CFTR(env, 2, "src(%s) is not regular file(ignore)", src);
        return 0;
    }
    struct stat dst_st {};
    if (lstat(dst, &dst_st) == 0) CFTR(env, 8, "dst(%s) is already exist(ignore)", dst);
    Fd in(open_source(src));
    if (in.get() < 0) {
        CFTR(env, 1, "fopen(%s) failed(err:%d)", src, errno);
        oper(env, false, src);
        return CFCONV_ERR_OPEN_SRC;
    }
    Fd out(open_dest(dst));
    if (out.get() < 0) {
        CFTR(env, 1, "fopen(%s) failed(err:%d)", dst, errno);
        oper(env, false, dst);
        return CFCONV_ERR_OPEN_DST;
    }
    unsigned char buf[65536];
    for (;;) {
        const ssize_t r = ::read(in.get(), buf, sizeof buf);
        if (r < 0) {
            // A signal before any data arrived is no failure; the read is repeated.
            if (errno == EINTR) continue;
            CFTR(env, 1, "fread() failed(err:%d)", errno);
            return CFCONV_ERR_READ;
        }
        if (r == 0) break;
        if (!write_all(out.get(), buf, static_cast<size_t>(r))) {
            CFTR(env, 1, "fwrite() failed(err:%d)", errno);
            return CFCONV_ERR_WRITE;
        }
    }
    // From here on the content is written, so a failing mode, time stamp or close is only traced
    // and the result stays 0, unlike in convert_copy.
    if (fchmod(out.get(), cfconv_filemode(env, dst)) != 0)
        CFTR(env, 2, "chmod(%s) failed(err:%d)", dst, errno);
    // Set after the last write, which would otherwise replace the source's modification time with
    // the current one.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(out.get(), times) != 0) CFTR(env, 2, "utime() failed(err:%d)", errno);
    if (out.close() != 0) CFTR(env, 2, "fclose(%s) failed(err:%d)", dst, errno);
    return 0;
}

int execmkdir(const CfConvEnv& env, const char* path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    struct stat st {};
    if (lstat(p.c_str(), &st) == 0) {
        CFTR(env, 8, "path:%s already exist.", p.c_str());
        return 0;
    }
    const size_t slash = p.rfind('/');
    // Parents come first: for "/a/b/c" with only "/a" present, the recursion stops at "/a", then
    // "/a/b" and "/a/b/c" are made. A slash at position 0 means the parent is the root, which
    // needs no creation.
    if (slash != std::string::npos && slash > 0) {
        if (int rc = execmkdir(env, p.substr(0, slash).c_str()); rc != 0) return rc;
    }
    if (!make_dir(env, p.c_str())) {
        CFTR(env, 1, "mkdir(%s) failed(err:%d).", p.c_str(), errno);
        return CFCONV_ERR_MKDIR;
    }
    return 0;
}

int cpdir(const CfConvEnv& env, const char* src, const char* dst, int mode) {
    struct stat st {};
    if (lstat(src, &st) != 0) {
        CFTR(env, 1, "src(%s) does not exist.", src);
        return CFCONV_ERR_DIR_MISSING;
    }
    if (!S_ISDIR(st.st_mode)) {
        CFTR(env, 1, "src(%s) is not directory.", src);
        return CFCONV_ERR_DIR_NOTDIR;
    }
    struct stat dst_st {};
    if (lstat(dst, &dst_st) != 0) {
        CFTR(env, 2, "dst(%s) does not exist.", dst);
        // Without single_mkdir the missing parents are made as well, but only for an absolute dst;
        // a relative one is refused with the inner code 3 and ends in CFCONV_ERR_MKDIR.
        if (env.single_mkdir) {
            if (!make_dir(env, dst)) {
                CFTR(env, 1, "mkdir(%s) failed(errno:%d)", dst, errno);
                return CFCONV_ERR_MKDIR;
            }
        } else if (int rc = dst[0] == '/' ? execmkdir(env, dst) : 3; rc != 0) {
            CFTR(env, 1, "cf_mkdir(%s) failed(%d)", dst, rc);
            return CFCONV_ERR_MKDIR;
        }
    } else if (!S_ISDIR(dst_st.st_mode)) {
        CFTR(env, 1, "dst(%s) is not directory.", dst);
        return CFCONV_ERR_MKDIR;
    }
    Listing entries(src);
    // A source that cannot be listed is traced and counts as empty; dst exists by then.
    if (entries.n < 0) {
        CFTR(env, 2, "scandir(%s) failed(err:%d)", src, errno);
        return 0;
    }
    for (int i = 0; i < entries.n; ++i) {
        const char* name = entries.list[i]->d_name;
        if (dot_name(name)) continue;
        const std::string from = std::string(src) + "/" + name;
        const std::string to = std::string(dst) + "/" + name;
        struct stat est {};
        if (lstat(from.c_str(), &est) != 0) continue;  // gone meanwhile
        if (S_ISDIR(est.st_mode)) {
            struct stat tst {};
            const bool there = lstat(to.c_str(), &tst) == 0;
            // An existing target must be a real directory, not a link to one. Making a missing one
            // here means the recursive call finds its dst in place.
            if (there ? !S_ISDIR(tst.st_mode) : !make_dir(env, to.c_str())) {
                CFTR(env, 1, "mkdir(%s) failed(err:%d).", to.c_str(), errno);
                return CFCONV_ERR_MKDIR;
            }
            // The first failure ends the whole walk, and its code passes up unchanged through each
            // level; what was copied before stays.
            if (int rc = cpdir(env, from.c_str(), to.c_str(), mode); rc != 0) {
                CFTR(env, 1, "cpdir(src:%s,dst:%s,conv:%d) failed(%d).", from.c_str(), to.c_str(),
                     mode, rc);
                return rc;
            }
            continue;
        }
        if (S_ISLNK(est.st_mode)) {
            // A link in an uploaded tree would ship whatever it names to every server.
            CFTR(env, 2, "src(%s) is symbolic link(ignore)", from.c_str());
            continue;
        }
        if (!S_ISREG(est.st_mode)) {
            CFTR(env, 2, "src(%s) is not regular file(ignore)", from.c_str());
            continue;
        }
        // Any mode other than the two conversions is a plain copy, which also preserves the time
        // stamps.
        const int rc = mode == CFCONV_S2U   ? cpfile_s2u(env, from.c_str(), to.c_str())
                       : mode == CFCONV_U2S ? cpfile_u2s(env, from.c_str(), to.c_str())
                                            : cpfile(env, from.c_str(), to.c_str());
        if (rc != 0) {
            CFTR(env, 1, "cpfile(src:%s,dst:%s,conv:%d) failed(%d).", from.c_str(), to.c_str(),
                 mode, rc);
            return rc;
        }
    }
    return 0;
}

// Clears the contents of a real directory; a link to one is refused as not a directory. The script
// clean-up calls rmdir afterwards where the directory itself has to go.
int emptydir(const CfConvEnv& env, const char* dir) {
    struct stat st {};
    if (lstat(dir, &st) != 0) {
        CFTR(env, 1, "%s does not exist", dir);
        return CFCONV_ERR_EMPTY_MISSING;
    }
    if (!S_ISDIR(st.st_mode)) {
        CFTR(env, 1, "%s is not directory", dir);
        return CFCONV_ERR_EMPTY_NOTDIR;
    }
    // Removes links themselves, never what they name.
    if (cs_rmudir(dir, 0, nullptr) != 0) {
        CFTR(env, 1, "emptydir(%s) failed(%d)", dir, CFCONV_ERR_UNLINK);
        return CFCONV_ERR_UNLINK;
    }
    return 0;
}
