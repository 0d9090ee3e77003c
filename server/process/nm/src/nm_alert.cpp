// Alert services: programs named by the configuration's alert service types, run once per
// alert resource of kind "nm" when a server comes up or goes down and when this node
// manager starts and stops. Each command runs in its own detached thread, which reports
// back after at most its wait time and then waits for the program without limit.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cs_child.h"
#include "cs_daemon.h"
#include "cs_enum.h"
#include "cs_text.h"
#include "cs_worker.h"
#include "moxxml.h"
#include "nm.h"

namespace {

constexpr int XML_SIZE = 3;
constexpr int SLOT = 256;
constexpr int alert_exec_failed = 1;

// Size of a configuration list: 0 with the size, else the library's result (4 for none).
int list_size(const char* path, int* size) {
    *size = 0;
    int ret = xmllib_enum_value(path, nullptr, size);
    if (ret == XML_SIZE && *size > 0) return 0;
    if (ret == XML_SIZE || ret == XML_NOTEXIST) return XML_NOTEXIST;
    return ret;
}

// The entries of the list, `*size` the size list_size told and then the size read.
std::optional<std::vector<char>> read_list(const char* path, int* size) {
    std::vector<char> buf;
    if (int ret = cs::read_enumeration(path, &buf, size); ret != 0) {
        NMLOG(1, "xmllib_enum_value(%s) failed(ret:%d)", path, ret);
        return std::nullopt;
    }
    return buf;
}

void load_type_resources(nm_alt_typelist& t) {
    char key[320];
    std::snprintf(key, sizeof key, "/root/alertservice/%s", t.type);
    int size = 0;
    int ret = list_size(key, &size);
    if (ret == XML_NOTEXIST) {
        NMLOG(4, "no resource(%s)", t.type);
        t.exist = 0;
        return;
    }
    if (ret != 0) {
        NMLOG(1, "xmllib_enum_value(%s) failed(ret:%d)", key, ret);
        t.exist = 0;
        return;
    }
    auto names = read_list(key, &size);
    if (!names) {
        t.exist = 0;
        return;
    }
    int n = size / SLOT;
    NMLOG(4, "currsc(%s):%d", t.type, n);
    t.paltrsclist.assign(static_cast<size_t>(n), nm_alt_rsclist{});
    t.nrsc = n;
    for (int i = 0; i < n; ++i) {
        nm_alt_rsclist& r = t.paltrsclist[static_cast<size_t>(i)];
        // Names longer than the field are cut to its 31 characters.
        std::snprintf(r.name, sizeof r.name, "%.*s", static_cast<int>(sizeof r.name - 1),
                      names->data() + i * SLOT);
        cs::copy_field(r.type, t.type);
        char k[640];
        std::snprintf(k, sizeof k, "/root/alertservice/%s@%.255s/priority", t.type,
                      names->data() + i * SLOT);
        if ((ret = nm_get_int(k, &r.priority)) != 0) {
            NMLOG(1, "xmllib_get_value(%s) failed(ret:%d)", k, ret);
            r.priority = 0;
        }
        std::snprintf(k, sizeof k, "/root/alertservice/%s@%.255s/kind", t.type,
                      names->data() + i * SLOT);
        if ((ret = nm_get_str(k, r.kind, sizeof r.kind)) != 0) {
            NMLOG(1, "xmllib_get_value(%s) failed(ret:%d)", k, ret);
            std::snprintf(r.kind, sizeof r.kind, "unknown");
        }
        NMLOG(4, "rsc:%s(type:%s),priority:%d,kind:%s", r.name, r.type, r.priority, r.kind);
    }
}

void report_to_caller() {
    pthread_mutex_lock(&g_nm.amutex);
    pthread_cond_broadcast(&g_nm.acond);
    pthread_mutex_unlock(&g_nm.amutex);
}

// The alert command threads. The end of the run gives them its grace period and then stops
// and joins them, before it detaches the segments and closes the log they use; a command
// still running then is left to itself.
cs::WorkerSet& alert_threads() {
    static cs::WorkerSet threads;
    return threads;
}

void cmdalertth(cs::Worker& self, const nm_alt_cmdarg* a) {
    std::string status = std::to_string(a->svstat);
    cs::ChildSpec spec;
    spec.path = a->path;
    spec.argv = {cs::program_name(a->path), "-n", a->rscname, "-h", a->svname};
    if (a->breset)
        spec.argv.emplace_back("-r");
    else
        spec.argv.insert(spec.argv.end(), {"-s", status});
    spec.exec_failed_status = alert_exec_failed;
    int error = 0;
    auto child = cs::Child::start(spec, &error);
    if (!child) {
        NMLOG(1, "execv(%s) failed(errno:%d)", a->path, error);
        report_to_caller();
        --g_nm.nalertth;
        return;
    }
    if (a->breset)
        NMLOG(4, "ALT: fork(%s -n %s -h %s -r) OK(pid:%d)", a->path, a->rscname, a->svname,
              child->pid());
    else
        NMLOG(4, "ALT: fork(%s -n %s -h %s -s %s) OK(pid:%d)", a->path, a->rscname, a->svname,
              status.c_str(), child->pid());
    const int pid = child->pid();
    std::optional<cs::ChildResult> end;
    for (int i = 0; i < a->waittime && !end; ++i) {
        end = child->poll();
        if (!end && self.wait_stop(std::chrono::seconds(1))) break;
    }
    if (!end) end = child->poll();
    report_to_caller();
    if (!end && a->waittime != 0) NMLOG(1, "TIMEOUT: wait=%d", a->waittime);
    while (!end && !self.stop_requested()) end = child->poll_for(std::chrono::seconds(1));
    if (!end) {
        // Stopped at the end of the run: the command goes on without us.
        child->detach();
        --g_nm.nalertth;
        return;
    }
    NMLOG(4, "ALT: waitpid(pid:%d) OK(stat:0x%08x)", pid,
          end->end == cs::ChildEnd::exited ? end->value << 8 : end->value);
    --g_nm.nalertth;
}

}  // namespace

int loadalert(std::vector<nm_alt_typelist>* list) {
    list->clear();
    int size = 0;
    int ret = list_size("/root/alertservice/types", &size);
    if (ret == XML_NOTEXIST) {
        NMLOG(4, "no resource?");
        return 10;
    }
    if (ret != 0) {
        NMLOG(1, "xmllib_enum_value(%s) failed(ret:%d)", "/root/alertservice/types", ret);
        return 10;
    }
    auto types = read_list("/root/alertservice/types", &size);
    if (!types) return 10;
    int n = size / SLOT;
    NMLOG(4, "curtype:%d", n);
    std::vector<nm_alt_typelist> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        nm_alt_typelist& t = out[static_cast<size_t>(i)];
        NMLOG(4, "type:%s", types->data() + i * SLOT);
        std::snprintf(t.type, sizeof t.type, "%.31s", types->data() + i * SLOT);
        t.exist = 1;
        if ((ret = loadpath(t.type, t.path)) != 0) {
            NMLOG(1, "loadpath(%s) failed(ret:%d)", t.type, ret);
            t.path[0] = '\0';
        }
        load_type_resources(t);
    }
    *list = std::move(out);
    return 0;
}

int actalert(const char* svname, int status, int breset, int waittime) {
    if (g_nm.palttypelist.empty()) {
        NMLOG(16, "no alert service(%d)", 0);
        return 0;
    }
    if (svname == nullptr) {
        NMLOG(16, "no server name");
        return 39;
    }
    for (const nm_alt_typelist& t : g_nm.palttypelist) {
        if (t.exist == 0) {
            NMLOG(16, "alert resource(type:%s) not exist", t.type);
            continue;
        }
        if (t.paltrsclist.empty()) {
            NMLOG(16, "no alert resource(type:%s)", t.type);
            continue;
        }
        for (const nm_alt_rsclist& r : t.paltrsclist) {
            if (std::strcmp(r.kind, "nm") != 0) {
                NMLOG(16, "alert resource(%s): kind(%s) ignore", r.name, r.kind);
                continue;
            }
            if (t.path[0] == '\0') {
                NMLOG(16, "alert resource(%s): path(NULL) ignore", r.name);
                continue;
            }
            if (int ret = cmdalert(t.path, r.name, svname, status, breset, waittime); ret != 0)
                NMLOG(1, "cmdalert(%s): failed(ret:%d)", r.name, ret);
        }
    }
    return 0;
}

int cmdalert(const char* path, const char* rscname, const char* svname, int status, int breset,
             int waittime) {
    auto a = std::make_unique<nm_alt_cmdarg>();
    std::memset(a.get(), 0, sizeof *a);
    // The alert names the resource and server it is about: a cut name is told.
    if (!cs::copy_field(a->path, path)) NMLOG(1, "cmdalert: path too long, cut. (%s)", path);
    if (!cs::copy_field(a->rscname, rscname))
        NMLOG(1, "cmdalert: resource name too long, cut. (%s)", rscname);
    if (!cs::copy_field(a->svname, svname))
        NMLOG(1, "cmdalert: server name too long, cut. (%s)", svname);
    a->svstat = status;
    a->breset = breset;
    a->waittime = waittime;
    pthread_attr_t attr;
    int ret = pthread_attr_init(&attr);
    if (ret != 0) {
        NMLOG(1, "pthread_attr_init() failed(ret:%d,errno:%d)", ret, errno);
        return 40;
    }
    setstacksz(&attr);
    cs::WorkerOptions options;
    if (nm_pol()->thstacksz != 0) pthread_attr_getstacksize(&attr, &options.stack_size);
    pthread_attr_destroy(&attr);
    // The lock is held from before the creation until the wait, so the thread's report
    // cannot come before the caller waits for it.
    pthread_mutex_lock(&g_nm.amutex);
    ++g_nm.nalertth;
    ret = alert_threads().start([arg = std::shared_ptr<const nm_alt_cmdarg>(std::move(a))](
                                    cs::Worker& self) { cmdalertth(self, arg.get()); },
                                options);
    if (ret != 0) {
        --g_nm.nalertth;
        NMLOG(1, "pthread_create(cmdalertth) failed(ret:%d,errno:%d)", ret, errno);
        pthread_mutex_unlock(&g_nm.amutex);
        return 40;
    }
    for (int i = 0; i < 5; ++i) {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        if (pthread_cond_timedwait(&g_nm.acond, &g_nm.amutex, &until) == 0) {
            NMLOG(8, "cmdalert thread initialized");
            break;
        }
        NMLOG(4, "waiting cmdalert thread initialize");
    }
    pthread_mutex_unlock(&g_nm.amutex);
    return 0;
}

void wait_alert_threads(int seconds) {
    for (int i = 0; i < seconds * 10 && g_nm.nalertth > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    alert_threads().stop_and_join();
}
