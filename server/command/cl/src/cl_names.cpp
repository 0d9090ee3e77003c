// Words of the cluster command's result lines and status listing, and the choice of its
// catalogued events.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cl.h"
#include "cs_text.h"
#include "moxlog_event.h"

namespace {

struct Word {
    int code;
    const char* word;
};

constexpr Word kActionWords[] = {
    {1, "Start"},
    {2, "Stop"},
    {3, "Restart"},
    {4, "Cluster Shutdown"},
    {5, "Cluster Reboot"},
    {6, "Suspend"},
    {7, "Resume"},
    {8, "Return"},
    {9, "Status"},
    {10, "Web Manager Start"},
    {11, "Web Manager Stop"},
    {12, "Alert Sync Start"},
    {13, "Alert Sync Stop"},
    {14, "Mirror Agent Start"},
    {15, "Mirror Agent Stop"},
};

struct IdWord {
    const char* id;
    const char* word;
};

constexpr IdWord kCommandWords[] = {
    {"moxst", "Start"},
    {"moxstnochk", "Start"},
    {"resume", "Resume"},
    {"mdagnt_start", "Mirror Agent Start"},
    {"mdagnt_stop", "Mirror Agent Stop"},
    {"vuvadi_start", "Web Manager Start"},
    {"vuvadi_stop", "Web Manager Stop"},
    {"alsync_start", "Alert Sync Start"},
    {"alsync_stop", "Alert Sync Stop"},
    {"moxsp", "Stop"},
    {"moxre", "Restart"},
    {"clsstdn", "Cluster Shutdown"},
    {"clsreboot", "Cluster Reboot"},
    {"svrstdn", "Shutdown"},
    {"svrreboot", "Reboot"},
    {"suspend", "Suspend"},
};

constexpr const char* kSvActions[] = {
    "START",    "STOP",   "HALT",     "REBOOT",  "SUSPEND",   "RESUME",  "MONSTOP",
    "MONSTART", nullptr,  "PANIC",    "HWRESET", "SYSRQ",     "KARESET", "KAPANIC",
    "BMCRESET", "BMCOFF", "BMCCYCLE", "BMCNMI",  "IOFENCING",
};

}  // namespace

const char* mkclstr(int action, int all) {
    static char buf[64];
    const char* word = "??";
    for (const Word& w : kActionWords)
        if (w.code == action) word = w.word;
    if (!all && action == 4) word = "Shutdown";
    if (!all && action == 5) word = "Reboot";
    if (word[0] == '?') CLTRACE(1, "invalid code(%d)", action);
    cs::copy_field(buf, word);
    return buf;
}

const char* mkcmdstr(const char* id) {
    static char buf[64];
    const char* word = "??";
    for (const IdWord& w : kCommandWords)
        if (std::strcmp(w.id, id) == 0) word = w.word;
    if (word[0] == '?') CLTRACE(1, "invalid code(%s)", id);
    cs::copy_field(buf, word);
    return buf;
}

const char* makestr_svaction(int action) {
    static char buf[32];
    const char* name = nullptr;
    if (action == 0) {
        name = "NONE";
    } else if (action == 0x2000008) {
        name = "EM";
    } else if (action == -1) {
        name = "-1";
    } else if ((action & 0xff000000) == 0x1000000 || (action & 0xff000000) == 0x2000000) {
        const int n = action & 0xffffff;
        if (n < static_cast<int>(std::size(kSvActions))) name = kSvActions[n];
    }
    if (name == nullptr) {
        CLTRACE(1, "invalid action(%d)", action);
        name = "??";
    }
    cs::copy_field(buf, name);
    return buf;
}

const char* makestr_trnclsvstat(int status, char* buf) {
    const char* text = "Failed.";
    switch (status) {
        case 0:
        case 1:
            text = "Success.";
            break;
        case 8:
            text = "Timeout.";
            break;
        case 9:
            text = "Busy.";
            break;
        case 13:
            text = "Not exist command.";
            break;
        case 15:
            text = "Not exist file.";
            break;
        case 16:
            text = "No free space.";
            break;
        default:
            break;
    }
    cs::copy_field(buf, 32, text);
    return buf;
}

void printsuccess() {
    std::printf("Command succeeded.\n");
    std::fflush(stdout);
}

void printprefix(const char* word, const char* svname) {
    std::printf("%s %s : ", word, svname);
    setspclen(word, svname);
}

int getmsgid(const char* id, int svcid, int isstart, int* evtid, int* failid, const char** daemon) {
    *evtid = 0;
    *failid = 0;
    *daemon = nullptr;
    const std::string_view s(id != nullptr ? id : "");
    struct Service {
        const char* start;
        const char* stop;
        int svcid;
        const char* daemon;
    };
    static constexpr Service services[] = {
        {"mdagnt_start", "mdagnt_stop", CL_SVC_MDAGENT, "Mirror Agent"},
        {"vuvadi_start", "vuvadi_stop", CL_SVC_WEB, "Web Manager Server"},
        {"alsync_start", "alsync_stop", CL_SVC_ALERT, "Alert Sync"},
    };
    for (const Service& sv : services) {
        const bool start = id != nullptr ? s == sv.start : (svcid == sv.svcid && isstart);
        const bool stop = id != nullptr ? s == sv.stop : (svcid == sv.svcid && !isstart);
        if (start || stop) {
            *evtid = start ? moxlog::id_of<cl_ev::start_requested, const char*, const char*>
                           : moxlog::id_of<cl_ev::stop_requested, const char*, const char*>;
            *failid = start ? moxlog::id_of<cl_ev::start_failed, const char*, int>
                            : moxlog::id_of<cl_ev::stop_failed, const char*, int>;
            *daemon = sv.daemon;
            return 0;
        }
    }
    if (s == "resume") {
        *evtid = moxlog::id_of<cl_ev::resume_requested, const char*, const char*>;
        *failid = 14;  // not in the catalogue: a failed resume raises nothing
        *daemon = "cluster";
    } else if (s == "moxst" || s == "moxstnochk") {
        *evtid = moxlog::id_of<cl_ev::start_requested, const char*, const char*>;
        *failid = moxlog::id_of<cl_ev::start_failed, const char*, int>;
        *daemon = "cluster";
    }
    return 0;
}

const char* chgtype(const char* exectype) {
    const std::string_view t(exectype);
    if (t == "cl") return "moxcl command";
    if (t == "vuvadi") return "Web Manager";
    if (t == "init") return "init script";
    return exectype;
}

int retedit(int md, int web, int alert) {
    if (md != 0) return md;
    if (web != 0) return web;
    return alert;
}

void clevent(int id, const char* a1, const char* a2) {
    LOGLIB_OBJ* h = nullptr;
    if (id == 0 || tracehandle(&h) != 0) return;
    if (a1 == nullptr)
        moxlog::event(h, id, __FILE__, __LINE__, __func__);
    else
        moxlog::event(h, id, __FILE__, __LINE__, __func__, a1, a2);
}

void clevent_ret(int id, const char* daemon, int ret) {
    LOGLIB_OBJ* h = nullptr;
    if (id == 0 || tracehandle(&h) != 0) return;
    moxlog::event(h, id, __FILE__, __LINE__, __func__, daemon, ret);
}
