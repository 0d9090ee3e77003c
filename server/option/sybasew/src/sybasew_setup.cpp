// mox_sybasew's start-up hooks: the settings (ReadConfig), the link that lets DB-Library
// find its companion library in the system library directory (LinkLibFile), and the
// environment the library reads (SetEnv).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "cs_text.h"
#include "dbframe.h"
#include "moxxml.h"
#include "sybasew.h"

// Holds "/lib/libsybunic.so" once LinkLibFile has run, which writes it anew on each call.
char glinkfile[1024];

namespace {

constexpr const char* kCompanion = "libsybunic.so";

// An access() that failed for another reason than the file's absence: 4.
int access_failed(const char* path) {
    // Taken before the trace and the formatting, either of which may change errno.
    const int e = errno;
    MONTRACE(1, "access [%s] error.[%s]", path, std::strerror(e));
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "access", e);
    return API_ERR;
}

// The text before the last "/", or false when there is none.
bool cut_last(std::string* path) {
    // The slash goes too: "/x/y" becomes "/x", and "/x" becomes "", still with true. Only a text
    // with no slash, the empty one included, gives false, and it is then left unchanged.
    const std::size_t slash = path->rfind('/');
    if (slash == std::string::npos) return false;
    path->resize(slash);
    return true;
}

}  // namespace

// Drops the file name for dir, then two more levels for home: "/x/y/z/l.so" gives "/x/y/z" and
// "/x". dir is written before home is worked out, so a false return can leave dir set and home as
// it was. A null path counts as empty and gives false.
bool sybasew_env_dirs(const char* libpath, std::string* dir, std::string* home) {
    std::string p = libpath != nullptr ? libpath : "";
    if (!cut_last(&p)) return false;
    *dir = p;
    if (!cut_last(&p) || !cut_last(&p)) return false;
    *home = p;
    return true;
}

// Doubles each single quote so that value can stand inside a quoted SQL literal: o'db becomes
// o''db. The enclosing quotes are left to the caller, and value must not be null.
std::string sybasew_quoted(const char* value) {
    std::string out;
    for (const char* p = value; *p != '\0'; ++p) {
        out += *p;
        if (*p == '\'') out += '\'';
    }
    return out;
}

// Adds text on a new line after what buffer holds, cut to the space left. With size 8, "abc" and
// then "defgh": used is 3, the newline makes it 4, room is 8 - 1 - 4 = 3, so "def" is copied and
// the terminator takes the last byte.
void sybasew_append_message(char* buffer, std::size_t size, const char* text) {
    if (size == 0) return;
    // Bounded by size - 1, so a buffer without a terminator is not read past its end and gets one
    // in its last byte.
    std::size_t used = strnlen(buffer, size - 1);
    buffer[used] = '\0';
    // No newline goes before the first message, nor where it would take the terminator's byte.
    if (used > 0 && used + 1 < size) {
        buffer[used++] = '\n';
        buffer[used] = '\0';
    }
    const std::size_t room = size - 1 - used;
    const std::size_t n = strnlen(text, room);
    std::memcpy(buffer + used, text, n);
    buffer[used + n] = '\0';
}

// The link is made with symlink() alone: a name already there, even a link whose target
// is gone, is never replaced (the start then fails).
int LinkLibFile(void) {
    std::snprintf(glinkfile, sizeof glinkfile, "/lib/%s", kCompanion);
    // access() follows links, so a link whose target is gone answers ENOENT here; symlink() below
    // is then the call that finds the name taken and fails with EEXIST.
    if (access(glinkfile, F_OK) == 0) {
        MONTRACE(4, "file [%s] exists, do nothing.", glinkfile);
        return SUCCESS;
    }
    if (errno != ENOENT) return access_failed(glinkfile);
    MONTRACE(4, "link file to %s.", glinkfile);

    const char* slash = std::strrchr(glibpath, '/');
    if (slash == nullptr) {
        const int e = errno;
        MONTRACE(1, "strrchr error.[%s]", glibpath);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "strrchr", e);
        return API_ERR;
    }
    // The + 1 keeps the slash: "/tmp/syb/lib/libsybdb.so" leads to "/tmp/syb/lib/libsybunic.so".
    const std::string target =
        std::string(glibpath, static_cast<std::size_t>(slash - glibpath) + 1) + kCompanion;
    // A library with no companion beside it needs no link, so that case ends in SUCCESS; another
    // access() error stops the start.
    if (access(target.c_str(), F_OK) != 0) {
        if (errno != ENOENT) return access_failed(target.c_str());
        MONTRACE(4, "libfile [%s] does not exist, do nothing.", target.c_str());
        return SUCCESS;
    }
    if (symlink(target.c_str(), glinkfile) != 0) {
        const int e = errno;
        MONTRACE(1, "link [%s]->[%s] error.[%s]", target.c_str(), glinkfile, std::strerror(e));
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "symlink", e);
        return API_ERR;
    }
    return SUCCESS;
}

namespace {

// The link's failure stops the start before the login is read.
int link_step() {
    const int r = LinkLibFile();
    if (r != 0) MONTRACE(1, "set link file error(%d)", r);
    return r;
}

}  // namespace

extern "C" {

// Reads the login first, then the integers over their defaults, then the texts. A non-zero result
// of the login or the texts is returned as it is; the integers have no such check.
int ReadConfig(void) {
    if (int r = dba_read_login("sybasew", link_step); r != 0) return r;

    DB_MON_CFG& c = gconfig;
    // The defaults must be in place before dba_read_ints, which gets the addresses of these same
    // fields; set later, they would overwrite what was read.
    c.beforeselectwait = 1;
    c.timeout = 120;
    c.interval = 60;
    c.delaywarn = 80;
    c.docreatedrop = 1;
    c.reconfirmation = 2;
    c.way_start = 0;
    c.priority = 0;
    c.notreconfirmation_set = 0;
    c.notreconfirmation_use = 0;
    // The delaywarn path has no %s, as it lies under /root/cluster and not under one sybasew
    // entry.
    const DBA_INT_KEY ints[] = {
        {"/root/monitor/sybasew@%s/parameters/beforeselectwait", "beforeselectwait",
         &c.beforeselectwait},
        {"/root/monitor/sybasew@%s/polling/timeout", "timeout", &c.timeout},
        {"/root/monitor/sybasew@%s/polling/interval", "interval", &c.interval},
        {"/root/cluster/delaywarn/monitor", "delaywarn", &c.delaywarn},
        {"/root/monitor/sybasew@%s/parameters/docreatedrop", "docreatedrop", &c.docreatedrop},
        {"/root/monitor/sybasew@%s/polling/reconfirmation", "reconfirmation", &c.reconfirmation},
        {"/root/monitor/sybasew@%s/way/start", "start", &c.way_start},
        {"/root/monitor/sybasew@%s/proctrl/priority", "priority", &c.priority},
        {"/root/monitor/sybasew@%s/emergency/timeout/notreconfirmation/set", "set",
         &c.notreconfirmation_set},
        {"/root/monitor/sybasew@%s/emergency/timeout/notreconfirmation/use", "use",
         &c.notreconfirmation_use},
    };
    dba_read_ints(ints, std::size(ints), "read config %s error(%d)", "read config %s : %d");

    // The texts go to local buffers, so the fields of gconfig copied below change only after the
    // texts were read and the table name was accepted. The 256 in each entry must stay equal to
    // the array sizes.
    char database[256], server[256], table[256], host[256], app[256], from[256], to[256];
    const DBA_TEXT_KEY texts[] = {
        {"/root/monitor/sybasew@%s/parameters/database", "database", database, 256},
        {"/root/monitor/sybasew@%s/parameters/dbservername", "dbservername", server, 256},
        {"/root/monitor/sybasew@%s/parameters/table", "table", table, 256},
        {"/root/monitor/sybasew@%s/parameters/hostname", "hostname", host, 256},
        {"/root/monitor/sybasew@%s/parameters/sybasemonitor", "sybasemonitor", app, 256},
        {"/root/monitor/sybasew@%s/parameters/messagecodefrom", "messagecodefrom", from, 256},
        {"/root/monitor/sybasew@%s/parameters/messagecodeto", "messagecodeto", to, 256},
    };
    if (int r = dba_read_texts(texts, std::size(texts)); r != 0) return r;
    // The table is spliced into the statements: an identifier only.
    if (!dba_is_identifier(table, 1)) {
        MONTRACE(1, "table name is not an identifier: %s", table);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    cs::copy_field(c.database, database);
    cs::copy_field(c.dbservername, server);
    cs::copy_field(c.table, table);
    cs::copy_field(c.hostname, host);
    cs::copy_field(c.appname, app);
    cs::copy_field(c.messagecodefrom, from);
    cs::copy_field(c.messagecodeto, to);
    return SUCCESS;
}

// Derives both variables from glibpath: "/tmp/syb/lib/libsybdb.so" gives
// LD_LIBRARY_PATH=/tmp/syb/lib and SYBASE=/tmp. The first is set before the second is worked out,
// so a failure over SYBASE leaves LD_LIBRARY_PATH already changed.
int SetEnv(void) {
    std::string dir = glibpath;
    if (!cut_last(&dir)) {
        MONTRACE(1, "analyse LD_LIBRARY_PATH error: %s", glibpath);
        // A missing slash has no errno of its own, so the message carries a fixed -1.
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "strrchr", -1);
        return API_ERR;
    }
    if (int r = dba_setenv("LD_LIBRARY_PATH", dir.c_str(), "set LD_LIBRARY_PATH error: %s",
                           "set env LD_LIBRARY_PATH=%s ok");
        r != 0)
        return r;
    std::string home = dir;
    // The two cuts need two slashes in dir: "/tmp/x" gives "/tmp" and then "", so SYBASE is set to
    // an empty text, while "/tmp" gives "" and the second cut fails.
    if (!cut_last(&home) || !cut_last(&home)) {
        MONTRACE(1, "analyse SYBASE error: %s", dir.c_str());
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "strrchr", -1);
        return API_ERR;
    }
    return dba_setenv("SYBASE", home.c_str(), "set SYBASE error: %s", "set env SYBASE=%s ok");
}

}  // extern "C"
