// libvulo-fake.so: an outside notification library for the tests, written from the calls
// as the monitors make them. Registration opens a System V message queue with the key
// given; vulo-fake-ctl puts on it the messages to hand over (type 1) and settings
// (type 2): status answers per target, failure codes, slow answers, texts without their
// terminating zero. Entry points: vf_register, vf_unregister, vf_get, vf_stat.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Answers the four library calls from settings and messages that another process puts on a queue.
// Registration opens the queue, and each later call first applies the waiting settings, so one
// posted before a call already governs it. A call then sleeps if told to and returns a forced
// failure code before it looks for a real answer. All state is global to the process and guarded
// by one mutex.
struct Record {
    uint32_t seq_num;
    int32_t event_time;
    char vir_name[128];
    uint32_t v_type;
    uint32_t v_status;
    uint32_t action;
    char target_name[64];
    uint32_t final_action;
    char event_msg[1024];
};
// Records cross the library boundary as raw memory, so the layout must not shift: six 4-byte
// numbers plus 128, 64 and 1024 bytes of text make 1240, with no padding.
static_assert(sizeof(Record) == 1240);

// The layout msgrcv requires: a long type, then the payload. Sizes passed to it count the text
// alone.
struct Wire {
    long mtype;
    char text[4096];
};

// The answer for one target; a nonzero ret is returned in its place and the record is left
// untouched.
struct Status {
    uint32_t v_status = 0;
    uint32_t seq = 0;
    int ret = 0;
};

// Guards everything below. The entry points take it, and the helpers expect it to be held already.
std::mutex mu;
// Negative while not registered; message reads are then skipped.
int qid = -1;
// Zero means no forced failure; any other value is returned as it is.
int fail_reg = 0, fail_unreg = 0, fail_get = 0, fail_stat = 0;
int slow_get_ms = 0, slow_stat_ms = 0, slow_reg_ms = 0;
bool unterminated = false;
// Keyed by target name. Entries outlive vf_unregister and go only by "unstatus" or "clear".
std::map<std::string, Status> statuses;
unsigned long get_calls = 0, stat_calls = 0;

// Empty fields are kept, so positions stay fixed, and an empty input still yields one empty field.
// This is why f[0] can be read without a check.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string::size_type b = 0;
    for (;;) {
        const auto e = s.find(sep, b);
        out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    return out;
}

// Base 0 also accepts 0x and octal forms; text that is not a number gives 0.
int num(const std::string& s) {
    return static_cast<int>(std::strtol(s.c_str(), nullptr, 0));
}

// Settings: "status TARGET V_STATUS SEQ RET", "fail WHAT CODE", "slow WHAT MS",
// "unterminated 0|1", "clear".
void apply(const std::string& line) {
    // Fields are parted by 0x1f rather than blanks, so target names may contain blanks. Lines that
    // are unknown or too short change nothing.
    const std::vector<std::string> f = split(line, '\x1f');
    if (f[0] == "status" && f.size() >= 5) {
        statuses[f[1]] =
            Status{static_cast<uint32_t>(num(f[2])), static_cast<uint32_t>(num(f[3])), num(f[4])};
    } else if (f[0] == "unstatus" && f.size() >= 2) {
        statuses.erase(f[1]);
    } else if (f[0] == "fail" && f.size() >= 3) {
        // An unknown name gives a null slot and the line is ignored.
        int* slot = f[1] == "reg"     ? &fail_reg
                    : f[1] == "unreg" ? &fail_unreg
                    : f[1] == "get"   ? &fail_get
                    : f[1] == "stat"  ? &fail_stat
                                      : nullptr;
        if (slot != nullptr) *slot = num(f[2]);
    } else if (f[0] == "slow" && f.size() >= 3) {
        (f[1] == "get" ? slow_get_ms : f[1] == "reg" ? slow_reg_ms : slow_stat_ms) = num(f[2]);
    } else if (f[0] == "unterminated" && f.size() >= 2) {
        unterminated = num(f[1]) != 0;
    } else if (f[0] == "clear") {
        // Resets the settings only; the queue stays open and messages waiting on it are kept.
        statuses.clear();
        fail_reg = fail_unreg = fail_get = fail_stat = 0;
        slow_get_ms = slow_stat_ms = slow_reg_ms = 0;
        unterminated = false;
    }
}

// Reads type 2 until none is left, in the order sent, so the later of two settings wins. Type 1
// messages stay queued for vf_get.
void drain_settings() {
    if (qid < 0) return;
    Wire w{};
    for (;;) {
        // One byte is held back for the zero written below. vulo-fake-ctl sends at most 4095
        // bytes, which just fits.
        const ssize_t n = msgrcv(qid, &w, sizeof w.text - 1, 2, IPC_NOWAIT);
        if (n < 0) return;
        w.text[n] = '\0';
        apply(std::string(w.text, static_cast<std::size_t>(n)));
    }
}

// A text into a field: terminated, or on request filling the whole field without a zero.
void put(char* field, std::size_t room, const std::string& text) {
    if (unterminated) {
        // Filling first leaves no zero behind a short text: "abc" in a 64-byte field is followed
        // by 61 x's. A longer text is cut at the field's end.
        std::memset(field, 'x', room);
        std::memcpy(field, text.data(), text.size() < room ? text.size() : room);
        return;
    }
    std::snprintf(field, room, "%s", text.c_str());
}

// Callers sleep with the mutex held, so a slow call also holds up calls from other threads.
void sleep_ms(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int vf_register(int key) {
    std::lock_guard lock(mu);
    if (key == 0) {
        errno = EINVAL;
        return -1;
    }
    // Whichever side comes first creates the queue, so settings can be posted before the monitor
    // registers.
    qid = msgget(static_cast<key_t>(key), IPC_CREAT | 0600);
    if (qid < 0) return -3;
    drain_settings();
    sleep_ms(slow_reg_ms);
    // A forced failure comes after the queue is opened, so qid stays set even though the caller
    // sees an error.
    if (fail_reg != 0) return fail_reg;
    return 0;
}

extern "C" __attribute__((visibility("default"))) int vf_unregister(void) {
    std::lock_guard lock(mu);
    drain_settings();
    // Forgets the queue without removing it, even when a failure code is returned; its messages
    // are still there after a new registration.
    qid = -1;
    return fail_unreg;
}

// The message fields travel as "SEQ TYPE TARGET ACTION FINAL TARGET_NAME TEXT" separated by
// 0x1f; the time is the hand-over's.
extern "C" __attribute__((visibility("default"))) int vf_get(Record* info, int flag) {
    std::lock_guard lock(mu);
    ++get_calls;
    if (info == nullptr || flag != 0) return -1;
    drain_settings();
    sleep_ms(slow_get_ms);
    // Checked before the receive, so a forced failure does not use up a message.
    if (fail_get != 0) return fail_get;
    Wire w{};
    // Never waits: an empty queue and a missing registration both end in -2.
    const ssize_t n = qid < 0 ? -1 : msgrcv(qid, &w, sizeof w.text - 1, 1, IPC_NOWAIT);
    if (n < 0) return -2;
    const std::vector<std::string> f =
        split(std::string(w.text, static_cast<std::size_t>(n)), '\x1f');
    // The message is already off the queue here, so one with too few fields is dropped. An empty
    // target name still counts as a field.
    if (f.size() < 7) return -2;
    // v_status is not set by this call and keeps the caller's value.
    info->seq_num = static_cast<uint32_t>(num(f[0]));
    info->event_time = static_cast<int32_t>(time(nullptr));
    info->v_type = static_cast<uint32_t>(num(f[1]));
    put(info->vir_name, sizeof info->vir_name, f[2]);
    info->action = static_cast<uint32_t>(num(f[3]));
    info->final_action = static_cast<uint32_t>(num(f[4]));
    put(info->target_name, sizeof info->target_name, f[5]);
    put(info->event_msg, sizeof info->event_msg, f[6]);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int vf_stat(unsigned long type, char* name,
                                                              Record* info) {
    std::lock_guard lock(mu);
    ++stat_calls;
    if (info == nullptr || name == nullptr) return -1;
    drain_settings();
    sleep_ms(slow_stat_ms);
    if (fail_stat != 0) return fail_stat;
    // The length is bounded by the field size, as the name may come without a terminating zero.
    const std::string target(name, strnlen(name, sizeof info->vir_name));
    const auto it = statuses.find(target);
    // A target with no status set gives -2, the same code vf_get uses for no message.
    if (it == statuses.end()) return -2;
    if (it->second.ret != 0) return it->second.ret;
    info->seq_num = it->second.seq;
    info->event_time = static_cast<int32_t>(time(nullptr));
    // Echoes the type asked for; it plays no part in the lookup. The action fields and target_name
    // are left as the caller had them.
    info->v_type = static_cast<uint32_t>(type);
    info->v_status = it->second.v_status;
    put(info->vir_name, sizeof info->vir_name, target);
    put(info->event_msg, sizeof info->event_msg, it->second.v_status == 1 ? "abnormal" : "normal");
    return 0;
}
