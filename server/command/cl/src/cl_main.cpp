// Frame of the cluster command: who may run it, its role by program name, the command
// line, the configuration and policy settings, the dispatch to the operations of this
// server or of named or all servers, and the orderly end.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apicl.h"
#include "cl.h"
#include "cs_signals.h"
#include "cs_text.h"
#include "moxipc.h"
#include "moxreg.h"
#include "moxxml.h"

namespace cl {
// Role chosen by main from the program name: "cl", "down" or "stdn". It doubles as a policy name
// for xmllib, the middle part of the keys built by kindkey, the trace name and the default
// exectype, so main must set it before xmlinit and getinfo run.
char type[32];
char progname[256];
char _ipath[1024];
int _core;
char _pmpath[1024];
char _mdpath[1024];
int _hbto;
// Stays 1 unless the configuration says otherwise, and any nonzero value turns the check in
// isolated_at_boot off. An unreadable key therefore never keeps a server from starting.
int _isolateflag = 1;
// Computed by getinfo for the "cl" role only, then replaced in main when -w was given. For the
// other roles it stays 0 without -w.
int _waitto;
char _envpath[1024];
char _envlang[32];
char _envalloc[8];
int _szstack;
int _resumeto = 10;
int _resumeact;
// This initial text does not outlive a failed read, because readstr clears the buffer first.
// getinfo copies the same default back in that case, so both places must be changed together. The
// same holds for _rebootcmd and _regfile.
char _haltcmd[1024] = "exec /sbin/shutdown -h now";
char _rebootcmd[1024] = "exec /sbin/shutdown -r now";
char _regfile[1024] = "isolate";
int _moxdummyflag;
int _mdchkflag;
// Progress of xmlinit: 0 nothing done, 1 library initialised, 2 to 8 that many policies plus one,
// 9 configuration loaded as well. xmlend counts it down again, which lets it undo a partial start
// exactly.
int _xmlstep;
int _inittrncl;
int _initapicl;
int _initsem;
int _initshmcm;
}  // namespace cl

using namespace cl;

namespace {

int readint(const char* path, int* value) {
    int size = sizeof(int);
    int rc = xmllib_get_value(path, MOXXML_VALUE_INT, value, &size);
    tracexml(rc, __FILE__, __LINE__, __func__, "xmllib_get_value(%s)", path);
    return rc;
}

// The library is offered one byte less than the buffer holds and the last byte is set to zero
// afterwards, so the result is terminated whatever the read returned. The old content is lost even
// when the read fails.
int readstr(const char* path, char* buf, int bufsize) {
    int size = bufsize - 1;
    std::memset(buf, 0, static_cast<size_t>(bufsize));
    int rc = xmllib_get_value(path, MOXXML_VALUE_STRING, buf, &size);
    tracexml(rc, __FILE__, __LINE__, __func__, "xmllib_get_value(%s)", path);
    buf[bufsize - 1] = '\0';
    return rc;
}

// A per-kind key "/root/<kind>/<rest>".
const char* kindkey(const char* rest) {
    // One static buffer serves all calls, so a result is valid only until the next call. With type
    // "cl" and "log/level" it holds "/root/cl/log/level".
    static char key[128];
    std::snprintf(key, sizeof key, "/root/%s/%s", type, rest);
    return key;
}

// Case is ignored, so "-S" equals "-s", and an option that differs from another only in case
// cannot be added.
bool is_opt(const char* arg, const char* name) {
    return strcasecmp(arg, name) == 0;
}

// Value of an option that needs one: absent or beginning with "-" is an error.
const char* value_of(int argc, char** argv, int* i) {
    // The index moves only when a value is taken. Since a leading "-" is refused, a negative
    // number can never be given as a value here.
    if (*i + 1 >= argc || argv[*i + 1][0] == '-') return nullptr;
    return argv[++*i];
}

// The number after -w is optional. "-w 30" gives timeout 30 and consumes both words; "-w" at the
// end, or "-w -a", gives -1 and leaves "-a" to be parsed as the next option.
int parse_wait(int argc, char** argv, int* i, MOX_CL_OPTION* opt) {
    opt->waitflag = 1;
    if (*i + 1 >= argc || argv[*i + 1][0] == '-') {
        opt->timeout = -1;
        return 0;
    }
    int v = 0;
    int rc = cknum_int(argv[++*i], &v);
    if (rc != 0) return rc;
    opt->timeout = v;
    return 0;
}

// Options every role accepts; 0 handled, -1 not one of them, or a result code.
int common_option(int argc, char** argv, int* i, MOX_CL_OPTION* opt, bool* portgiven) {
    const char* arg = argv[*i];
    if (is_opt(arg, "-h")) {
        const char* v = value_of(argc, argv, i);
        if (v == nullptr || std::strlen(v) > 255) return CMD_ERR_OPTION;
        cs::copy_field(opt->desthost, v);
        return 0;
    }
    if (is_opt(arg, "-w")) return parse_wait(argc, argv, i, opt);
    if (is_opt(arg, "-p")) {
        const char* v = value_of(argc, argv, i);
        if (v == nullptr) return CMD_ERR_OPTION;
        unsigned short port = 0;
        if (int rc = cknum_ushort(v, &port); rc != 0) return rc;
        opt->port = port;
        *portgiven = true;
        return 0;
    }
    if (is_opt(arg, "--type")) {
        const char* v = value_of(argc, argv, i);
        if (v == nullptr || std::strlen(v) > 31) return CMD_ERR_OPTION;
        cs::copy_field(opt->exectype, v);
        return 0;
    }
    if (is_opt(arg, "--shmstop")) {
        opt->shmflag = 1;
        return 0;
    }
    if (is_opt(arg, "--nochk")) {
        opt->nochkflag = 1;
        return 0;
    }
    if (is_opt(arg, "--help")) return CMD_HELP;
    // Tells ckopt to try the options of the role. Because this function is asked first, a name
    // handled here cannot be given another meaning in cl_option.
    return -1;
}

int cl_option(int argc, char** argv, int* i, MOX_CL_OPTION* opt, bool* pm) {
    struct Op {
        const char* name;
        int32_t op;
    };
    static constexpr Op ops[] = {
        {"-s", CL_OPT_START},
        {"-t", CL_OPT_STOP},
        {"-r", CL_OPT_RESTART},
        {"--shutdown", CL_OPT_SHUTDOWN},
        {"--reboot", CL_OPT_REBOOT},
        {"--suspend", CL_OPT_SUSPEND},
        {"--resume", CL_OPT_RESUME},
        {"--return", CL_OPT_RETURN},
        {"--status", CL_OPT_STATUS},
        {"--pmcheck", CL_OPT_PMCHECK},
        {"--nodestat", CL_OPT_NODESTAT},
    };
    const char* arg = argv[*i];
    // Each match overwrites the operation found before, so the last one on the command line wins:
    // "-s -t" is a stop.
    for (const Op& o : ops)
        if (is_opt(arg, o.name)) {
            opt->option = o.op;
            if (o.op == CL_OPT_STATUS) opt->allflag = 1;
            return 0;
        }
    struct Flag {
        const char* name;
        // A pointer to member lets one loop set any of the switches. A new plain switch needs only
        // a row in the table, provided its field is an int32_t.
        int32_t MOX_CL_OPTION::*field;
    };
    static constexpr Flag flags[] = {
        {"-a", &MOX_CL_OPTION::allflag},    {"--local", &MOX_CL_OPTION::localflag},
        {"--force", &MOX_CL_OPTION::force}, {"--md", &MOX_CL_OPTION::mdflag},
        {"--web", &MOX_CL_OPTION::webflag}, {"--alert", &MOX_CL_OPTION::alertflag},
    };
    for (const Flag& f : flags)
        if (is_opt(arg, f.name)) {
            opt->*f.field = 1;
            return 0;
        }
    // Kept outside opt because its effect depends on the other switches, which may still follow.
    // ckopt applies it once the whole line has been read.
    if (is_opt(arg, "--pm")) {
        *pm = true;
        return 0;
    }
    if (is_opt(arg, "--apito")) {
        const char* v = value_of(argc, argv, i);
        if (v == nullptr) return CMD_ERR_OPTION;
        unsigned int sec = 0;
        if (int rc = cknum_uint(v, &sec); rc != 0) return rc;
        // Accepts 1 to 86400. Both 0 and 86401 end in the same range error.
        if (sec == 0 || sec > 86400) return CMD_ERR_OPTMAX;
        opt->apitimeout = sec;
        return 0;
    }
    return -1;
}

// Isolation of a server started by the start-up script: 1 when the start is skipped.
bool isolated_at_boot(const MOX_CL_OPTION& opt) {
    // All three must hold: the caller passed "--type init", the operation is a start, and the
    // configuration set the isolate flag to 0. A start typed by hand without that type never
    // reaches the registry.
    if (std::strcmp(opt.exectype, "init") != 0 || opt.option != CL_OPT_START || _isolateflag != 0)
        return false;
    int rc = reg_init("cl");
    tracefunc(rc, __FILE__, __LINE__, __func__, "reg_init(cl)");
    if (rc != 0) return false;
    int value = 0;
    rc = reg_get("cluster", _regfile, 1, sizeof value, &value);
    tracefunc(rc, __FILE__, __LINE__, __func__, "reg_get(cluster, %s)", _regfile);
    reg_term("cl");
    // The start is skipped only when the registry was read successfully and holds something other
    // than 1. A registry that cannot be opened or read lets the start go ahead. reg_term has
    // already run, so both outcomes leave the registry closed.
    if (rc != 0 || value == 1) return false;
    clevent(cl_ev::isolated);
    return true;
}

int dispatch(MOX_CL_OPTION* opt) {
    // Either -a or -h selects the variant for other servers; with neither, the "my" variant acts
    // on this one.
    const bool target = opt->allflag != 0 || opt->desthost[0] != '\0';
    switch (opt->option) {
        case CL_OPT_START:
            if (!target) return clmystart(opt);
            notprint_suc();
            return clstart(opt);
        case CL_OPT_STOP:
            return target ? clstop(opt) : clmystop(opt);
        case CL_OPT_RESTART:
            if (!target) return clmyrestart(opt);
            notprint_suc();
            return clrestart(opt);
        case CL_OPT_SHUTDOWN:
            return target ? clshutdown(opt) : clmyshutdown(opt);
        case CL_OPT_REBOOT:
            return target ? clreboot(opt) : clmyreboot(opt);
        case CL_OPT_SUSPEND:
            // Suspend and resume look at localflag instead of target, because ckopt sets allflag
            // for both and target would always be true.
            return opt->localflag ? clmysuspend(opt) : clsuspend(opt);
        case CL_OPT_RESUME:
            if (opt->localflag) return clmyresume(opt);
            notprint_suc();
            return clresume(opt);
        case CL_OPT_STATUS:
            notprint_suc();
            return clstatus(opt);
        case CL_OPT_NODESTAT:
            notprint_all();
            return clnodestat();
        case CL_OPT_PMCHECK:
            return pmcheck();
        default:
            return 0;
    }
}

}  // namespace

void usage(const char* name) {
    std::printf("\n");
    if (std::strcmp(name, "moxcl") == 0) {
        std::printf("Usage: %s -s [-a] [-h <hostname>]                          : start\n", name);
        std::printf("       %s -t [-a] [-h <hostname>] [-w <timeout>]           : stop\n", name);
        std::printf("             [--apito <timeout>]\n");
        std::printf("       %s -r [-a] [-h <hostname>] [-w <timeout>]           : restart\n", name);
        std::printf("             [--apito <timeout>]\n");
        std::printf("       %s --suspend [--force] [-w <timeout>]               : suspend\n", name);
        std::printf("             [--apito <timeout>]\n");
        std::printf("       %s --resume                                         : resume\n", name);
    } else if (std::strcmp(name, "moxdown") == 0) {
        std::printf(
            "Usage: %s [-r] [-h <hostname>]                             : server shutdown\n", name);
    } else if (std::strcmp(name, "moxstdn") == 0) {
        std::printf(
            "Usage: %s [-r] [-h <hostname>]                             : cluster shutdown\n",
            name);
    }
    std::printf("\n");
    std::fflush(stdout);
}

void printhelp(const char* name) {
    usage(name);
    if (std::strcmp(name, "moxcl") == 0) {
        std::printf("  -s         Start cluster.\n");
        std::printf("  -t         sTop cluster.\n");
        std::printf("  -r         Restart cluster.\n");
        std::printf("  --suspend  Suspend cluster.\n");
        std::printf("  --resume   Resume cluster.\n");
        std::printf("  -a         execute on All server. (-s, -t and -r option only)\n");
        std::printf("  -h         execute on 'Host name'.\n");
        std::printf("  -w         change command timeout.\n");
        std::printf("  --apito    change internal communication timeout.\n");
        // The service switches and the status query are options as well: an administrator
        // who asks for help finds every word the command takes.
        std::printf("  --status   each server's last requested cluster action.\n");
        std::printf("  --web      the web manager (with -s or -t).\n");
        std::printf("  --alert    the alert synchronisation (with -s or -t).\n");
        std::printf("  --md       the mirror agent (with -s or -t).\n");
        std::printf("  --force    suspend without checking the other servers first.\n");
    } else if (std::strcmp(name, "moxdown") == 0 || std::strcmp(name, "moxstdn") == 0) {
        std::printf("  -r         Reboot option.\n");
        std::printf("  -h         execute on 'Host name'.\n");
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Fills opt in three stages: defaults of the role, one pass over the arguments, then the checks on
// combinations. These come last so that the order of the words does not matter: "-w 5 -s" is
// refused just like "-s -w 5". The caller must pass a zeroed opt, since option 0 is taken as "no
// operation given".
int ckopt(int argc, char** argv, MOX_CL_OPTION* opt) {
    opt->pmflag = 1;
    cs::copy_field(opt->exectype, type);
    const bool down = std::strcmp(type, "cl") != 0;
    if (down) {
        // The two shutdown roles need no operation on the command line. "stdn" covers all servers,
        // "down" this one unless -h names another, and -r turns either into a reboot.
        opt->option = CL_OPT_SHUTDOWN;
        if (std::strcmp(type, "stdn") == 0) opt->allflag = 1;
    }
    bool portgiven = false;
    bool pm = false;
    for (int i = 1; i < argc; ++i) {
        int rc = common_option(argc, argv, &i, opt, &portgiven);
        if (rc == -1) {
            if (down)
                rc = is_opt(argv[i], "-r") ? (opt->option = CL_OPT_REBOOT, 0) : CMD_ERR_OPTION;
            else
                rc = cl_option(argc, argv, &i, opt, &pm);
        }
        if (rc == -1) rc = CMD_ERR_OPTION;
        if (rc != 0) return rc;
    }
    if (down) return 0;
    if (opt->option == 0) return CMD_ERR_OPTION;
    if (opt->option == CL_OPT_START && opt->waitflag) return CMD_ERR_OPTION;
    if (opt->option == CL_OPT_RESTART && portgiven) return CMD_ERR_OPTION;
    if (opt->option == CL_OPT_SUSPEND || opt->option == CL_OPT_RESUME) opt->allflag = 1;
    if (opt->option == CL_OPT_RETURN && opt->allflag) return CMD_ERR_OPTION;
    if (opt->mdflag || opt->webflag || opt->alertflag) {
        if (opt->option != CL_OPT_START && opt->option != CL_OPT_STOP &&
            opt->option != CL_OPT_RESTART)
            return CMD_ERR_OPTION;
        // Naming a service switch narrows the command to those services. "-s --web" clears pmflag,
        // while "-s --web --pm" keeps it at 1. main also uses pmflag to decide whether a dummy
        // configuration blocks the command.
        if (!pm) opt->pmflag = 0;
    }
    return 0;
}

// Loads in a fixed order and raises _xmlstep only after each success, so a failed call leaves the
// count at what is really held. If "nm" fails, the step is 4, and xmlend then unloads "pm", the
// role's policy and "all" before ending the library.
int xmlinit() {
    // Must stay identical to the list in xmlend, in content and order. The limits 7, 8 and 9
    // follow from its seven entries, so adding a policy means changing them in both functions.
    const char* policies[] = {"all", type, "pm", "nm", "mdagent", "reg", "cluster"};
    if (_xmlstep == 0) {
        int rc = xmllib_init(type);
        if (rc != 0) return rc | CMD_XMLERR_BASE;
        _xmlstep = 1;
    }
    while (_xmlstep >= 1 && _xmlstep <= 7) {
        const char* pol = policies[_xmlstep - 1];
        int rc = xmllib_load_policy(pol);
        if (rc != 0) return rc | CMD_XMLERR_BASE;
        ++_xmlstep;
    }
    if (_xmlstep == 8) {
        int rc = xmllib_load_config();
        if (rc != 0) return rc | CMD_XMLERR_BASE;
        _xmlstep = 9;
    }
    return 0;
}

void xmlend() {
    const char* policies[] = {"all", type, "pm", "nm", "mdagent", "reg", "cluster"};
    if (_xmlstep >= 9) {
        tracexml(xmllib_unload_config(), __FILE__, __LINE__, __func__, "xmllib_unload_config()");
        _xmlstep = 8;
    }
    while (_xmlstep >= 2) {
        // The step is one ahead of the number of loaded policies, hence the 2: step 8 unloads
        // entry 6, "cluster", and step 2 unloads entry 0, "all".
        const char* pol = policies[_xmlstep - 2];
        tracexml(xmllib_unload_policy(pol), __FILE__, __LINE__, __func__,
                 "xmllib_unload_policy(%s)", pol);
        --_xmlstep;
    }
    if (_xmlstep == 1) {
        tracexml(xmllib_term(), __FILE__, __LINE__, __func__, "xmllib_term()");
        _xmlstep = 0;
    }
}

// Copies the settings into the variables of namespace cl, which remain readable after clend has
// unloaded the configuration. Most keys are required and end the command when unreadable; those
// followed by an assignment of a default are optional.
int getinfo() {
    int level = 0;
    int size = 0;
    if (int rc = readint(kindkey("log/level"), &level); rc != 0) return rc | CMD_XMLERR_BASE;
    if (int rc = readint(kindkey("log/size"), &size); rc != 0) return rc | CMD_XMLERR_BASE;
    // Level and size have to be read first because opening the trace needs them.
    traceopen(type, level, size, nullptr);
    struct Text {
        const char* path;
        char* buf;
        int size;
    };
    const Text common[] = {{"/root/all/path", _ipath, sizeof _ipath}};
    for (const Text& t : common)
        if (int rc = readstr(t.path, t.buf, t.size); rc != 0) return rc | CMD_XMLERR_BASE;
    if (int rc = readint("/root/all/core", &_core); rc != 0) return rc | CMD_XMLERR_BASE;
    if (int rc = readstr("/root/pm/path", _pmpath, sizeof _pmpath); rc != 0)
        return rc | CMD_XMLERR_BASE;
    if (int rc = readstr("/root/mdagent/path", _mdpath, sizeof _mdpath); rc != 0)
        return rc | CMD_XMLERR_BASE;
    if (int rc = readint("/root/cluster/heartbeat/timeout", &_hbto); rc != 0)
        return rc | CMD_XMLERR_BASE;
    // The remaining settings serve the "cl" role only, so a missing key among them cannot stop a
    // shutdown command.
    if (std::strcmp(type, "cl") != 0) return 0;

    if (readint("/root/cluster/isolate", &_isolateflag) != 0) _isolateflag = 1;
    int check = 0;
    int timeout = 0;
    if (int rc = readint("/root/cl/wait/check", &check); rc != 0) return rc | CMD_XMLERR_BASE;
    if (int rc = readint("/root/cl/wait/timeout", &timeout); rc != 0) return rc | CMD_XMLERR_BASE;
    if (check == 0)
        _waitto = 0;
    else if (timeout == 0)
        _waitto = _hbto / 1000 * 2;
    else
        _waitto = timeout;
    const Text env[] = {{"/root/all/env/path", _envpath, sizeof _envpath},
                        {"/root/all/env/lang", _envlang, sizeof _envlang},
                        {"/root/all/env/alloc", _envalloc, sizeof _envalloc}};
    for (const Text& t : env)
        if (int rc = readstr(t.path, t.buf, t.size); rc != 0) return rc | CMD_XMLERR_BASE;
    if (int rc = readint("/root/all/stacksize", &_szstack); rc != 0) return rc | CMD_XMLERR_BASE;
    if (readint("/root/cl/resume/semto", &_resumeto) != 0) _resumeto = 10;
    if (readint("/root/cl/resume/action", &_resumeact) != 0) _resumeact = 0;
    if (readstr("/root/cl/resume/haltcmd", _haltcmd, sizeof _haltcmd) != 0)
        cs::copy_field(_haltcmd, "exec /sbin/shutdown -h now");
    if (readstr("/root/cl/resume/rebootcmd", _rebootcmd, sizeof _rebootcmd) != 0)
        cs::copy_field(_rebootcmd, "exec /sbin/shutdown -r now");
    if (readstr("/root/reg/cluster/isolate/file", _regfile, sizeof _regfile) != 0)
        cs::copy_field(_regfile, "isolate");
    return 0;
}

int trn_chkconf() {
    int v = 0;
    // An unreadable key counts as a real configuration, so only an explicit nonzero value marks it
    // as dummy.
    if (readint("/root/dummyconf", &v) != 0) v = 0;
    _moxdummyflag = v != 0;
    return _moxdummyflag;
}

// Sets _mdchkflag when some group that may run on the server owns an "md" or "hd" resource. A null
// or empty name means this host. The result 0 only says that the search worked; the answer is in
// the flag, which is left untouched when nothing is found. The configuration must still be loaded.
int getmdinfo(const char* svname) {
    char local[256] = {};
    if (svname == nullptr || svname[0] == '\0') {
        if (cmd_gethostname(local) != 0) return CMD_ERR_INTERNAL;
        svname = local;
    }
    // Asks with no buffer and size 0, so "not enough size" is the proof that entries exist. Gives
    // 1 for present, 0 for absent and -1 for any other result, including success.
    auto present = [](const char* path) {
        int size = 0;
        int rc = xmllib_enum_value(path, nullptr, &size);
        return rc == MOX_XMLERR_NOTENOUGH_SIZE ? 1 : rc == MOX_XMLERR_NOTEXIST_PATH ? 0 : -1;
    };
    const int md = present("/root/resource/md");
    const int hd = present("/root/resource/hd");
    if (md < 0 || hd < 0) return CMD_ERR_INTERNAL;
    if (md == 0 && hd == 0) return 0;
    // Names of the elements at path, or nothing (absent); false on any other failure.
    auto names = [](const char* path, std::vector<std::string>* out) {
        out->clear();
        int size = 0;
        int rc = xmllib_enum_value(path, nullptr, &size);
        if (rc == MOX_XMLERR_NOTEXIST_PATH) return true;
        if (rc != MOX_XMLERR_NOTENOUGH_SIZE) return false;
        // The first call only reports the bytes needed; the second fills a buffer of that size.
        // The entries lie side by side at a fixed width of MOXXML_ENUM_ENTRY_LEN.
        std::vector<char> buf(static_cast<size_t>(size), 0);
        if (xmllib_enum_value(path, buf.data(), &size) != 0) return false;
        for (int i = 0; i < size / MOXXML_ENUM_ENTRY_LEN; ++i) {
            const char* p = buf.data() + static_cast<size_t>(i) * MOXXML_ENUM_ENTRY_LEN;
            // The length is bounded because a name filling its whole entry would have no
            // terminator, and a plain strlen would run on into the next one.
            out->emplace_back(p, strnlen(p, MOXXML_ENUM_ENTRY_LEN));
        }
        return true;
    };
    std::vector<std::string> groups;
    if (!names("/root/group", &groups)) return CMD_ERR_INTERNAL;
    char path[600];
    for (const std::string& g : groups) {
        std::vector<std::string> servers;
        std::snprintf(path, sizeof path, "/root/group@%s/policy", g.c_str());
        if (!names(path, &servers)) return CMD_ERR_INTERNAL;
        // A group without a server list counts as able to run anywhere, so only a list that exists
        // and lacks this server rules the group out.
        if (!servers.empty() &&
            std::find(servers.begin(), servers.end(), std::string(svname)) == servers.end())
            continue;
        std::vector<std::string> resources;
        std::snprintf(path, sizeof path, "/root/group@%s/resource", g.c_str());
        if (!names(path, &resources)) return CMD_ERR_INTERNAL;
        for (const std::string& r : resources) {
            // The kind is the part before "@": "md@md1" gives "md". Without an "@" the whole name
            // is compared.
            const std::string kind = r.substr(0, r.find('@'));
            if (kind == "md" || kind == "hd") {
                _mdchkflag = 1;
                return 0;
            }
        }
    }
    return 0;
}

// Common exit that releases only what the step counter and the flags say is held, so it can be
// called from any stage of main. cmdend runs before traceclose, while the trace is still open, and
// its result becomes the exit code.
int clend(const char* file, int line, const char* func, int ret, MOX_CL_OPTION* opt) {
    CLTRACE(4, "%s -> clend", func);
    if (_xmlstep > 0) xmlend();
    if (_inittrncl) trnclend();
    if (_initapicl) {
        // The type given with --type takes precedence over the role. The fallback covers a null
        // opt and exits before ckopt has filled exectype.
        const char* t = opt != nullptr && opt->exectype[0] != '\0' ? opt->exectype : type;
        traceapicl(apicl_term(t), __FILE__, __LINE__, __func__, "apicl_term(%s)", t);
        _initapicl = 0;
    }
    if (_initsem) {
        tracesem(sem_detach(), __FILE__, __LINE__, __func__, "sem_detach()");
        _initsem = 0;
    }
    if (_initshmcm) {
        traceshmcm(shmcm_detach(), __FILE__, __LINE__, __func__, "shmcm_detach()");
        _initshmcm = 0;
    }
    const int code = cmdend(file, line, func, ret);
    traceclose();
    return code;
}

int main(int argc, char** argv) {
    MOX_CL_OPTION opt{};
    if (getuid() != 0) return clend(__FILE__, __LINE__, __func__, CMD_ERR_ROOT, &opt);
    // Only the part after the last slash decides the role, so "/usr/sbin/moxdown" and "moxdown"
    // both give "down".
    const char* slash = std::strrchr(argv[0], '/');
    cs::copy_field(progname, slash != nullptr ? slash + 1 : argv[0]);
    if (strcasecmp(progname, "moxcl") == 0) {
        std::snprintf(type, sizeof type, "cl");
    } else if (strcasecmp(progname, "moxdown") == 0) {
        std::snprintf(type, sizeof type, "down");
    } else if (strcasecmp(progname, "moxstdn") == 0) {
        std::snprintf(type, sizeof type, "stdn");
    } else {
        std::printf("Command name is invalid.\n");
        return CMD_ERR_COMMAND;
    }
    const bool cl = std::strcmp(type, "cl") == 0;
    if (int rc = xmlinit(); rc != 0) return clend(__FILE__, __LINE__, __func__, rc, &opt);
    if (int rc = getinfo(); rc != 0) return clend(__FILE__, __LINE__, __func__, rc, &opt);
    if (cl) currlimit();
    setcore();
    cs::ignore_daemon_signals(false);
    std::memset(&opt, 0, sizeof opt);
    if (int rc = ckopt(argc, argv, &opt); rc != 0) {
        // Help is not a failure: the resources are released first, then the text is printed and
        // the exit code is 0. Any other option error prints the short usage and exits with the
        // code from ckopt.
        if (rc == CMD_HELP) {
            clend(__FILE__, __LINE__, __func__, rc, &opt);
            printhelp(progname);
            return 0;
        }
        clend(__FILE__, __LINE__, __func__, rc, &opt);
        usage(progname);
        return rc;
    }
    // A skipped start ends with result 0, so the start-up script sees no error.
    if (isolated_at_boot(opt)) return clend(__FILE__, __LINE__, __func__, 0, &opt);
    // Has to follow getinfo, which would otherwise overwrite the value. A bare -w puts -1 here.
    if (opt.waitflag) _waitto = opt.timeout;
    if (cl) {
        setstack();
        setpath();
    }
    // A dummy configuration blocks the command unless it came with type "init" or pmflag was
    // cleared by a service switch. trn_chkconf is called first in the condition, so _moxdummyflag
    // is set in every case before dispatch.
    if (trn_chkconf() != 0 && std::strcmp(opt.exectype, "init") != 0 && opt.pmflag)
        return clend(__FILE__, __LINE__, __func__, CMD_ERR_DUMMYCONF, &opt);
    const int ret = dispatch(&opt);
    return clend(__FILE__, __LINE__, __func__, ret, &opt);
}
