// Ring files: one class, two copies (the error log and the trace) that differ only in
// their words, ring and file sizes and flush variable.
//
// A put copies a record into the memory ring and, past the flush threshold, writes the
// unwritten bytes to the file oldest first. The file holds a header of fixed length (all
// numbers ten digits wide), then the data since the last wrap up to "Current position",
// then older data of the previous pass. The module's own I/O problems go to a notes
// buffer that only the snapshot shows: no failure of the file reaches a caller.
#include "tamsel_ring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// The formats below come from this file's own constant tables (the two copies' words).
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

struct RingWords {
    const char* upper;        // banners and titles: "ERRLOG"
    const char* lower;        // "errlog"
    const char* capital;      // first word of the first note: "Errlog"
    const char* version_key;  // header line 2 up to the value
    const char* lib_tag;      // "ELOG_LIB"
    const char* text_func;    // the put of a text record, named in its error texts
    const char* dump_func;
    const char* notes_title;
    const char* flush_env;
    int ring_size;
    int min_file_size;
};

constexpr RingWords errlog_words{"ERRLOG",
                                 "errlog",
                                 "Errlog",
                                 "Errlog version   : ",
                                 "ELOG_LIB",
                                 "tamsel_print_errlog",
                                 "tamsel_dump_errlog",
                                 "\n\n<< ELOGLIB ERROR BUFFER INFORMATION >>\n",
                                 "QVTRLOG_FLUSH_SIZE",
                                 16384,
                                 131072};
constexpr RingWords trace_words{"TRACE",
                                "trace",
                                "Trace",
                                "Trace version    : ",
                                "TRC_LIB",
                                "tamsel_trace",
                                "tamsel_dump",
                                "\n\n<< TRCLIB ERROR BUFFER INFORMATION >>\n",
                                "TAMSELTRC_FLUSH_SIZE",
                                65536,
                                524288};

// Fixed: a file is reused only when its header names the same version.
constexpr const char* ring_version = "tamsel ring 1.0";
constexpr int max_record = 8192;
constexpr int notes_size = 4096;
constexpr const char* dashes =
    "-----------------------------------------------------------------\n";

void local_now(std::tm& tm, int& ms) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    ::localtime_r(&t, &tm);
    ms = static_cast<int>(tv.tv_usec / 1000);
}

std::string date_text() {
    std::tm tm{};
    int ms = 0;
    local_now(tm, ms);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

std::string time_text() {
    std::tm tm{};
    int ms = 0;
    local_now(tm, ms);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d:%02d.%03d  ", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

template <class... Args>
std::string format(const char* fmt, Args... args) {
    char buf[max_record + 1024];
    int n = std::snprintf(buf, sizeof buf, fmt, args...);
    if (n < 0) return {};
    return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

bool retry(int err) {
    return err == EAGAIN || err == EINTR;
}

class Ring {
  public:
    explicit Ring(const RingWords& w) : w_(w), ring_(new char[w.ring_size]()) {}
    ~Ring() { delete[] ring_; }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    int open(const char* path, int size) {
        if (init_flag_) return TAMSEL_RING_ALREADY_OPEN;
        if (path == nullptr) return TAMSEL_RING_NO_PATH;
        const size_t len = std::strlen(path);
        if (len == 0 || len >= 512) return TAMSEL_RING_BAD_PATH;
        file_name_ = path;
        file_size_ = size < w_.min_file_size ? w_.min_file_size : size;
        const char* env = std::getenv(w_.flush_env);
        flush_size_ = env ? std::atoi(env) : 0;
        fds_ = -1;
        header_size_ = header_check_pos_ = header_update_pos_ = 0;
        set_pos_ = remainder_size_ = nest_count_ = 0;
        counter_ = 0;
        err_pos_ = 0;
        start_flag_ = 0;
        init_flag_ = 1;
        if (!try_open()) return 1;
        close_file();
        start_flag_ = 1;
        banner("START");
        return 0;
    }

    void start() {
        if (init_flag_) start_flag_ = 1;
    }

    void stop() {
        if (!init_flag_) return;
        banner("STOP");
        start_flag_ = 0;
        close_file();
    }

    void close() {
        if (!init_flag_) return;
        init_flag_ = 0;
        banner("END");
        start_flag_ = 0;
        close_file();
    }

    void vprint(const char* fmt, va_list ap) {
        if (!init_flag_) return;
        char text[max_record];
        if (std::vsnprintf(text, sizeof text, fmt, ap) < 0)
            std::snprintf(text, sizeof text, ":%s : %s(vsnprintf)error", w_.lib_tag, w_.text_func);
        put_text(text);
    }

    void put_text(const char* text) {
        if (!init_flag_) return;
        std::string rec = format("\nNO=%5.5d:%s\n", counter_++, time_text().c_str());
        rec.append(text);
        rec.push_back('\n');
        if (rec.size() > static_cast<size_t>(max_record)) {
            rec.resize(max_record);
        }
        put(rec.data(), static_cast<int>(rec.size()), flush_size_);
    }

    void dump(const char* message, const void* data, int size) {
        if (!init_flag_) return;
        std::string rec = format("\nNO=%5.5d:%s\n", counter_++, time_text().c_str());
        std::string fallback;
        if (message == nullptr) {
            fallback = std::string(w_.lib_tag) + " : " + w_.dump_func + "(message address is NULL)";
            message = fallback.c_str();
        }
        rec += format(":%.512s:Size=%d(0x%x)\n", message, size, static_cast<unsigned>(size));
        if (data == nullptr) {
            rec += format(":%s : %s(buffer address is NULL)\n", w_.lib_tag, w_.dump_func);
        } else if (size < 0) {
            rec += format(":%s : %s(buffer size = %d)\n", w_.lib_tag, w_.dump_func, size);
        } else {
            const auto* bytes = static_cast<const unsigned char*>(data);
            const int shown = size < 2048 ? size : 2048;
            for (int at = 0; at < shown; at += 16) rec += dump_line(bytes + at, shown - at);
        }
        if (rec.size() > static_cast<size_t>(max_record)) rec.resize(max_record);
        put(rec.data(), static_cast<int>(rec.size()), flush_size_);
    }

    int snapshot(const char* path) {
        FILE* f = std::fopen(path, "w");
        if (f == nullptr) return -1;
        std::fprintf(f, "**** HA %s DUMP START : %s ****\n", w_.upper, date_text().c_str());
        std::fprintf(f, "\n\n<< %s STATUS INFORMATION >>\n", w_.upper);
        std::fprintf(f, "        initialize status = %d\n", init_flag_);
        std::fprintf(f, "        start/stop status = %d\n", start_flag_);
        std::fprintf(f, "\n\n<< %s FILE INFORMATION >>\n", w_.upper);
        std::fprintf(f, "        %s file name        = %s\n", w_.lower, file_name_.c_str());
        std::fprintf(f, "        %s file size        = %d\n", w_.lower, file_size_);
        std::fprintf(f, "        file flush size        = %d\n", flush_size_);
        std::fprintf(f, "        header check position  = %d\n", header_check_pos_);
        std::fprintf(f, "        header update position = %d\n", header_update_pos_);
        std::fprintf(f, "        file open fds number   = %d\n", fds_);
        std::fprintf(f, "%s header dump (size = %d)\n", w_.lower, header_size_);
        std::fputs(dashes, f);
        std::fwrite(header_.data(), 1, header_.size(), f);
        std::fprintf(f, "\n\n<< %s BUFFER INFORMATION >>\n", w_.upper);
        std::fprintf(f, "        current position    = %d\n", set_pos_);
        std::fprintf(f, "        non-flush data size = %d\n", remainder_size_);
        std::fprintf(f, "        %s counter       = %d\n", w_.lower, counter_);
        std::fprintf(f, "        nesting count       = %d\n", nest_count_);
        std::fprintf(f, "%s buffer data dump (size = %d)\n", w_.lower, w_.ring_size);
        std::fputs(dashes, f);
        std::fwrite(ring_, 1, static_cast<size_t>(w_.ring_size), f);
        std::fputs("\n", f);
        std::fputs(dashes, f);
        std::fputs(w_.notes_title, f);
        std::fprintf(f, "        current position    = %d\n", err_pos_);
        std::fprintf(f, "error buffer data dump (size = %d)\n", notes_size);
        std::fputs(dashes, f);
        std::fputs(notes_, f);
        std::fputs(dashes, f);
        std::fprintf(f, "\n\n**** HA %s DUMP FINISH : %s ****\n", w_.upper, date_text().c_str());
        return std::fclose(f) == 0 ? 0 : -1;
    }

    const char* notes() const { return notes_; }

  private:
    void banner(const char* which) {
        std::string text =
            format("\n**** HA %s %s : %s ****\n", w_.upper, which, date_text().c_str());
        put(text.data(), static_cast<int>(text.size()), 0);
    }

    static std::string dump_line(const unsigned char* p, int left) {
        char line[80];
        int n = std::snprintf(line, sizeof line,
                              "%08x:", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
        for (int i = 0; i < 16; ++i) {
            if (i > 0 && i % 4 == 0) line[n++] = ' ';
            if (i < left) {
                n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02x", p[i]);
            } else {
                line[n++] = ' ';
                line[n++] = ' ';
            }
        }
        line[n++] = '|';
        for (int i = 0; i < 16; ++i) {
            unsigned char c = i < left ? p[i] : ' ';
            line[n++] = (c < 0x20 || c >= 0x80) ? '.' : static_cast<char>(c);
        }
        line[n++] = '\n';
        return std::string(line, static_cast<size_t>(n));
    }

    template <class... Args>
    void note(const char* fmt, Args... args) {
        std::string text = time_text();
        text.pop_back();  // the note's format puts its own blank after the time
        text.pop_back();
        text = format(fmt, text.c_str(), args...);
        if (text.size() >= static_cast<size_t>(notes_size)) text.resize(notes_size - 1);
        if (err_pos_ + static_cast<int>(text.size()) > notes_size - 1) {
            std::memset(notes_ + err_pos_, 0, static_cast<size_t>(notes_size + 1 - err_pos_));
            err_pos_ = 0;
        }
        std::memcpy(notes_ + err_pos_, text.data(), text.size());
        err_pos_ += static_cast<int>(text.size());
    }

    void put(const char* data, int size, int threshold) {
        if (size <= 0) return;
        const int nest_before = nest_count_++;
        int at = set_pos_;
        for (int i = 0; i < size; ++i) {
            ring_[at] = data[i];
            at = (at + 1) % w_.ring_size;
        }
        set_pos_ = at;
        remainder_size_ += size;
        if (remainder_size_ >= w_.ring_size) {
            remainder_size_ = w_.ring_size;
            note("%s %s buffer over flow(buffer size = %d)\n", w_.capital, w_.ring_size);
        }
        if (nest_before > 0) {
            note("%s Nested %s put(nestcount = %d)\n", w_.lower, nest_before + 1);
        } else if (!start_flag_) {
            remainder_size_ = 0;
        } else if (remainder_size_ > threshold) {
            const int taken = remainder_size_;
            int left = taken;
            const int end = set_pos_;
            const int start = (end - taken + w_.ring_size) % w_.ring_size;
            if (start + taken > w_.ring_size) {
                const int tail = w_.ring_size - start;
                if (put_file(ring_ + start, tail, false)) {
                    left -= tail;
                    if (put_file(ring_, end, true)) left -= end;
                }
            } else if (put_file(ring_ + start, taken, true)) {
                left = 0;
            }
            // Nested puts (a signal handler) may have added to the count meanwhile.
            remainder_size_ = left + (remainder_size_ - taken);
        }
        --nest_count_;
    }

    bool put_file(const char* data, int size, bool wrap_check) {
        if (fds_ < 0 && !try_open()) return false;
        if (do_write(fds_, data, size) != size) {
            if (do_lseek(fds_, header_size_, SEEK_SET) < 0 || do_write(fds_, data, size) != size) {
                close_file();
                return false;
            }
        }
        off_t off = do_lseek(fds_, 0, SEEK_CUR);
        if (off < header_size_) {
            close_file();
            return false;
        }
        if (wrap_check && off >= file_size_) {
            note("%s File recycled(last output position = %d)\n", static_cast<int>(off));
            if (do_ftruncate(fds_, off) != 0) {
                close_file();
                return false;
            }
            off = header_size_;
        }
        if (!update_header(static_cast<int>(off))) {
            close_file();
            return false;
        }
        return true;
    }

    std::string update_part(int position) const {
        return format(
            "Current position : %010d\nLast update      : %s\nMax file size    : %010d\n%s",
            position, time_text().c_str(), file_size_, dashes);
    }

    bool update_header(int position) {
        header_.resize(static_cast<size_t>(header_update_pos_));
        header_ += update_part(position);
        const int len = static_cast<int>(header_.size()) - header_update_pos_;
        if (do_lseek(fds_, header_update_pos_, SEEK_SET) < 0) return false;
        if (do_write(fds_, header_.data() + header_update_pos_, len) != len) return false;
        return do_lseek(fds_, position, SEEK_SET) >= 0;
    }

    void make_header() {
        std::string head = format("**** HA %s FILE HEADER ****\n", w_.upper);
        head += w_.version_key;
        head += ring_version;
        head += "\n";
        const size_t size_at = head.size() + std::strlen("Header size      : ");
        head += format("Header size      : %010d\n", 0);
        head += format("File name        : %s\n", file_name_.c_str());
        header_check_pos_ = static_cast<int>(head.size());
        head += format("Create date      : %s\n", date_text().c_str());
        header_update_pos_ = static_cast<int>(head.size());
        head += update_part(0);
        header_size_ = static_cast<int>(head.size());
        std::string digits = format("%010d", header_size_);
        head.replace(size_at, 10, digits);
        header_ =
            head.substr(0, static_cast<size_t>(header_update_pos_)) + update_part(header_size_);
    }

    // The position an existing file records, or -1 when it is not to be reused.
    int check_file() {
        make_header();
        int fd = do_open(file_name_.c_str(), O_RDONLY, 0);
        if (fd < 0) return -1;
        std::string old(static_cast<size_t>(header_size_), '\0');
        const int got = do_read(fd, old.data(), header_size_);
        do_close(fd);
        if (got != header_size_) {
            note("%s Checking file size is too small(size = %d)\n", got < 0 ? 0 : got);
            return -1;
        }
        if (old.compare(0, static_cast<size_t>(header_check_pos_), header_, 0,
                        static_cast<size_t>(header_check_pos_)) != 0) {
            note("%s Checking file header is not match\n");
            return -1;
        }
        const char* key = "Current position : ";
        const size_t at = old.find(key, static_cast<size_t>(header_check_pos_));
        int pos = -1;
        if (at != std::string::npos) pos = std::atoi(old.c_str() + at + std::strlen(key));
        if (pos < header_size_) {
            note("%s Checking file current position error(pos = %d)\n", pos);
            return -1;
        }
        return pos;
    }

    bool try_open() {
        const int pos = check_file();
        if (pos >= 0) {
            int fd = do_open(file_name_.c_str(), O_WRONLY | O_NONBLOCK, 0);
            if (fd >= 0) {
                if (do_lseek(fd, pos, SEEK_SET) >= 0) {
                    fds_ = fd;
                    note("%s Reuse existed file(filename = %s)\n", file_name_.c_str());
                    return true;
                }
                do_close(fd);
            }
        }
        int fd = do_open(file_name_.c_str(), O_WRONLY | O_NONBLOCK | O_CREAT | O_TRUNC, 0444);
        if (fd < 0) return false;
        make_header();
        if (do_write(fd, header_.data(), header_size_) != header_size_) {
            do_close(fd);
            return false;
        }
        fds_ = fd;
        note("%s Create new file(filename = %s)\n", file_name_.c_str());
        return true;
    }

    void close_file() {
        if (fds_ >= 0) do_close(fds_);
        fds_ = -1;
    }

    int do_open(const char* path, int flags, int mode) {
        int r = -1;
        for (int i = 0; i < 3; ++i) {
            r = ::open(path, flags | O_CLOEXEC, mode);
            if (r >= 0 || !retry(errno)) break;
        }
        if (r < 0)
            note("%s Open error(%s , 0x%x , 0x%x) = %d errno=%d\n", path, flags, mode, r, errno);
        return r;
    }

    int do_read(int fd, char* buf, int count) {
        ssize_t r = -1;
        for (int i = 0; i < 3; ++i) {
            r = ::read(fd, buf, static_cast<size_t>(count));
            if (r == count || (r >= 0) || !retry(errno)) break;
        }
        if (r != count)
            note("%s Read error(%d , 0x%x , %d) = %d errno=%d\n", fd,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(buf)), count,
                 static_cast<int>(r), errno);
        return static_cast<int>(r);
    }

    int do_write(int fd, const char* buf, int count) {
        ssize_t r = -1;
        for (int i = 0; i < 3; ++i) {
            r = ::write(fd, buf, static_cast<size_t>(count));
            if (r == count || r >= 0 || !retry(errno)) break;
        }
        if (r != count)
            note("%s Write error(%d , 0x%x , %d) = %d errno=%d\n", fd,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(buf)), count,
                 static_cast<int>(r), errno);
        return static_cast<int>(r);
    }

    void do_close(int fd) {
        // A close is not retried: on Linux the descriptor is gone whatever it reports.
        int r = ::close(fd);
        if (r != 0) note("%s Close error(%d) = %d errno=%d\n", fd, r, errno);
    }

    off_t do_lseek(int fd, off_t offset, int whence) {
        off_t r = -1;
        for (int i = 0; i < 3; ++i) {
            r = ::lseek(fd, offset, whence);
            if (r >= 0 || !retry(errno)) break;
        }
        if (r < 0)
            note("%s Lseek error(%d , %d , %d) = %d errno=%d\n", fd, static_cast<int>(offset),
                 whence, static_cast<int>(r), errno);
        return r;
    }

    int do_ftruncate(int fd, off_t length) {
        int r = -1;
        for (int i = 0; i < 3; ++i) {
            r = ::ftruncate(fd, length);
            if (r == 0 || !retry(errno)) break;
        }
        if (r != 0)
            note("%s Ftruncate error(%d , %d) = %d errno=%d\n", fd, static_cast<int>(length), r,
                 errno);
        return r;
    }

    const RingWords& w_;
    int init_flag_ = 0;
    int start_flag_ = 0;
    std::string file_name_;
    int file_size_ = 0;
    int flush_size_ = 0;
    int fds_ = -1;
    std::string header_;
    int header_size_ = 0;
    int header_check_pos_ = 0;
    int header_update_pos_ = 0;
    int set_pos_ = 0;
    int remainder_size_ = 0;
    int nest_count_ = 0;
    uint16_t counter_ = 0;
    char* ring_;
    char notes_[notes_size + 1] = {};
    int err_pos_ = 0;
};

Ring& errlog() {
    static Ring ring(errlog_words);
    return ring;
}

Ring& trace() {
    static Ring ring(trace_words);
    return ring;
}

}  // namespace

extern "C" {

int tamsel_open_errlog(const char* path, int size) {
    return errlog().open(path, size);
}
void tamsel_start_errlog(void) {
    errlog().start();
}
void tamsel_stop_errlog(void) {
    errlog().stop();
}
void tamsel_close_errlog(void) {
    errlog().close();
}
void tamsel_print_errlog(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    errlog().vprint(format, ap);
    va_end(ap);
}
void tamsel_dump_errlog(const char* message, const void* data, int size) {
    errlog().dump(message, data, size);
}
int tamsel_dump_elogbuf(const char* path) {
    return errlog().snapshot(path);
}

int tamsel_open_trace(const char* path, int size) {
    return trace().open(path, size);
}
void tamsel_start_trace(void) {
    trace().start();
}
void tamsel_stop_trace(void) {
    trace().stop();
}
void tamsel_close_trace(void) {
    trace().close();
}
void tamsel_trace(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    trace().vprint(format, ap);
    va_end(ap);
}
void tamsel_dump(const char* message, const void* data, int size) {
    trace().dump(message, data, size);
}
int tamsel_dump_trcbuf(const char* path) {
    return trace().snapshot(path);
}
}

namespace tamsel {
void trace_text(const char* text) {
    trace().put_text(text);
}
void errlog_text(const char* text) {
    errlog().put_text(text);
}
const char* trace_notes() {
    return trace().notes();
}
const char* errlog_notes() {
    return errlog().notes();
}
}  // namespace tamsel
