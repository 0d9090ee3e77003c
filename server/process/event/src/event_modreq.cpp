// Module requests: registration, level and size changes, deregistration, log lines.
//
// The normal mode keeps each module's files open; the "--OPCL" mode opens and closes them
// for every line so that they can be moved away at any time. START banners are armed by
// every registration and written before the next line; END banners close a registration.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cs_text.h"
#include "event_modlist.h"
#include "shmlog.h"

namespace {

// A field filled to its last byte carries no terminator, so the length is bounded by the field
// size instead of being left to strlen.
std::string text_of(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

void write_start(FILE* file, const EVENTC_LOG_INFO& rec, int ref) {
    std::fprintf(file, "\n\n***** START [%s] [%d:0x%08x] [ref=%d]\n", event_gettimeofdate().c_str(),
                 rec.pid, static_cast<unsigned>(rec.tid), ref);
}

void write_end(FILE* file, const EVENTC_LOG_INFO& rec) {
    std::fprintf(file, "***** END [%s] [%d:0x%08x]\n", event_gettimeofdate().c_str(), rec.pid,
                 static_cast<unsigned>(rec.tid));
}

// Publishes the values in force, not the raw logsize and loglevel of the request, and folds every
// failure of the segment into EVENT_ERROR.
int store_in_segment(const event_mod_info& mod) {
    int ret = shmlog_setloginfo(mod.type, mod.level_in_force(), mod.size_in_force(), mod.logtype);
    return ret == SHMLOG_SUCCESS ? EVENT_SUCCESS : EVENT_ERROR;
}

// Leaves reloglevel, relogsize, header and dirpath alone, so a repeated registration neither moves
// the module's files nor touches a change requested earlier.
void take_settings(event_mod_info& mod, const EVENTC_LOG_INIT& init) {
    mod.logsize = init.logsize;
    mod.loglevel = init.loglevel;
    mod.startendmsgflag = init.startendmsgflag;
    mod.logtype = init.logtype;
    mod.rotate = init.rotate;
    if (mod.rotate > EVENT_ROTATE_MAX) {
        ::syslog(LOG_WARNING, "rotate count of %s cut to %d. (rotate=%d)", mod.type,
                 EVENT_ROTATE_MAX, mod.rotate);
        // Cut only after the syslog call, so that the warning still shows the count that was asked
        // for.
        mod.rotate = EVENT_ROTATE_MAX;
    }
    mod.noerr = init.noerr;
    mod.nolog = init.nolog;
    mod.nocur = init.nocur;
}

std::string as_dir(std::string path) {
    // back() on an empty string is undefined, hence the test first; "logs" becomes "logs/", while
    // "logs/" stays as it is.
    if (!path.empty() && path.back() != '/') path += '/';
    return event_below_instpath(path);
}

// Directory (or file) of a new module, by log type.
void choose_place(event_mod_info& mod, const std::string& given) {
    switch (mod.logtype) {
        case 0:
            mod.dirpath = given.empty() ? event_default_logdir() : as_dir(given);
            return;
        case 3:
        case 7:
            if (!given.empty()) {
                // Unlike type 0, no slash is appended, since the path given here may name a file;
                // notdefpath records that the place was chosen by the caller.
                mod.dirpath = event_below_instpath(given);
                mod.notdefpath = -1;
                return;
            }
            mod.dirpath = event_below_instpath("log/");
            if (mod.logtype == 3) {
                std::string perf = event_below_instpath(
                    std::strstr(mod.type, "nmp") != nullptr ? "perf/disk/" : "perf/");
                struct stat st {};
                // The result of mkdir is not needed because the second stat decides. mkdir makes
                // one level only: with "perf/" itself missing, "perf/disk/" cannot be made and
                // dirpath stays at "log/".
                if (::stat(perf.c_str(), &st) != 0) ::mkdir(perf.c_str(), 0744);
                if (::stat(perf.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mod.dirpath = perf;
            }
            return;
        default:
            // An empty dirpath is the mark for "no file": register_new opens nothing for such a
            // module, and event_req_local answers its lines with EVENT_ERROR.
            mod.dirpath.clear();  // no file for the other log types
    }
}

// Writes a line; without a flush while the receiver is busy, counting what the stream holds.
void put_line(event_mod_info& mod, event_file which, const char* line) {
    // The stream must be open here; event_req_local makes sure of that by calling prepare_file
    // first.
    FILE* file = mod.stream(which).get();
    std::fputs(line, file);
    if (g_event.flush_when_idle) {
        // stat does not see bytes still in the stream's buffer, so they are counted here and
        // prepare_file adds them to the size on disk. Whatever flushes or replaces the stream has
        // to set the count back to 0.
        mod.held(which) += std::strlen(line);
    } else {
        std::fflush(file);
    }
}

// stat-driven upkeep before a line: a file removed from outside is created again and a
// file past the size limit is rotated first.
int prepare_file(event_mod_info& mod, event_file which) {
    // A reference, so that assigning to it below replaces the module's own stream; a FILE pointer
    // fetched before this call may be stale after it.
    FileStream& stream = mod.stream(which);
    const std::string name = event_filename(mod, which, false);
    struct stat st {};
    // The name is checked, not the open descriptor: a stream goes on writing happily into an
    // unlinked file, and its lines would be lost with it. Errors other than a missing file refuse
    // the line.
    if (::stat(name.c_str(), &st) != 0) {
        if (errno != ENOENT) return EVENT_ERROR;
        stream = event_openappend(name);
        mod.held(which) = 0;
    } else if (mod.size_in_force() > 0 &&
               st.st_size + static_cast<off_t>(mod.held(which)) > mod.size_in_force()) {
        // With a limit of 1000, 900 bytes on disk and 100 held stay, 101 held rotate. The coming
        // line is not counted, so a file may pass the limit by that line. A limit of 0 or less
        // turns rotation off.
        if (event_rotatelog(mod, which) != EVENT_SUCCESS) return EVENT_ERROR;
    }
    return stream ? EVENT_SUCCESS : EVENT_ERROR;
}

// Gives the iterator that drop_user needs for erasing; the comparison ends at the field size, so
// an unterminated name is not read past its end.
std::list<event_mod_info>::iterator find_iter(const char* type) {
    for (auto it = g_modules.begin(); it != g_modules.end(); ++it) {
        if (std::strncmp(it->type, type, sizeof it->type) == 0) return it;
    }
    return g_modules.end();
}

// Callers must have checked that the module is not listed yet. EVENT_ERROR does not mean it was
// refused: it is in the list by then, and only the segment or a file failed.
int register_new(const EVENTC_LOG_INFO& rec, bool opcl) {
    const EVENTC_LOG_INIT& init = rec.destinfo.init;
    event_mod_info mod;
    std::memcpy(mod.type, rec.type, sizeof mod.type);
    mod.type[sizeof mod.type - 1] = '\0';
    take_settings(mod, init);
    mod.relogsize = init.logsize;
    mod.reloglevel = init.loglevel;
    mod.ref = 1;
    std::string given = text_of(init.dirpath, sizeof init.dirpath);
    if (opcl) {
        // Every module of this mode is a module log with the names of log type 0.
        mod.logtype = 0;
        // Overrides what take_settings has just copied from the request.
        mod.rotate = mod.noerr = mod.nolog = mod.nocur = 0;
        mod.dirpath = given.empty() ? event_default_logdir() : as_dir(given);
    } else {
        mod.header = text_of(init.header, sizeof init.header);
        choose_place(mod, given);
    }
    // Appended at the back, where change_params looks for a module it has just had registered. The
    // local mod is moved from, so the code below works on the list's element.
    g_modules.push_back(std::move(mod));
    event_mod_info& added = g_modules.back();

    int ret = EVENT_SUCCESS;
    // Modules of type 7 are kept out of the segment in the normal mode.
    if (opcl || added.logtype != 7) ret = store_in_segment(added);
    // The files are opened even when the segment is full: the module's lines are still
    // written, only its level cannot be changed from outside.
    if (!opcl && !added.dirpath.empty()) {
        if (added.logtype == 0) {
            added.infofd = event_openappend(event_filename(added, event_file::log, false));
            added.errfd = event_openappend(event_filename(added, event_file::err, false));
            if (!added.infofd || !added.errfd) ret = EVENT_ERROR;
        } else if (added.logtype == 3 || added.logtype == 7) {
            added.infofd = event_openappend(event_filename(added, event_file::log, false));
            if (!added.infofd) ret = EVENT_ERROR;
        }
    }
    return ret;
}

// Shared by the three change requests. A module not known yet is registered first from the same
// record, which then supplies its level and size.
int change_params(EVENTC_LOG_INFO* rec, bool set_level, bool set_size) {
    event_mod_info* mod = event_getmodinfo(rec->type);
    if (mod != nullptr) {
        mod->ref += 1;  // never taken back: a changed module stays registered
        if (set_level) mod->reloglevel = rec->destinfo.init.loglevel;
        if (set_size) mod->relogsize = rec->destinfo.init.logsize;
    } else {
        int ret = g_event.opcl ? event_req_init_opcl(rec) : event_req_init(rec);
        // An EVENT_ERROR from the registration is tolerated if the module was listed all the same;
        // the segment is then tried once more below.
        if (ret == EVENT_ERROR && event_getmodinfo(rec->type) == nullptr) return EVENT_ERROR;
        mod = &g_modules.back();
    }
    // The value not being changed is passed as 0: a level change to 3 sends level 3 and size 0.
    int ret = shmlog_setloginfo(mod->type, set_level ? mod->reloglevel : 0,
                                set_size ? mod->relogsize : 0, mod->logtype);
    return ret == SHMLOG_SUCCESS ? EVENT_SUCCESS : EVENT_ERROR;
}

// One user of rec's module leaves: finish(mod) ends its files (false when one could not be
// finished); the module goes with its last user.
template <class Finish>
int drop_user(EVENTC_LOG_INFO* rec, Finish finish) {
    auto it = find_iter(rec->type);
    if (it == g_modules.end()) return EVENT_ERROR;
    event_mod_info& mod = *it;
    // With two users the first to leave takes ref from 2 to 1 and gets EVENT_STILL_USED; the
    // second takes it to 0 and the module is erased.
    mod.ref -= 1;
    const bool last = mod.ref <= 0;
    int ret = last ? EVENT_SUCCESS : EVENT_STILL_USED;
    // Runs before the erase because finish works on the list element. Its failure changes the
    // result only; the last user's module is removed regardless.
    if (!finish(mod)) ret = EVENT_ERROR;
    if (last) g_modules.erase(it);
    return ret;
}

}  // namespace

int event_req_init(EVENTC_LOG_INFO* rec) {
    event_mod_info* mod = event_getmodinfo(rec->type);
    if (mod == nullptr) return register_new(*rec, false);
    mod->ref += 1;
    // Zero arms the banner for the next line; for type 3 it makes event_req_local write the header
    // again.
    mod->infoinit = 0;
    mod->errinit = 0;
    take_settings(*mod, rec->destinfo.init);
    if (mod->logtype != 7) return store_in_segment(*mod);
    return EVENT_SUCCESS;
}

int event_req_init_opcl(EVENTC_LOG_INFO* rec) {
    event_mod_info* mod = event_getmodinfo(rec->type);
    if (mod == nullptr) return register_new(*rec, true);
    mod->ref += 1;
    mod->infoinit = 0;
    mod->errinit = 0;
    // take_settings is not used here: it would overwrite the log type 0 and the cleared rotate,
    // noerr, nolog and nocur that register_new fixed for this mode.
    mod->logsize = rec->destinfo.init.logsize;
    mod->loglevel = rec->destinfo.init.loglevel;
    mod->startendmsgflag = rec->destinfo.init.startendmsgflag;
    return store_in_segment(*mod);
}

int event_req_reinit(EVENTC_LOG_INFO* rec) {
    return change_params(rec, true, true);
}
int event_req_reloglvl(EVENTC_LOG_INFO* rec) {
    return change_params(rec, true, false);
}
int event_req_relogsz(EVENTC_LOG_INFO* rec) {
    return change_params(rec, false, true);
}

int event_req_term(EVENTC_LOG_INFO* rec) {
    return drop_user(rec, [&](event_mod_info& mod) {
        bool ok = true;
        // Both files are finished (and closed on the last user) even when one stream is
        // missing, so a module never outlives its last user.
        if (!mod.infofd) {
            ok = false;
        } else {
            // infoinit is nonzero once a START banner or a type 3 header has gone out, so a
            // registration that never logged leaves no END. It is not reset here: further users
            // leaving write their own END.
            if (mod.infoinit != 0 && mod.startendmsgflag == 1) write_end(mod.infofd.get(), *rec);
            if (mod.logtype == 3) std::fputs("\n", mod.infofd.get());
            std::fflush(mod.infofd.get());
            mod.infoheld = 0;
        }
        // A module with noerr at -1 gets no error lines, so a missing error stream is no failure
        // for it.
        if (mod.noerr != -1) {
            if (!mod.errfd) {
                ok = false;
            } else {
                if (mod.errinit != 0 && mod.startendmsgflag == 1) write_end(mod.errfd.get(), *rec);
                std::fflush(mod.errfd.get());
                mod.errheld = 0;
            }
        }
        return ok;
    });
}

int event_req_term_opcl(EVENTC_LOG_INFO* rec) {
    return drop_user(rec, [&](event_mod_info& mod) {
        bool ok = true;
        struct Armed {
            event_file which;
            int32_t armed;
        } files[] = {{event_file::log, mod.infoinit}, {event_file::err, mod.errinit}};
        for (const auto& file : files) {
            // Opened for this one banner and closed again at the end of each round; if one file
            // fails, the other is still finished.
            FileStream stream = event_openappend(event_filename(mod, file.which, true));
            if (!stream) {
                ok = false;
                continue;
            }
            if (file.armed != 0 && mod.startendmsgflag == 1) write_end(stream.get(), *rec);
        }
        return ok;
    });
}

int event_req_local(EVENTC_LOG_INFO* rec) {
    event_mod_info* mod = event_getmodinfo(rec->type);
    if (mod == nullptr || mod->dirpath.empty()) return EVENT_ERROR;
    const EVENTC_LOG_LOCAL& local = rec->destinfo.local;
    // Higher numbers are less important: at level 2 a record of level 3 is dropped, and that
    // counts as success.
    if (local.loglevel > mod->level_in_force()) return EVENT_SUCCESS;
    const char* line = local.msg;

    // Level 1 lines go to both files, the error file first; if that one cannot be prepared, the
    // log file does not get the line either.
    if (local.loglevel == 1 && mod->noerr != -1) {
        if (prepare_file(*mod, event_file::err) != EVENT_SUCCESS) return EVENT_ERROR;
        FILE* err = mod->errfd.get();
        if (mod->errinit == 0 && mod->startendmsgflag == 1) {
            write_start(err, *rec, mod->ref);
            mod->errinit = -1;
        }
        put_line(*mod, event_file::err, line);
    }

    if (prepare_file(*mod, event_file::log) != EVENT_SUCCESS) return EVENT_ERROR;
    FILE* log = mod->infofd.get();
    if (mod->logtype == 3 && mod->infoinit == 0) {
        std::fprintf(log, "%s\n", mod->header.c_str());
        mod->infoinit = -1;
    }
    // Tested after the header: for type 3 infoinit is already -1 by now, so the header takes the
    // place of the START banner.
    if (mod->infoinit == 0 && mod->startendmsgflag == 1) {
        write_start(log, *rec, mod->ref);
        mod->infoinit = -1;
    }
    put_line(*mod, event_file::log, line);
    return EVENT_SUCCESS;
}

int event_req_local_opcl(EVENTC_LOG_INFO* rec) {
    event_mod_info* mod = event_getmodinfo(rec->type);
    if (mod == nullptr) return EVENT_ERROR;
    const EVENTC_LOG_LOCAL& local = rec->destinfo.local;
    if (local.loglevel > mod->level_in_force()) return EVENT_SUCCESS;

    // Each file is paired with a pointer to its own flag, so that arming is written back to the
    // module and the two START banners stay independent.
    std::vector<std::pair<event_file, int32_t*>> targets;
    if (local.loglevel == 1) targets.push_back({event_file::err, &mod->errinit});
    targets.push_back({event_file::log, &mod->infoinit});
    for (auto& [which, armed] : targets) {
        const std::string name = event_filename(*mod, which, true);
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) {
            if (errno != ENOENT) return EVENT_ERROR;
        } else if (mod->size_in_force() > 0 && st.st_size > mod->size_in_force()) {
            event_rotatelog_opcl(*mod, which);
        }
        // Opened only after a possible rotation, which renames the current file away; opened
        // earlier, the line would land in the rotated copy.
        FileStream stream = event_openappend(name);
        if (!stream) return EVENT_ERROR;
        if (*armed == 0 && mod->startendmsgflag == 1) {
            write_start(stream.get(), *rec, mod->ref);
            *armed = -1;
        }
        std::fputs(local.msg, stream.get());
    }
    return EVENT_SUCCESS;
}

void event_flush_modules() {
    for (auto& mod : g_modules) {
        if (mod.infofd) std::fflush(mod.infofd.get());
        if (mod.errfd) std::fflush(mod.errfd.get());
        // The bytes are on disk now and stat sees them; counting them further would rotate too
        // early.
        mod.infoheld = mod.errheld = 0;
    }
}

void event_free_modules() {
    // Drops every module whatever its ref, without END banners.
    g_modules.clear();
}

// Registers the modules still listed in the segment again, each with ref 1. The record's dirpath
// stays empty, so they get the default places.
int event_shmlog_init() {
    int size = 0;
    // The first call asks only for the size needed, the second fills the buffer.
    if (shmlog_enumtype(nullptr, &size) != SHMLOG_SUCCESS) return EVENT_EXIT_REREGISTER;
    if (size <= 2) return EVENT_SUCCESS;
    std::vector<char> names(static_cast<size_t>(size));
    if (shmlog_enumtype(names.data(), &size) != SHMLOG_SUCCESS) return EVENT_EXIT_REREGISTER;
    // The names lie one after another, each with its terminator, and an empty name ends the list:
    // "ab", "cd", "" is walked in steps of 3.
    for (const char* name = names.data(); *name != '\0' && name < names.data() + size;
         name += std::strlen(name) + 1) {
        int level = 0, logsize = 0, logtype = 0;
        if (shmlog_getloginfo(name, &level, &logsize, &logtype) != SHMLOG_SUCCESS) continue;
        EVENTC_LOG_INFO rec{};
        cs::copy_field(rec.type, name);
        rec.dest = EVENTC_REQ_INITIALIZE;
        rec.pid = static_cast<int32_t>(::getpid());
        rec.tid = rec.pid;
        EVENTC_LOG_INIT& init = rec.destinfo.init;
        init.logsize = logsize;
        init.loglevel = level;
        init.logtype = logtype;
        init.startendmsgflag = logtype == 3 ? 0 : 1;
        init.rotate = logtype == 3 ? 2 : static_cast<int32_t>(g_event.policy.rotate);
        // The type is read as bits: 3 sets noerr and nolog, 7 sets nocur as well, 0 sets none.
        init.noerr = (logtype & 1) ? -1 : 0;
        init.nolog = (logtype & 2) ? -1 : 0;
        init.nocur = (logtype & 4) ? -1 : 0;
        // The results are not looked at, so one module that fails does not keep the rest from
        // being registered.
        if (g_event.opcl) {
            event_req_init_opcl(&rec);
        } else {
            event_req_init(&rec);
        }
    }
    return EVENT_SUCCESS;
}
