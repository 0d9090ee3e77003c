// Registered modules and the names of their files.
//
// One record per module type, kept in registration order; a module lives from its first
// registration until the deregistration that brings `ref` to 0. File names follow the log
// type: "<dir><type>.log.cur" and ".err.cur" for module logs, rotated into ".pre",
// ".pre1", ...; performance (3) and plain (7) logs drop the parts their flags exclude.
#pragma once

#include <cstdio>
#include <list>
#include <memory>
#include <string>

#include "event.h"

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FileStream = std::unique_ptr<FILE, FileCloser>;

// Which files: "log" or "err".
enum class event_file { log, err };

struct event_mod_info {
    char type[EVENTC_TYPE_LEN] = {};
    int32_t logsize = 0;
    int32_t loglevel = 0;
    int32_t relogsize = 0;
    int32_t reloglevel = 0;
    int32_t startendmsgflag = 0;
    std::string dirpath;  // ends with "/", or the file itself when notdefpath is -1
    int32_t ref = 0;
    FileStream infofd;
    int32_t infoinit = 0;
    FileStream errfd;
    int32_t errinit = 0;
    int32_t logtype = 0;
    int32_t rotate = 0;
    int32_t noerr = 0;
    int32_t nolog = 0;
    int32_t nocur = 0;
    int32_t notdefpath = 0;
    std::string header;
    size_t infoheld = 0;  // bytes the streams hold unflushed (see event_flush_modules)
    size_t errheld = 0;

    int level_in_force() const { return reloglevel != 0 ? reloglevel : loglevel; }
    int size_in_force() const { return relogsize > 0 ? relogsize : logsize; }
    FileStream& stream(event_file which) { return which == event_file::log ? infofd : errfd; }
    size_t& held(event_file which) { return which == event_file::log ? infoheld : errheld; }
};

using event_mod_list = std::list<event_mod_info>;
extern event_mod_list g_modules;

// First module of that type, or null.
event_mod_info* event_getmodinfo(const char* type);

// Name of the current file; `as_module_log` forces the names of log type 0 ("--OPCL").
std::string event_filename(const event_mod_info& mod, event_file which, bool as_module_log);
// Name of the rotated copy `index` (1 the ".pre" copy, 2 ".pre1", ...).
std::string event_rotatedname(const event_mod_info& mod, event_file which, bool as_module_log,
                              int index);
// Most files a rotation keeps. Each rotation renames that many files in the daemon's only
// receive thread, so a count from a record (which anyone who may send can choose) must
// not run to billions; the system's other rotation counts stop at 99 as well.
inline constexpr int EVENT_ROTATE_MAX = 99;

// Files kept by rotation: below 2 counts as 2 so that rotation still happens, above
// EVENT_ROTATE_MAX as EVENT_ROTATE_MAX.
int event_rotatecount(const event_mod_info& mod, bool as_module_log);

// Directory for a new module of log type 0 (also every module in "--OPCL" mode).
std::string event_default_logdir();
// Full path below the install path unless absolute.
std::string event_below_instpath(const std::string& path);

// Appends to a file; null on failure.
FileStream event_openappend(const std::string& path);
// Local time as "%Y/%m/%d %H:%M:%S.mmm".
std::string event_gettimeofdate();

int event_rotatelog(event_mod_info& mod, event_file which);
int event_rotatelog_opcl(event_mod_info& mod, event_file which);
