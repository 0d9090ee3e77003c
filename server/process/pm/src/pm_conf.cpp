// Settings of the process manager: the configuration check, the single-instance check,
// the keys read at start (`loadinfo`) and re-read before an action (`loadexit`,
// `loadrecover`), the lock file and the thread stack size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cs_daemon.h"
#include "cs_enum.h"
#include "cs_format.h"
#include "cs_run.h"
#include "cs_text.h"
#include "moxipc.h"
#include "moxxml_settings.h"
#include "pm.h"
#include "pm_xml.h"
#include "shmnm.h"
#include "shmrm.h"
#include "stop_failed_mark.h"

namespace {

// The install path, "/" and a configured value, into a path field. A joined path that does
// not fit is logged and leaves the field empty: cut, it would name some other file.
bool join_install_path(char (&field)[1024], const char* ipath, const char* value,
                       const char* what) {
    // What a refusal leads to is up to the caller: a daemon slot ends the start with 23, an exit
    // command is left without a path, the monitor loses its type, and the error-log collection
    // keeps an empty path.
    if (cs::format_field(field, "%s/%s", ipath, value)) return true;
    PMLOG(1, "%s path over %zu characters(%s/%s)", what, sizeof field - 1, ipath, value);
    return false;
}

// Used at start by read_info and again by loadrecover, so it changes nothing but the five values;
// slot.type must already be set, since the trace prints it. The caller has policy "pm" loaded.
int read_slot_settings(int index, pm_typelist& slot) {
    char key[128];
    std::snprintf(key, sizeof key, "/root/pm/exec%d/wait", index);
    int wait = pm_read_int(key, 10, true);
    // A wait below 1 goes back to the default, while a negative retry or waitexit becomes 0: -3
    // gives a wait of 10 but a retry of 0. A wait of 0 is not accepted; a retry or waitexit of 0
    // is.
    if (wait < 1) {
        PMLOG(2, "invalid exec wait time(%d,use %d)", wait, 10);
        wait = 10;
    }
    std::snprintf(key, sizeof key, "/root/pm/exec%d/recover", index);
    int recover = pm_read_int(key, 2, true);
    std::snprintf(key, sizeof key, "/root/pm/exec%d/retry", index);
    int retry = pm_read_int(key, 5, true);
    if (retry < 0) {
        PMLOG(2, "invalid retry count(%d) -> use 0", retry);
        retry = 0;
    }
    std::snprintf(key, sizeof key, "/root/pm/exec%d/abort", index);
    int babort = pm_read_int(key, 0, true);
    std::snprintf(key, sizeof key, "/root/pm/exec%d/waitexit", index);
    int waitexit = pm_read_int(key, 30, true);
    if (waitexit < 0) {
        PMLOG(2, "invalid waitexit(%d) -> use 0", waitexit);
        waitexit = 0;
    }
    // Stored after the checks, so a thread polling the slot never meets an unchecked number. The
    // five stores are separate atomics: a reader in between can see the new wait with the old
    // recover.
    slot.wait = wait;
    slot.recover = recover;
    slot.retry = retry;
    slot.babort = babort;
    slot.waitexit = waitexit;
    PMLOG(4, "type:%s(wait:%d,recover:%d,retry:%d)", slot.type, wait, recover, retry);
    PMLOG(4, "       (abort:%d,waitexit:%d)", babort, waitexit);
    return 0;
}

// Reads the four exit commands; the policy "pm" is loaded by the caller.
void read_exits(std::array<pm_atexit, PM_EXITS>& exits, const char* ipath) {
    for (int i = 0; i < PM_EXITS; ++i) {
        pm_atexit& ex = exits[i];
        char key[128];
        std::snprintf(key, sizeof key, "/root/pm/exit%d/type", i);
        pm_read_str(key, ex.type, sizeof ex.type, "", true);
        // On a re-read the array is a copy of the settings in force. Without this reset an exit
        // command that has since been switched off would keep its earlier action and path.
        ex.act = 0;
        ex.path[0] = '\0';
        if (ex.type[0] == '\0') continue;
        char actkey[128];
        // The type names three things in turn: for a type "x" the switch is /root/cluster/x, the
        // policy is x and the program is /root/x/path. With the switch at 0 the policy is not
        // loaded and the path stays empty.
        std::snprintf(actkey, sizeof actkey, "/root/cluster/%s", ex.type);
        ex.act = pm_read_int(actkey, 0, true);
        if (ex.act != 0) {
            int ret = xmllib_load_policy(ex.type);
            if (ret != 0) {
                // A missing policy is not fatal here: act keeps its configured value, the path
                // stays empty and the remaining exit commands are still read.
                PMLOG(1, "xmllib_load_policy(%s) failed(ret:%d)", ex.type, ret);
            } else {
                char pathkey[128];
                char value[1024] = {};
                std::snprintf(pathkey, sizeof pathkey, "/root/%s/path", ex.type);
                pm_read_str(pathkey, value, sizeof value, "", true);
                // Not fitting, the exit command is left out as if its policy were missing.
                if (value[0] != '\0') join_install_path(ex.path, ipath, value, ex.type);
                xmllib_unload_policy(ex.type);
            }
        }
        PMLOG(4, "ATEXIT:%d,%s", i, ex.type);
    }
}

// Reads the configuration file anew with the policy "pm" for the re-reads before an
// action; the caller unloads both.
int load_for_reread(char* ipath, size_t size) {
    // The install path comes from the common segment, where read_info put it, so policy "all" need
    // not be loaded again. The results are 22 without that path, 15 without the configuration and
    // 13 without the policy.
    if (shmcm_getipath(ipath) != 0) return 22;
    (void)size;
    if (xmllib_load_config() != 0) return 15;
    int ret = xmllib_reload_config();
    // A failed reload does not stop the action; the values are then taken from what the load above
    // gave.
    if (ret != 0) PMLOG(2, "xmllib_reload_config() failed(ret:%d). ignore", ret);
    if (xmllib_load_policy("pm") != 0) {
        // Undone here because callers run unload_for_reread only after a 0; on any failure they
        // return at once.
        xmllib_unload_config();
        return 13;
    }
    return 0;
}

void unload_for_reread() {
    xmllib_unload_policy("pm");
    xmllib_unload_config();
}

}  // namespace

// Trims both ends in place and keeps inner blanks: "  a b " becomes "a b", and a text of blanks
// only becomes empty. The result is never longer than the text was, so it fits back into the
// caller's buffer.
void cutspace(char* text) {
    char copy[1024];
    cs::copy_field(copy, text);
    // The unsigned char casts in both loops matter: isspace is undefined for the negative values a
    // plain char can hold for bytes above 127.
    const char* start = copy;
    while (*start != '\0' && std::isspace(static_cast<unsigned char>(*start))) ++start;
    size_t len = std::strlen(start);
    while (len > 0 && std::isspace(static_cast<unsigned char>(start[len - 1]))) --len;
    std::memmove(text, start, len);
    text[len] = '\0';
}

void setstacksz(pthread_attr_t* attr) {
    size_t current = 0;
    pthread_attr_getstacksize(attr, &current);
    PMLOG(8, "stacksize:%zu", current);
    const int thstacksz = pm_settings()->thstacksz;
    // 0 means that the system's default size stays. read_info has already replaced negative sizes,
    // which the cast to size_t below would turn into huge ones.
    if (thstacksz == 0) return;
    int ret = pthread_attr_setstacksize(attr, static_cast<size_t>(thstacksz));
    if (ret != 0) {
        PMLOG(1, "pthread_attr_setstacksize(%d) failed(ret:%d,errno:%d)", thstacksz, ret, errno);
    }
}

cs::WorkerOptions pm_worker_options() {
    cs::WorkerOptions options;
    // The attributes serve only as a test bench: setstacksz tries the configured size on them, and
    // the size they hold afterwards is what the worker gets. With a setting of 0
    // options.stack_size is left as constructed.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return options;
    setstacksz(&attr);
    // A size the system refused keeps the default, as it did on the attributes.
    if (pm_settings()->thstacksz != 0) pthread_attr_getstacksize(&attr, &options.stack_size);
    pthread_attr_destroy(&attr);
    return options;
}

void mklockf() {
    // The shared pointer is held in a local so that lockpath stays valid even if another thread
    // publishes new settings meanwhile.
    const std::shared_ptr<const pm_conf> conf = pm_settings();
    if (conf->lockpath[0] == '\0') return;
    // O_EXCL leaves a file that already exists untouched, and the failed open is passed over in
    // silence. Nothing is written into the file.
    int fd = open(conf->lockpath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

void rmlockf() {
    const std::shared_ptr<const pm_conf> conf = pm_settings();
    if (conf->lockpath[0] == '\0') return;
    if (access(conf->lockpath, F_OK) == 0) unlink(conf->lockpath);
}

namespace {

// The control daemon's status of a resource whose deactivation failed.
constexpr int kResourceStopFailed = 0x102;

std::vector<std::string> segment_names(const std::function<int(char*, int*)>& enumf) {
    // Asks twice: once without a buffer for the size, then with one of that size. A failure in
    // either call gives an empty list, which callers cannot tell from a segment without entries.
    int size = 0;
    if (enumf(nullptr, &size) != 0 || size < 2) return {};
    std::vector<char> buf(static_cast<size_t>(size), '\0');
    if (enumf(buf.data(), &size) != 0) return {};
    std::vector<std::string> names;
    // The names lie one behind the other, each with its own end, and an empty string closes the
    // list: "a", "bc", "" yields two names. The test against the buffer's end also stops the walk
    // when the closing empty string is absent.
    for (const char* p = buf.data(); p < buf.data() + buf.size() && *p != '\0';
         p += std::strlen(p) + 1)
        names.emplace_back(p);
    return names;
}

// "GROUP RESOURCE" lines of the resources the control daemon left failed to stop; the
// segment outlives the daemon until this process ends.
std::string resources_failed_to_stop() {
    std::string lines;
    for (const std::string& grp : segment_names(shmrm_enumgrp)) {
        // Binds the group so that the resource call has the form segment_names expects. The
        // reference to grp is good for this pass of the loop, which is as long as the lambda
        // lives.
        auto enum_rsc = [&grp](char* buf, int* size) {
            return shmrm_enumrsc(grp.c_str(), buf, size);
        };
        for (const std::string& rsc : segment_names(enum_rsc)) {
            char owner[32] = "";
            char type[32] = "";
            int stat = 0;
            // The order counts: the first call fills in the type that the second needs to find the
            // status. A resource for which either call fails is left out of the lines.
            if (shmrm_getrscinfo(owner, type, rsc.c_str()) == 0 &&
                shmrm_getrscstat(grp.c_str(), type, rsc.c_str(), &stat) == 0 &&
                stat == kResourceStopFailed)
                lines += grp + " " + rsc + "\n";
        }
    }
    return lines;
}

}  // namespace

// Written before the recovery runs, since a halt may end this process first; synced so that
// it is on disk for whoever asks after the server comes back.
void set_stop_failed_mark(int code) {
    const std::shared_ptr<const pm_conf> conf = pm_settings();
    const std::string path = mox::stop_failed_mark(conf->ipath);
    // O_TRUNC drops the text of an earlier mark, so the file tells of the latest failed stop
    // alone.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        PMLOG(1, "open(%s) failed(errno:%d)", path.c_str(), errno);
        return;
    }
    // The first line is the action code in fixed width: 0x2000001 becomes "0x02000001". With line
    // feed and terminator that takes 12 of the 16 bytes. The resource lines follow it and may be
    // none.
    char head[16];
    std::snprintf(head, sizeof head, "0x%08x\n", static_cast<unsigned>(code));
    const std::string failed = resources_failed_to_stop();
    const std::string text = head + failed;
    if (!failed.empty()) PMLOG(2, "failed to stop: %s", failed.c_str());
    // fsync is reached only after a complete write. A failure is logged and the file stays, since
    // its presence already marks the failed stop.
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || fsync(fd) != 0)
        PMLOG(1, "write(%s) failed(errno:%d)", path.c_str(), errno);
    close(fd);
}

void clear_stop_failed_mark() {
    const std::shared_ptr<const pm_conf> conf = pm_settings();
    const std::string path = mox::stop_failed_mark(conf->ipath);
    // No mark to remove is the ordinary case and is not logged.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        PMLOG(1, "unlink(%s) failed(errno:%d)", path.c_str(), errno);
}

// The single-instance check: 0 when the program is not running elsewhere, 3 when it is, 6 when the
// processes could not be listed, 13 for a policy that does not load and 17 for a path that cannot
// be read. g_pm.myppid must be set before the call.
int checkexec() {
    char ipath[1024] = {};
    char mypath[1024] = {};
    if (xmllib_load_policy("all") != 0) return 13;
    int ret = pm_get_str("/root/all/path", ipath, sizeof ipath);
    // Unloaded before the result is tested, so that no return leaves the policy loaded; the same
    // is done with "pm" below.
    xmllib_unload_policy("all");
    if (ret != 0) return 17;
    if (xmllib_load_policy("pm") != 0) return 13;
    ret = pm_get_str("/root/pm/path", mypath, sizeof mypath);
    xmllib_unload_policy("pm");
    if (ret != 0) return 17;
    std::string expected = std::string(ipath) + "/" + mypath;

    auto others = cs::pids_running(expected, {g_pm.myppid});
    if (!others) return 6;
    return others->empty() ? 0 : 3;
}

// Returns 0 when this host is among the configured servers, 19 when there is no usable server
// list, 20 when the host's own name is unknown and 21 when it is not in the list.
int checkconf() {
    int size = 0;
    // Called without a buffer, the enumeration answers 3 and the size it needs, so 3 with a size
    // above 0 is the good case here and every other result ends in 19.
    int ret = xmllib_enum_value("/root/server", nullptr, &size);
    if (ret == PM_XML_NOTEXIST || (ret == 3 && size <= 0)) {
        PMLOG(1, "no server?");
        return 19;
    }
    if (ret != 3) {
        PMLOG(1, "xmllib_enum_value(/root/server) failed(ret:%d)", ret);
        return 19;
    }
    std::vector<char> names;
    ret = cs::read_enumeration("/root/server", &names, &size);
    if (ret != 0) {
        PMLOG(1, "xmllib_enum_value(/root/server) failed(ret:%d)", ret);
        return 19;
    }
    // Each name fills a cell of 256 bytes: a size of 768 means three servers, and the third starts
    // at byte 512.
    int count = size / 256;
    char host[256] = {};
    if (!cs::short_host_name(host)) {
        PMLOG(1, "gethostname() failed(errno:%d)", errno);
        return 20;
    }
    PMLOG(4, "NODENUM:%d,MYNAME:%s", count, host);
    for (int i = 0; i < count; ++i) {
        const char* name = names.data() + static_cast<size_t>(i) * 256;
        // The match is exact, case included, against the short host name; the length limit keeps
        // the comparison within the cell.
        if (std::strncmp(name, host, 256) == 0) return 0;
    }
    PMLOG(1, "myname(%s) not found", host);
    return 21;
}

int loadocwuse() {
    int use = 0;
    int ret = pm_get_int("/root/cluster/ocw/use", &use);
    // A key that cannot be read counts as not in use, whatever the call left in the variable.
    if (ret != 0) use = 0;
    // Published settings are never changed in place: they are copied, changed and published whole.
    // A change another thread published between the copy and the publish would be overwritten.
    pm_conf next = *pm_settings();
    next.ocwuse = use;
    pm_publish_settings(next);
    if (use != 0) PMLOG(4, "ocw linkage is enabled(ret:%d)", ret);
    return use;
}

namespace {

// Fills c and the slots' and the monitor's settings; what was read before a failure stays.
int read_info(pm_conf& c) {
    // Slots and monitor are written straight into g_pm, everything else into c, which loadinfo
    // publishes. The result is 0, 13 for a policy that does not load, 22 without the install path
    // or 23 for a slot's program.
    pm_globals& g = g_pm;
    // The pointer leads to the global slot array, so it stays right in every later copy of the
    // settings.
    for (auto& ex : c.exits) ex.ptypelist = &g.slots;

    // Policy "all": install path, edition, version, heartbeat resources.
    int ret = xmllib_load_policy("all");
    if (ret != 0) {
        PMLOG(1, "xmllib_load_policy(all) failed(ret:%d)", ret);
        return 13;
    }
    ret = pm_get_str("/root/all/path", c.ipath, sizeof c.ipath);
    if (ret != 0) {
        PMLOG(1, "xmllib_get_value(/root/all/path) failed(ret:%d)", ret);
        xmllib_unload_policy("all");
        return 22;
    }
    char edition[16] = {};
    char version[16] = {};
    pm_read_str("/root/all/edition", edition, sizeof edition, "unknown", false);
    pm_read_str("/root/all/version", version, sizeof version, "unknown", false);
    c.maxhbr = pm_read_int("/root/all/num/hbr", 64, false);
    xmllib_unload_policy("all");
    PMLOG(4, "INSTALL:%s", c.ipath);
    PMLOG(4, "EDITION:%s VERSION:%s", edition, version);
    // loadexit and loadrecover later fetch the install path from here, so it must be stored before
    // either runs. A failure of these three calls is logged and the start goes on.
    if ((ret = shmcm_setipath(c.ipath)) != 0) PMLOG(1, "shmcm_setipath() failed(ret:%d)", ret);
    if ((ret = shmcm_setedition(edition)) != 0) PMLOG(1, "shmcm_setedition() failed(ret:%d)", ret);
    if ((ret = shmcm_setversion(version)) != 0) PMLOG(1, "shmcm_setversion() failed(ret:%d)", ret);
    std::string bindir = std::string(c.ipath) + "/bin";
    // The working directory is inherited by the programs the manager starts. Failing to change it
    // is only a warning, as the joined program paths begin with the install path.
    if (chdir(bindir.c_str()) != 0) PMLOG(2, "chdir() failed(ret:%d,errno=%d)", -1, errno);

    // Policy "pm": own program, lock file, slots, exit commands, commands, monitor.
    ret = xmllib_load_policy("pm");
    if (ret != 0) {
        PMLOG(1, "xmllib_load_policy(pm) failed(ret:%d)", ret);
        return 13;
    }
    char mypath[1024] = {};
    pm_read_str("/root/pm/path", mypath, sizeof mypath, "bin/moxpm", false);
    pm_read_str("/root/pm/lockf", c.lockpath, sizeof c.lockpath, "", true);
    c.dnflag = pm_read_int("/root/cluster/downnotify", 0, true);

    // Slots may have gaps: an empty type skips its index, and the index stays part of the key. A
    // slot in use is mandatory, so any failure below ends the start, and each such return first
    // unloads "pm".
    for (int i = 0; i < PM_SLOTS; ++i) {
        pm_typelist& slot = g.slots[i];
        char key[128];
        std::snprintf(key, sizeof key, "/root/pm/exec%d/type", i);
        pm_read_str(key, slot.type, sizeof slot.type, "", true);
        if (!slot.used()) continue;
        read_slot_settings(i, slot);
        ret = xmllib_load_policy(slot.type);
        if (ret != 0) {
            PMLOG(1, "xmllib_load_policy(%s) failed(ret:%d)", slot.type, ret);
            xmllib_unload_policy("pm");
            return 13;
        }
        char pathkey[128];
        char value[1024] = {};
        std::snprintf(pathkey, sizeof pathkey, "/root/%s/path", slot.type);
        ret = pm_get_str(pathkey, value, sizeof value);
        xmllib_unload_policy(slot.type);
        if (ret != 0) {
            PMLOG(1, "xmllib_get_value(%s) failed(ret:%d)", pathkey, ret);
            xmllib_unload_policy("pm");
            return 23;
        }
        if (!join_install_path(slot.path, c.ipath, value, slot.type)) {
            xmllib_unload_policy("pm");
            return 23;
        }
        struct stat st {};
        // Finds a missing program now, before any daemon is started. It tests that the path
        // exists, not that it can be executed.
        if (stat(slot.path, &st) != 0) {
            PMLOG(1, "stat(%s) failed(errno:%d)", slot.path, errno);
            xmllib_unload_policy("pm");
            return 23;
        }
    }

    read_exits(c.exits, c.ipath);

    // With "exec" the shell turns into shutdown instead of starting it as a child, so the waiting
    // side sees shutdown's own end.
    pm_read_str("/root/pm/halt", c.haltcmd, sizeof c.haltcmd, "exec /sbin/shutdown -h now", true);
    pm_read_str("/root/pm/reboot", c.rebootcmd, sizeof c.rebootcmd, "exec /sbin/shutdown -r now",
                true);
    char value[1024] = {};
    pm_read_str("/root/pm/elog/path", value, sizeof value, "bin/moxelog.sh", true);
    cutspace(value);
    // The result is kept rather than tested at once, so the archive path is joined as well and
    // each path that is too long gets its own log line. Either failure leaves the collection's
    // path empty.
    const bool elog_fits = join_install_path(c.elogpath, c.ipath, value, "ELOG");
    pm_read_str("/root/pm/elog/arcpath", value, sizeof value, "log", true);
    cutspace(value);
    // Without its archive folder the collection is not run at all (its path stays empty).
    if (!join_install_path(c.arcpath, c.ipath, value, "ELOG-ARC") || !elog_fits)
        c.elogpath[0] = '\0';
    c.elogrot = pm_read_int("/root/pm/elog/rotate", 5, true);
    c.elogpat = pm_read_int("/root/pm/elog/pattern", 1, true);
    PMLOG(4, "HALT:%s", c.haltcmd);
    PMLOG(4, "REBOOT:%s", c.rebootcmd);
    PMLOG(4, "ELOG-PATH:%s", c.elogpath);
    PMLOG(4, "ELOG-ARCPATH:%s", c.arcpath);
    PMLOG(4, "ELOG-ROTATE:%d,ELOG-PATTERN:%d", c.elogrot, c.elogpat);

    int stacksz = pm_read_int("/root/pm/thread/stacksize", 0, true);
    // Examples: -5 becomes 0, the system default; 100 is raised to 16384; 65536 stays as it is.
    if (stacksz < 0) {
        PMLOG(2, "invalid thstacksz (%d) -> use 0", stacksz);
        stacksz = 0;
    } else if (stacksz > 0 && stacksz < 16384) {
        PMLOG(2, "under minimum thstacksz (%d) -> use %d", stacksz, 16384);
        stacksz = 16384;
    }
    c.thstacksz = stacksz;
    c.breattach = pm_read_int("/root/pm/reattach", 0, true);

    // The monitor is optional. A missing type, a policy that does not load, or a path that is
    // absent or too long empties mon.type, and the start continues.
    pm_moninfo& mon = g.mon;
    if (pm_get_str("/root/pm/monitor/type", mon.type, sizeof mon.type) != 0) {
        PMLOG(4, "MONINFO(%s) not exist : ignore", "/root/pm/monitor/type");
        mon.type[0] = '\0';
    }
    if (mon.type[0] != '\0') {
        if (xmllib_load_policy(mon.type) != 0) {
            mon.type[0] = '\0';
        } else {
            char pathkey[128];
            std::snprintf(pathkey, sizeof pathkey, "/root/%s/path", mon.type);
            // value still holds the archive folder from above, so it is used only after this call
            // has succeeded.
            if (pm_get_str(pathkey, value, sizeof value) != 0) {
                xmllib_unload_policy(mon.type);
                mon.type[0] = '\0';
            } else {
                xmllib_unload_policy(mon.type);
                if (!join_install_path(mon.path, c.ipath, value, mon.type)) mon.type[0] = '\0';
            }
        }
    }
    mon.use = pm_read_int("/root/pm/monitor/use", 0, true);
    mon.recover = pm_read_int("/root/pm/monitor/recover", 2, true);
    mon.retry = pm_read_int("/root/pm/monitor/retry", 5, true);
    if (mon.retry < 0) mon.retry = 0;
    mon.babort = pm_read_int("/root/pm/monitor/abort", 0, true);
    PMLOG(4, "MONTYPE:%s,use:%d,recover:%d,retry:%d,abort:%d", mon.type, mon.use, mon.recover,
          mon.retry, mon.babort);
    PMLOG(4, "MYPATH:%s,LOCKF:%s", mypath, c.lockpath);
    PMLOG(4, "DOWNNOTIFY:%d,THSTACKSZ:%d,REATTACH:%d", c.dnflag, c.thstacksz, c.breattach);
    xmllib_unload_policy("pm");

    // mypath is recorded as the policy gives it, without the install path in front.
    if ((ret = shmcm_setpinfo("pm", getpid(), mypath, 0, 0)) != 0) {
        PMLOG(2, "shmcm_setpinfo(%s) failed(ret:%d)", "pm", ret);
    }

    // Policy "nm": the heartbeat time-out that bounds the control daemon's stop wait.
    ret = xmllib_load_policy("nm");
    if (ret != 0) {
        PMLOG(1, "xmllib_load_policy(nm) failed(ret:%d)", ret);
        return 13;
    }
    int hbto = pm_read_int("/root/cluster/heartbeat/timeout", 90000, false);
    // compute_twait rounds milliseconds up to whole seconds: 90000 gives 90 and 90001 gives 91. A
    // time-out of 0 would come out as a wait of 0, whatever the ratio.
    if (hbto < 1) {
        PMLOG(2, "invalid hbto(%d):change to %d", hbto, 90000);
        hbto = 90000;
    }
    c.hbto = hbto;
    xmllib_unload_policy("nm");

    c.hchkuse = pm_read_int("/root/cluster/healthcheck/use", 1, true);
    int intv = pm_read_int("/root/cluster/healthcheck/interval", 60, true);
    // checkact multiplies the interval by the tick rate, 60 s at 100 ticks being 6000. An interval
    // of 0 would make it renew the stamp on every pass.
    if (intv < 1) {
        PMLOG(2, "invalid hchkintv(%d):change to %d", intv, 60);
        intv = 60;
    }
    c.hchkintv = intv;
    int hretry = pm_read_int("/root/cluster/healthcheck/retry", 10, true);
    // A negative count goes back to the default of 10, not to 0 as for the slots; 0 itself is
    // accepted.
    if (hretry < 0) {
        PMLOG(2, "invalid hchkretry(%d):change to %d", hretry, 10);
        hretry = 10;
    }
    c.hchkretry = hretry;
    PMLOG(4, "HCHKUSE:%d,HCHKINTV:%d,HCHKRETRY:%d", c.hchkuse, c.hchkintv, c.hchkretry);

    if (c.hchkuse != 0) {
        // All entries begin with one common stamp taken at start; from then on checkact renews the
        // one of "pm". The node manager is stamped a second time, in its own segment.
        int stamp = static_cast<int>(xmllib_times(nullptr));
        for (const char* type : {"pm", "rc", "rm", "nm"}) {
            if ((ret = shmcm_sethealthcheck(type, stamp)) != 0) {
                PMLOG(2, "shmcm_sethealthcheck(%s) failed(ret:%d)", type, ret);
            }
        }
        if ((ret = shmnm_sethealthcheck("nm", stamp)) != 0) {
            PMLOG(2, "shmnm_sethealthcheck(%s) failed(ret:%d)", "nm", ret);
        }
        PMLOG(4, "HEALTHCHECK:%d", stamp);
    }
    return 0;
}

moxxml::Snapshot<pm_conf>& published_settings() {
    // Created on first use, so the order in which static objects are set up does not matter. The
    // one-time publish gives a thread that asks before loadinfo the defaults of pm_conf.
    static moxxml::Snapshot<pm_conf> settings;
    static std::once_flag defaults;
    std::call_once(defaults, [] { settings.publish(pm_conf{}); });
    return settings;
}

}  // namespace

std::shared_ptr<const pm_conf> pm_settings() {
    // The caller shares ownership of the copy it gets. Anyone who needs a field beyond one
    // statement, such as a path, must keep the pointer, or the copy may vanish with the next
    // publish.
    return published_settings().get();
}

void pm_publish_settings(const pm_conf& conf) {
    published_settings().publish(conf);
}

int loadinfo() {
    // Starting from the settings in force keeps what read_info does not read, such as the ocwuse
    // that loadocwuse may have set earlier.
    pm_conf c = *pm_settings();
    const int ret = read_info(c);
    // Published after a failure too, so the code that then ends the start can use what was read,
    // for instance the install path or the lock file's.
    pm_publish_settings(c);
    return ret;
}

int loadexit() {
    char ipath[1024] = {};
    int ret = load_for_reread(ipath, sizeof ipath);
    if (ret != 0) return ret;
    // Only the down notice and the exit commands are renewed; the halt and reboot commands and the
    // rest keep their values from the start. When the re-read fails, the settings in force stay
    // untouched.
    pm_conf next = *pm_settings();
    next.dnflag = pm_read_int("/root/cluster/downnotify", 0, true);
    PMLOG(4, "DOWNNOTIFY:%d", next.dnflag);
    read_exits(next.exits, ipath);
    unload_for_reread();
    pm_publish_settings(next);
    return 0;
}

int loadrecover(pm_typelist& slot) {
    char ipath[1024] = {};
    int ret = load_for_reread(ipath, sizeof ipath);
    if (ret != 0) return ret;
    int found = -1;
    // Looks for the slot by type, not by its old index, because the edited configuration may have
    // moved it: a type now under exec2 takes the exec2 values. An index without a type does not
    // end the search, and the first match wins.
    for (int i = 0; i < PM_SLOTS && found < 0; ++i) {
        char key[128];
        char type[32] = {};
        std::snprintf(key, sizeof key, "/root/pm/exec%d/type", i);
        if (pm_get_str(key, type, sizeof type) == 0 && std::strcmp(type, slot.type) == 0) found = i;
    }
    if (found < 0) {
        // A type that is no longer configured keeps the values it has, and the result is still 0.
        PMLOG(2, "type(%s) not found", slot.type);
    } else {
        read_slot_settings(found, slot);
    }
    unload_for_reread();
    return 0;
}
