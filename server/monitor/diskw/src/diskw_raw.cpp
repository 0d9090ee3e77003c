// READ(raw) and READ(vxvm): one read of a character device. READ(raw) first makes sure, with
// the raw binding tool, that the raw device is bound to the configured block device (binding
// it when free); a failed READ(vxvm) logs the volume listing. The tools run in threads of
// their own that the main thread polls and, past the effective time-out, gives up and joins
// once the tool's own bound has ended it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "cs_run.h"
#include "diskw.h"
#include "raw_bindline.h"

namespace {

constexpr int kDefaultBuf = 4096;
alignas(4096) char readbuf_default[kDefaultBuf];
// Points to the static buffer except while a device with sectors above 4096 bytes is read;
// finish() in read_char_device frees the larger buffer and sets this back for the next read.
char* readbuf = readbuf_default;

// The tool's output lines as the trace shows them: '%' would be read as a format.
std::string hashed(std::string_view line) {
    std::string s(line);
    for (char& c : s)
        if (c == '%') c = '#';
    return s;
}

// While `started` is false, `error` is what counts; once it is true, `result` still has to be
// checked, since a tool that ran may have failed.
struct ToolRun {
    bool started = false;
    int error = 0;  // errno when not started
    cs::ChildResult result;
};

// Runs a configured tool with its output and errors on one pipe, each line (cut into
// pieces of `piece` characters) to `line`. Bounded a little past the main thread's own
// wait, so that the main thread is the one that decides a time-out.
ToolRun run_tool(const std::vector<std::string>& argv, int seconds, size_t piece,
                 const std::function<void(std::string_view)>& line) {
    ToolRun run;
    // with_args gives an empty vector for a command without a word. It is reported like a program
    // that does not exist, so callers handle both in one branch.
    if (argv.empty()) {
        run.error = ENOENT;
        return run;
    }
    cs::ChildSpec spec;
    spec.path = argv[0];
    spec.argv = argv;
    cs::RunIo io;
    io.merged = true;
    io.on_line = [&](cs::RunStream, std::string_view l) {
        // The body runs before the test so that an empty line still reaches the callback once.
        // With a piece of 511, a line of 1200 characters arrives as 511, 511 and 178.
        do {
            line(l.substr(0, piece));
            l.remove_prefix(std::min(piece, l.size()));
        } while (!l.empty());
    };
    // A zero or negative time-out counts as 0, so the tool gets at least 2 seconds; a time-out of
    // 3 gives 5.
    const int bound = (seconds > 0 ? seconds : 0) + 2;
    cs::PipedRun r = cs::run_piped(spec, std::chrono::seconds(bound), io);
    if (r.result.end == cs::ChildEnd::not_started) {
        run.error = r.result.value;
        return run;
    }
    run.started = true;
    run.result = r.result;
    return run;
}

// Arguments are added only when the command has a program word. Otherwise the first of them, such
// as "-q", would become argv[0], which run_tool takes as the program's path.
std::vector<std::string> with_args(const char* command, std::initializer_list<const char*> args) {
    std::vector<std::string> argv = diskw_split_command(command);
    if (argv.empty()) return argv;
    for (const char* a : args) argv.emplace_back(a);
    return argv;
}

// The tool's own bound (a little past the main thread's wait) ends the thread, so a thread
// that timed out is joined and its child is always reaped here.
template <class Body>
void* tool_thread(void* arg, Body body) {
    body(static_cast<DISKW_INFO*>(arg));
    // Counted after the body, so whoever sees a count other than 0 knows that the body's result is
    // already stored. An early return inside the body still passes here.
    thend.fetch_add(1);
    return nullptr;
}

// Judges the binding by the tool's output; its exit status is only traced. Leaves 0 for a usable
// binding, 45 for a free raw device, 49 for one bound elsewhere, 50 when the tool did not start,
// and 11 when no object is configured and no line shows a binding.
void* bindcheck_thread(void* arg) {
    return tool_thread(arg, [](DISKW_INFO* p) {
        const bool has_object = p->object[0] != '\0';
        int result = -1;
        ToolRun run =
            run_tool(with_args(p->command, {"-q", p->rawdevice}), p->timeout, 511,
                     [&](std::string_view line) {
                         // The first line that decides wins; -1 stands for undecided.
                         if (result >= 0) return;
                         RawBindLine b = raw_parse_bindline(line, p->rawdevice);
                         if (!b.considered) return;
                         if (!has_object) {
                             TR(4, "raw already bind.");
                             result = 0;
                         } else if (!b.numbers) {
                             return;
                         } else if (b.major == p->major && b.minor == p->minor) {
                             TR(4, "already");
                             result = 0;
                         } else if (b.major == 0 && b.minor == 0) {
                             TR(4, "not bound. rmajor = %d, rminor = %d.", b.major, b.minor);
                             // With the object at 7/0, a line with 7/0 gives 0, one with 0/0 gives
                             // 45 and one with 8/33 gives 49. To diskw_read_raw 45 is the cue to
                             // run bind_thread, not an error.
                             result = 45;
                         } else {
                             TR(1, "already bound for other. raw(%s),dev(%d/%d)", p->rawdevice,
                                b.major, b.minor);
                             diskw_msg("Already bound for other. Rawdevice=%s Device=%s",
                                       p->rawdevice, p->object);
                             result = 49;
                         }
                     });
        if (!run.started) {
            TR(1, "popen failed. (errno=%d)", run.error);
            diskw_msg("Popen was failed. (err=%d)", run.error);
            p->result = 50;
            return;
        }
        if (result < 0) {
            if (!has_object) {
                TR(1, "invalid option.");
                diskw_msg("Option was invalid.");
                result = 11;
            } else {
                result = 45;
            }
        }
        if (run.result.ok())
            TR(8, "%s OK.", p->command);
        else
            TR(1, "Command(%s) failed. (ret=%d)", p->command, run.result.value);
        p->result = result;
    });
}

void* bind_thread(void* arg) {
    return tool_thread(arg, [](DISKW_INFO* p) {
        ToolRun run = run_tool(with_args(p->command, {p->rawdevice, p->object}), p->timeout, 1023,
                               [](std::string_view line) { TR(8, "%s", hashed(line).c_str()); });
        if (!run.started) {
            TR(1, "popen failed. (errno=%d)", run.error);
            diskw_msg("Popen was failed. (err=%d)", run.error);
            p->result = 50;
            return;
        }
        if (run.result.ok()) {
            TR(4, "bind OK.");
            p->result = 0;
            // Marks a binding made by this run. One that was already in place never gets here, so
            // a caller that tests the flag before unbinding leaves it alone.
            ++bindflag;
            return;
        }
        if (run.result.end == cs::ChildEnd::exited)
            TR(1, "Command(%s) failed. (ret=%d)", p->command, run.result.value);
        else
            TR(1, "pclose(%s) failed. (errno=%d)", p->command, run.result.value);
        diskw_msg("Bind was failed. Rawdevice=%s Device=%s", p->rawdevice, p->object);
        p->result = 51;
    });
}

// Runs a binding thread and waits for it in tenths of a second up to the effective
// time-out; the thread's result, or the thread error or time-out result.
int run_binding_step(DISKW_INFO* p, void* (*body)(void*)) {
    // The check and the bind run one after the other on the same counter; a count left by the
    // first would end the second wait at once.
    thend.store(0);
    pthread_attr_t attr;
    if (int r = pthread_attr_init(&attr); r != 0) {
        TR(1, "pthread_attr_init() failed. (ret=%d) (return=%d) (err=%d)", r, 30, r);
        diskw_status(30);
        return 30;
    }
    pthread_t th;
    if (int r = pthread_create(&th, &attr, body, p); r != 0) {
        TR(1, "pthread_create() failed. (ret=%d) (return=%d) (err=%d)", r, 31, r);
        diskw_status(31);
        pthread_attr_destroy(&attr);
        return 31;
    }
    bool done = false;
    // A time-out of 3 gives 30 rounds of a tenth of a second. With 0 or less there is no round,
    // and the test after the loop alone decides.
    for (int tenth = 0; tenth < p->timeout * 10; ++tenth) {
        usleep(100000);
        if (thend.load() != 0) {
            done = true;
            break;
        }
    }
    if (!done && thend.load() == 0) {
        TR(1, "thread timeout.");
        // The thread still writes to the record, so it has to end before this returns. The join
        // lasts until the tool's own bound, about 2 seconds more.
        if (int r = pthread_join(th, nullptr); r != 0) {
            TR(1, "pthread_join failed. (ret=%d) (return=%d) (err=%d)", r, 53, r);
            diskw_status(53);
            return 53;
        }
        // Written after the join, so that it replaces a message the late thread may have left in
        // the one shared buffer.
        diskw_msg("Open was failed by timeout.  Device=%s", p->rawdevice);
        return 48;
    }
    if (pthread_join(th, nullptr) != 0) {
        diskw_status(34);
        return 34;
    }
    if (int r = pthread_attr_destroy(&attr); r != 0)
        TR(2, "pthread_attr_destroy() failed. (ret=%d) (err=%d) ignore.", r, r);
    return p->result;
}

// Fills in the numbers that bindcheck_thread compares with the tool's output.
int diskw_devnum_get(DISKW_INFO* p) {
    struct stat st {};
    if (stat(p->object, &st) != 0) {
        TR(1, "stat failed. (err=%d) (device=%s)", errno, p->object);
        return 47;
    }
    if (!S_ISBLK(st.st_mode)) {
        TR(1, "not block device(%s)", p->object);
        return 52;
    }
    p->major = static_cast<int32_t>(major(st.st_rdev));
    p->minor = static_cast<int32_t>(minor(st.st_rdev));
    // 0/0 cannot serve as a device number here, because in the tool's output that pair means a raw
    // device that is not bound.
    if (p->major == 0 && p->minor == 0) {
        TR(1, "stat failed.");
        return 52;
    }
    TR(4, "devno:%d/%d", p->major, p->minor);
    return 0;
}

// Only a negative return of read() is an error; a short read or the end of the device counts as
// success. The length must fit `readbuf`, which read_char_device sees to.
int rawread_buf(int fd, int length, const char* dev) {
    const ssize_t n = read(fd, readbuf, static_cast<size_t>(length));
    if (n < 0) {
        const int e = errno;
        TR(1, "read() failed. (err=%d)", e);
        diskw_msg("Read was failed. (err=%d)  Device=%s", e, dev);
        return 16;
    }
    return 0;
}

// The common part of the raw and volume read workers; `retry` allows the open recovery.
void* read_char_device(DISKW_INFO* p, bool retry) {
    toflag.store(0);
    int bufsize = kDefaultBuf;
    readbuf = readbuf_default;
    const int sec = diskw_get_secsize(p->rawdevice);
    TR(4, "rawdevice(%s) sector size is %d.", p->rawdevice, sec);
    int fd = -1;
    // Every way out goes through here. The phase becomes kFinished last, after the descriptor, the
    // buffer and the record are done with, because the main thread stops waiting as soon as it
    // sees that value. A hang in the cleanup is phase -1, which has no time-out entry and ends as
    // 23.
    auto finish = [&](int result) {
        toflag.store(-1);
        if (fd >= 0) close(fd);
        if (readbuf != readbuf_default) std::free(readbuf);
        readbuf = readbuf_default;
        p->result = result;
        toflag.store(kFinished);
        return reinterpret_cast<void*>(static_cast<intptr_t>(result));
    };
    if (sec > kDefaultBuf) {
        void* mem = nullptr;
        if (int r = posix_memalign(&mem, static_cast<size_t>(sec), static_cast<size_t>(sec));
            r != 0) {
            TR(1, "posix_memalign(%d, %d) failed. (ret=%d)", sec, sec, r);
            diskw_status(28);
            return finish(28);
        }
        readbuf = static_cast<char*>(mem);
        bufsize = sec;
    }
    // The sector size replaces the configured size: 512 configured on a device with 4096-byte
    // sectors reads 4096. If the size is unknown (-1), the configured one stays, and the cut below
    // keeps it within the buffer.
    if (sec > 0) p->rawsize = sec;
    if (p->rawsize > bufsize) {
        TR(2, "raw size %d exceeds the read buffer; %d read.", p->rawsize, bufsize);
        p->rawsize = bufsize;
    }
    // Phase 1 lasts through the retries and their sleeps, so a recovery longer than the time-out
    // ends as an open time-out, 15.
    toflag.store(1);
    const int mode = (retry && p->openopt != 0) ? O_RDONLY : O_RDWR;
    fd = open(p->rawdevice, mode | O_CLOEXEC);
    int e = errno;
    if (fd < 0 && !retry) {
        TR(1, "open(%s, O_RDWR) failed. (err=%d)", p->rawdevice, e);
        diskw_msg("Open was failed. (err=%d)  Device=%s", e, p->rawdevice);
        return finish(14);
    }
    if (fd < 0) {
        TR(2, "open(%s) failed. (err=%d)", p->rawdevice, e);
        // With `oprec` 0 the loop is not entered and the first failure stands. The interval is in
        // milliseconds, and a negative one means no sleep.
        for (int i = 0; p->oprec != 0 && fd < 0 && i < p->openretry; ++i) {
            usleep(static_cast<useconds_t>(p->openinterval > 0 ? p->openinterval : 0) * 1000);
            fd = open(p->rawdevice, mode | O_CLOEXEC);
            e = errno;
            if (fd < 0)
                TR(2, "open(%s) failed. (err=%d)", p->rawdevice, e);
            else
                TR(8, "open() OK.");
        }
        if (fd < 0) {
            diskw_msg("Open was failed. (err=%d)  Device=%s", e, p->rawdevice);
            return finish(14);
        }
    }
    toflag.store(2);
    return finish(rawread_buf(fd, p->rawsize > 0 ? p->rawsize : 512, p->rawdevice));
}

void* exec_readraw(void* arg) {
    return read_char_device(static_cast<DISKW_INFO*>(arg), true);
}

void* exec_readvxvm(void* arg) {
    return read_char_device(static_cast<DISKW_INFO*>(arg), false);
}

Supervision char_supervision(const DISKW_INFO* p) {
    return {SuperKind::char_read,
            {{1, "Timeout in open.", 15, "Open was failed by timeout.  Device="},
             {2, "Timeout in read.", 17, "Read was failed by timeout.  Device="}},
            p->rawdevice};
}

}  // namespace

// Reads only once the binding is settled. An empty object is allowed: a binding of the raw device
// to whatever device then suffices, and no bind is tried, since bindcheck_thread gives 45 only
// with an object.
int diskw_read_raw(DISKW_INFO* p) {
    if (p->object[0] != '\0') {
        if (p->object[0] != '/') {
            diskw_msg("Device was invalid. Device=%s", p->object);
            return 47;
        }
        if (diskw_devnum_get(p) != 0) {
            TR(1, "invalid option.");
            diskw_msg("Option was invalid.");
            return 11;
        }
    }
    p->result = 0;
    int r = run_binding_step(p, bindcheck_thread);
    if (r == 45) r = run_binding_step(p, bind_thread);
    if (r != 0) return r;
    return diskw_supervise(p, exec_readraw, char_supervision(p));
}

int diskw_read_vxvm(DISKW_INFO* p) {
    struct stat st {};
    if (stat(p->rawdevice, &st) != 0) {
        const int e = errno;
        TR(1, "stat failed. (err=%d)", e);
        diskw_msg("Stat was failed. (err=%d) Device=%s", e, p->rawdevice);
        return 52;
    }
    p->result = 0;
    return diskw_supervise(p, exec_readvxvm, char_supervision(p));
}

void diskw_act_vxvmcmd(DISKW_INFO* p) {
    thend.store(0);
    pthread_t th;
    auto body = [](void* arg) -> void* {
        return tool_thread(arg, [](DISKW_INFO* q) {
            ToolRun run =
                run_tool(diskw_split_command(q->command), q->timeout, 1022,
                         [&](std::string_view line) { TR(1, "%s", hashed(line).c_str()); });
            if (!run.started) {
                TR(1, "popen failed. (err=%d)", run.error);
                return;
            }
            if (run.result.ok())
                TR(8, "%s cmmand was success.(ret=%d)", q->command, 0);
            else
                TR(1, "Command(%s) failed. (ret=%d)", q->command, run.result.value);
        });
    };
    TR(1, "popen(%s, r) success.", p->command);
    TR(1, "%s result.", p->command);
    if (pthread_create(&th, nullptr, body, p) != 0) {
        TR(1, "pthread_create() failed.");
        return;
    }
    for (int s = 0; s < p->timeout && thend.load() == 0; ++s) {
        for (int tenth = 0; tenth < 10 && thend.load() == 0; ++tenth) usleep(100000);
    }
    if (thend.load() == 0) TR(1, "thread timeout.");
    // Joined even after a time-out, as the thread still uses the caller's record; with a time-out
    // of 2 the tool is ended after about 4 seconds.
    pthread_join(th, nullptr);
}

// Runs the tool in the calling thread with 0 0 in place of a device, which unbinds. Only a tool
// that ran and failed is tried again; one that cannot start ends the loop, and a retry count of 0
// makes no attempt.
void diskw_unbind_act(DISKW_INFO* p) {
    for (int i = 0; i < p->unbindretry; ++i) {
        ToolRun run = run_tool(with_args(p->command, {p->rawdevice, "0", "0"}), p->timeout, 1023,
                               [](std::string_view line) { TR(8, "%s", hashed(line).c_str()); });
        if (!run.started) {
            TR(1, "popen failed. (errno=%d)", run.error);
            return;
        }
        if (run.result.ok()) {
            TR(4, "unbind OK.");
            return;
        }
        if (run.result.end == cs::ChildEnd::exited)
            TR(1, "Command(%s) failed. (ret=%d)", p->command, run.result.value);
        else
            TR(1, "pclose(%s) failed. (err=%d)", p->command, run.result.value);
    }
}
