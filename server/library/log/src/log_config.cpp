// Settings of the log client, read through libmoxxml from the configuration and the
// policies "log", "event", "all" and "cluster". Runs before the library's own mutex is
// taken: libmoxxml may be opening its trace (and so calling log_init) at the same time.
//
// A command opens three to seven handles, each reading the same settings. Each policy's
// reads are kept with the view libmoxxml gave them (the documents their lookups searched);
// while a later open finds the same view, those reads' answers are the ones kept, since a
// lookup's answer depends on nothing else. The policies are still loaded each time, so a
// changed file is seen exactly as before.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "log_internal.h"
#include "moxxml.h"
#include "moxxml_read.h"
#include "moxxml_session.h"

namespace {

using View = std::vector<uint64_t>;

View lookup_view() {
    View view(16);
    for (;;) {
        const int n = moxxml_lookup_view(view.data(), int(view.size()));
        if (n < 0) return {};
        if (size_t(n) <= view.size()) {
            view.resize(size_t(n));
            return view;
        }
        view.resize(size_t(n));
    }
}

// One read's answer: what it asked (the path and the room given) and what the library
// answered (its code, the size it told, the bytes it wrote).
struct Answer {
    const char* path;
    int room;
    int code;
    int size;
    std::string bytes;
};

// The reads made under one view, in order.
struct Stage {
    View view;
    std::vector<Answer> answers;
};

// Answers the reads of one policy's stage from the kept stage while the view is the kept
// one and the reads are asked as they were; from the first difference on, from the
// library, keeping what it answers.
class Reader {
  public:
    Reader(const Stage* kept, Stage& made) : kept_(kept), made_(made) {
        made_.view = lookup_view();
        replay_ = kept_ != nullptr && !made_.view.empty() && kept_->view == made_.view;
    }

    int get(const char* path, int type, void* value, int* size) {
        const size_t at = made_.answers.size();
        const int room = *size;
        if (replay_ && at < kept_->answers.size() && kept_->answers[at].path == path &&
            kept_->answers[at].room == room) {
            const Answer& a = kept_->answers[at];
            std::memcpy(value, a.bytes.data(), a.bytes.size());
            *size = a.size;
            made_.answers.push_back(a);
            return a.code;
        }
        replay_ = false;
        const int code = xmllib_get_value(path, type, value, size);
        const size_t wrote = code == MOX_XMLERR_SUCCESS ? size_t(std::min(*size, room)) : 0;
        made_.answers.push_back(
            {path, room, code, *size, std::string(static_cast<char*>(value), wrote)});
        return code;
    }

    int read_int(const char* path, int fallback) {
        int32_t value = 0;
        int size = sizeof value;
        return get(path, MOXXML_VALUE_INT, &value, &size) == MOX_XMLERR_SUCCESS ? value : fallback;
    }

    // The whole buffer is cleared first: it travels as a fixed-size field.
    void read_text(const char* path, char* out, int cap, const char* fallback) {
        std::memset(out, 0, cap);
        int size = cap;
        if (get(path, MOXXML_VALUE_STRING, out, &size) == MOX_XMLERR_SUCCESS) return;
        std::memset(out, 0, cap);
        if (cap > 0) std::memcpy(out, fallback, strnlen(fallback, size_t(cap) - 1));
    }

  private:
    const Stage* kept_;
    Stage& made_;
    bool replay_ = false;
};

enum { kLog, kEvent, kAll, kCluster, kStages };
using Stages = std::array<Stage, kStages>;

std::mutex g_kept_lock;
Stages g_kept;
bool g_have_kept = false;

}  // namespace

int log_get_config(const char*, LogSettings& s) {
    std::memset(&s, 0, sizeof s);
    Stages kept, made;
    bool have_kept;
    {
        std::lock_guard lock(g_kept_lock);
        have_kept = g_have_kept;
        if (have_kept) kept = g_kept;
    }
    const auto stage = [&](int i) { return Reader(have_kept ? &kept[i] : nullptr, made[i]); };

    moxxml::Session xs("log");
    if (!xs.ok()) return MOXLOG_ERR_XMLINIT;
    xs.load_config();
    if (xs.load_policy("log") != 0) return MOXLOG_ERR_POLICY;
    {
        Reader r = stage(kLog);
        s.info.loglevel = r.read_int("/root/log/log/level", 4);
        s.info.logsize = r.read_int("/root/log/log/size", 1000000);
        r.read_text("/root/cluster/log/syslog/locale", s.info.sysloc, sizeof s.info.sysloc, "us");
        s.info.msglevel = r.read_int("/root/cluster/log/message/level", 4);
        r.read_text("/root/cluster/log/message/locale", s.info.msgloc, sizeof s.info.msgloc, "us");
    }

    xs.unload_policy("log");
    if (xs.load_policy("event") != 0) return MOXLOG_ERR_POLICY;
    char keydir[1024], keyfile[256];
    int dirmode = 0755, filemode = 0644;
    {
        Reader r = stage(kEvent);
        s.nologflag = r.read_int("/root/event/nolog", 0);
        s.method = r.read_int("/root/cluster/event/method", EVENTC_METHOD_UNIX);
        if (s.method == EVENTC_METHOD_MQ) {
            s.info.msqsopt = r.read_int("/root/cluster/event/msq/opt", 1);
            r.read_text("/root/cluster/event/msq/key/dir", keydir, sizeof keydir, "work/ipc");
            r.read_text("/root/cluster/event/msq/key/file", keyfile, sizeof keyfile, "msgq.key");
            dirmode = r.read_int("/root/cluster/event/msq/mode/dir", 0755);
            filemode = r.read_int("/root/cluster/event/msq/mode/file", 0644);
            s.info.msqipcmode = r.read_int("/root/cluster/event/msq/mode/ipc", 0666);
        } else if (s.method != EVENTC_METHOD_UNIX) {
            s.port = r.read_int("/root/cluster/event/port", 0);
        }
        s.info.altexecflag = r.read_int("/root/cluster/altexec/use", 0);
        s.altsendflag = r.read_int("/root/cluster/messages/use", 0);
        r.read_text("/root/event/path", s.evepath, sizeof s.evepath, "bin/moxevent");
        s.uptime_level = r.read_int("/root/event/uptime/level", 4);
        s.uptime_size = r.read_int("/root/event/uptime/size", 1000000);
    }

    xs.unload_policy("event");
    if (xs.load_policy("all") != 0) return MOXLOG_ERR_POLICY;
    {
        Reader r = stage(kAll);
        int size = sizeof s.inspath;
        if (r.get("/root/all/path", MOXXML_VALUE_STRING, s.inspath, &size) != 0 || !s.inspath[0])
            return MOXLOG_ERR_INSTPATH;
    }
    xs.unload_policy("all");

    if (s.method == EVENTC_METHOD_MQ) {
        if (log_cre_msqkey(s.inspath, keydir, keyfile, dirmode, filemode, s.msqkey) != 0 ||
            s.msqkey == 0)
            return MOXLOG_ERR_POLICY;
    }
    s.sysloglvlflag = 1;
    s.showyearflag = 1;
    if (xs.load_policy("cluster") == 0) {
        Reader r = stage(kCluster);
        s.sysloglvlflag = r.read_int("/root/cluster/syslog/format/level", 1);
        s.showyearflag = r.read_int("/root/cluster/locallog/format/year", 1);
    }
    std::lock_guard lock(g_kept_lock);
    g_kept = std::move(made);
    g_have_kept = true;
    return MOXLOG_SUCCESS;
}

void log_apply_settings(LOGLIB_OBJ* h, const LogSettings& s) {
    LogGlobals& g = log_globals();
    g.logmethod = s.method;
    g.logport = s.port;
    g.msqkey = s.msqkey;
    std::memcpy(g.inspath, s.inspath, sizeof g.inspath);
    std::memcpy(g.evepath, s.evepath, sizeof g.evepath);
    g.nologflag = s.nologflag;
    g.altsendflag = s.altsendflag;
    if (!h) return;
    h->loginfo = s.info;
    h->sysloglvlflag = s.sysloglvlflag;
    h->showyearflag = s.showyearflag;
    h->method = s.method;
    h->msqkey = s.msqkey;
    std::memcpy(h->inspath, s.inspath, sizeof h->inspath);
}
