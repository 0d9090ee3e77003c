// mox_db2w's start-up hooks: the settings (ReadConfig, with the character-set table that
// fills an empty messagecodefrom), the environment the CLI reads (SetEnv), and the user
// check.
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "cs_text.h"
#include "db2w.h"
#include "dbframe.h"
#include "moxxml.h"

namespace {

// Paired by position with g_strEncode: "ja_JP.sjis" at index 2 gives "sjis". A new locale needs an
// entry at the same place in both tables.
const char* const g_strCharset[] = {"en_US.iso88591", "ja_JP.eucJP", "ja_JP.sjis", "ja_JP.utf8",
                                    "zh_TW.big5",     "zh_CN.eucCN", "zh_CN.gbk",  "zh_CN.utf8"};
// utf8 stands here twice because two locales use it; the tables are searched by locale, so that is
// no ambiguity.
const char* const g_strEncode[] = {"iso88591", "eucJP", "sjis", "utf8",
                                   "big5",     "eucCN", "gbk",  "utf8"};
// Catches an entry added to one table only; it cannot notice a wrong order.
static_assert(sizeof g_strCharset == sizeof g_strEncode);

}  // namespace

const char* db2w_charset_source(const char* characterset) {
    // The match is exact and case-sensitive, so "ja_JP.UTF-8" is not found and gives null. The
    // argument itself must not be null.
    for (std::size_t i = 0; i < sizeof g_strCharset / sizeof g_strCharset[0]; ++i)
        if (std::strcmp(characterset, g_strCharset[i]) == 0) return g_strEncode[i];
    return nullptr;
}

int db2w_check_user(void) {
    // getpwnam returns null both for an unknown user and for a failed lookup; with errno cleared
    // first, the traced value can tell the two apart.
    errno = 0;
    if (getpwnam(gconfig.username) == nullptr) {
        MONTRACE(1, "username(%s) no exist(%d)", gconfig.username, errno);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_AUTHORITY);
        return AUTHORITY_ERR;
    }
    MONTRACE(8, "username check ok");
    return SUCCESS;
}

extern "C" {

int ReadConfig(void) {
    // Comes first because the user name checked further down is not read anywhere else in this
    // function.
    if (int r = dba_read_login("db2w", nullptr); r != 0) return r;

    DB_MON_CFG& c = gconfig;
    // The defaults are stored before the reader gets the addresses of these fields; set
    // afterwards, they would overwrite the configured values.
    c.beforeselectwait = 1;
    c.interval = 60;
    c.timeout = 120;
    c.delaywarn = 80;
    c.docreatedrop = 1;
    c.reconfirmation = 2;
    c.way_start = 0;
    c.priority = 0;
    c.notreconfirmation_set = 0;
    c.notreconfirmation_use = 0;
    // The paths hold a %s for the monitor's name, except delaywarn, which is a setting of the
    // whole cluster.
    const DBA_INT_KEY ints[] = {
        {"/root/monitor/db2w@%s/parameters/beforeselectwait", "beforeselectwait",
         &c.beforeselectwait},
        {"/root/monitor/db2w@%s/polling/interval", "interval", &c.interval},
        {"/root/monitor/db2w@%s/polling/timeout", "timeout", &c.timeout},
        {"/root/cluster/delaywarn/monitor", "delaywarn", &c.delaywarn},
        {"/root/monitor/db2w@%s/parameters/docreatedrop", "docreatedrop", &c.docreatedrop},
        {"/root/monitor/db2w@%s/polling/reconfirmation", "reconfirmation", &c.reconfirmation},
        {"/root/monitor/db2w@%s/way/start", "start", &c.way_start},
        {"/root/monitor/db2w@%s/proctrl/priority", "priority", &c.priority},
        {"/root/monitor/db2w@%s/emergency/timeout/notreconfirmation/set", "set",
         &c.notreconfirmation_set},
        {"/root/monitor/db2w@%s/emergency/timeout/notreconfirmation/use", "use",
         &c.notreconfirmation_use},
    };
    dba_read_ints(ints, std::size(ints), "read config error(%s)(%d)", "read config (%s): %d");

    // The texts are read into locals, so a table name that fails the identifier check below does
    // not get into gconfig.
    char database[256], instance[1024], table[256], charset[256], from[256], to[256];
    const DBA_TEXT_KEY texts[] = {
        {"/root/monitor/db2w@%s/parameters/database", "database", database, sizeof database},
        {"/root/monitor/db2w@%s/parameters/instance", "instance", instance, sizeof instance},
        {"/root/monitor/db2w@%s/parameters/table", "table", table, sizeof table},
        {"/root/monitor/db2w@%s/parameters/characterset", "characterset", charset, sizeof charset},
        {"/root/monitor/db2w@%s/parameters/messagecodefrom", "messagecodefrom", from, sizeof from},
        {"/root/monitor/db2w@%s/parameters/messagecodeto", "messagecodeto", to, sizeof to},
    };
    if (int r = dba_read_texts(texts, std::size(texts)); r != 0) return r;
    // The table and the user name, its schema, are spliced into the statements:
    // identifiers only.
    if (!dba_is_identifier(table, 1) || !dba_is_identifier(gconfig.username, 0)) {
        MONTRACE(1, "table or user name is not an identifier: %s %s", table, gconfig.username);
        // The description goes to gshmbuf, as with the other failures here, while the rejected
        // names themselves appear only in the trace.
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    cs::copy_field(c.database, database);
    cs::copy_field(c.instance, instance);
    cs::copy_field(c.table, table);
    cs::copy_field(c.characterset, charset);
    cs::copy_field(c.messagecodefrom, from);
    cs::copy_field(c.messagecodeto, to);
    // A configured value wins. With it empty and a characterset of "ja_JP.eucJP", it becomes
    // "eucJP"; a locale that is not in the table leaves it empty. The characterset has to be
    // copied before this point.
    if (c.messagecodefrom[0] == '\0') {
        if (const char* source = db2w_charset_source(c.characterset)) {
            cs::copy_field(c.messagecodefrom, source);
            MONTRACE(4, "source char set for iconv changed to: %s", c.messagecodefrom);
        }
    }
    return SUCCESS;
}

// Sets three variables one after the other and stops at the first failure, so the later ones are
// then left as they were.
int SetEnv(void) {
    std::string dir = glibpath;
    // Everything before the last slash is the library's directory: "/x/lib/libdb2.so" gives
    // "/x/lib". A bare file name has no directory to give and is refused with API_ERR.
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos) {
        MONTRACE(1, "LD_LIBRARY_PATH error: %s", glibpath);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "strrchr", -1);
        return API_ERR;
    }
    dir.resize(slash);
    if (int r = dba_setenv("LD_LIBRARY_PATH", dir.c_str(), "set LD_LIBRARY_PATH error: %s",
                           "set env LD_LIBRARY_PATH=%s ok");
        r != 0)
        return r;
    MONTRACE(8, "DB2INSTANCE: %s", gconfig.instance);
    // The DB2 client takes the instance it works with from this variable.
    if (int r = dba_setenv("DB2INSTANCE", gconfig.instance, "set DB2ISNTANCE error: %s",
                           "set env DB2ISNTANCE=%s ok");
        r != 0)
        return r;
    MONTRACE(8, "LANG: %s", gconfig.characterset);
    // The same setting that db2w_charset_source looks up, so the locale and the derived source
    // character set agree.
    return dba_setenv("LANG", gconfig.characterset, "set LANG error: %s", "set env LANG=%s ok");
}

}  // extern "C"
