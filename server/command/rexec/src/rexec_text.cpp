// The texts of moxrexec in one place: what each status, action and outcome is called.
#include "rexec_text.h"

#include <cstdio>
#include <initializer_list>

namespace {

struct Word {
    int code;
    const char* text;
};

const char* lookup(std::initializer_list<Word> table, int code, const char* other) {
    for (const Word& w : table)
        if (w.code == code) return w.text;
    return other;
}

struct Request {
    const char* reqcode;
    const char* name;
    const char* action;
};

constexpr Request kRequests[] = {
    {"moxexecgrpfo_ex", "GRP_FAILOVER", "Failover"},
    {"moxexecscript_ex", "EXEC_SCRIPT", "Script"},
    {"moxexecnotice", "MRW_NOTICE", "Notice"},
    {"moxexecclear", "MRW_CLEAR", "Clear"},
};

const Request& request(const std::string& reqcode) {
    for (const Request& r : kRequests)
        if (reqcode == r.reqcode) return r;
    return kRequests[0];
}

const char* const kMemoryMessage =
    "Internal error. Check if memory or OS resource is sufficient.\n";

}  // namespace

const char* rexec_usage_text() {
    return "\n"
           "Usage: Group Failover\n"
           "        moxrexec --failover {<grpname>|-r <rscname>} -h <IP1>[,<IP2>...]\n"
           "                 [-w <wait(sec)>] [-p <port_number>] [-o <logfile_path>]\n"
           "     : Execute Script\n"
           "        moxrexec --script <scriptname> -h <IP1>[,<IP2>...]\n"
           "                 [-w <wait(sec)>] [-p <port_number>] [-o <logfile_path>]\n"
           "     : Notice Error Occurrence\n"
           "        moxrexec --notice {<mrw_name>|-k <category>[.<keyword>]} -h <IP1>[,<IP2>...]\n"
           "                 [-w <wait(sec)>] [-p <port_number>] [-o <logfile_path>]\n"
           "     : Clear Monitor Status\n"
           "        moxrexec --clear {<mrw_name>|-k <category>[.<keyword>]} -h <IP1>[,<IP2>...]\n"
           "                 [-w <wait(sec)>] [-p <port_number>] [-o <logfile_path>]\n"
           "\n";
}

const char* rexec_final_message(int status) {
    return lookup({{1, "Invalid option.\n"},
                   {14, kMemoryMessage},
                   {15, kMemoryMessage},
                   {20, "Command timeout.\n"},
                   {99, kMemoryMessage}},
                  status, nullptr);
}

std::string rexec_server_line(const RexecLineArgs& a, int status) {
    const Request& r = request(a.reqcode);
    const std::string head = std::string(r.name) + " " + a.host + " : ";
    std::string tail;
    switch (status) {
        case 0:
        case 1:
            tail = "Success ";
            break;
        case 2:
            tail = "Invalid option. ";
            break;
        case 22:
            tail = a.grpspecify
                       ? "Group(" + a.target + ") is offline. "
                       : "Group that specified resource(" + a.target + ") belongs to is offline. ";
            break;
        case 24:
            tail = a.monspecify ? "Specified resource(" + a.target + ") does not exist. "
                                : "Specified resource(Category:" + a.target +
                                      ", Keyword:" + a.montarget + ") does not exist. ";
            break;
        case 25:
            tail = "Specified script(" + a.script + ") does not exist. ";
            break;
        case 26:
            tail = "Specified script(" + a.script + ") is not executable. ";
            break;
        case 28:
            tail = "This server is not permitted to execute moxrexec. ";
            break;
        case 29:
            tail = std::string(r.action) + " failed in execute. ";
            break;
        case 31:
            tail = "Specified group(" + a.target + ") does not exist. ";
            break;
        default:
            tail = lookup(
                {{9, "Busy."}, {15, "Not exist file."}, {16, "No free space."}, {27, "Timeout."}},
                status, "Failed.");
            break;
    }
    return head + tail + "\n";
}

std::string rexec_notice_line(const RexecMonitorResult& m) {
    std::string line = "  " + m.name + "\t: ";
    if (m.result == 35) return line + "monitor not active, do not action\n";
    if (m.result == 36) return line + "already error status, do not action\n";
    if (m.result == 6) return line + "invalid config\n";
    if (m.sresult != 38) {
        line += "preaction script";
        if (m.sresult == 0)
            line += "[Executed(exitcode=" + std::to_string(m.sreturn) + ")]";
        else
            line += lookup({{25, "[File not exists]"},
                            {26, "[Permission denied]"},
                            {29, "[Cannot Executed]"},
                            {37, "[Timeout]"},
                            {99, "[Not Executed(Recovery Action Disabled)]"}},
                           m.sresult, "[Unknown]");
        line += ", ";
    }
    if (m.acttype == 2)
        line += lookup({{1, "Do nothing"},
                        {2, "Stop group"},
                        {3, "Stop the cluster"},
                        {4, "Stop the system"},
                        {5, "Reboot the system"},
                        {8, "Panic by sysrq"},
                        {9, "Reset by keepalive driver"},
                        {10, "Panic by keepalive driver"},
                        {11, "Reset by BMC"},
                        {12, "Power down by BMC"},
                        {13, "Power cycle by BMC"},
                        {14, "NMI sent by BMC"}},
                       m.action, "Unknown action");
    else
        line += lookup({{0, "Restart"}, {1, "Failover"}, {3, "Recovery Script"}}, m.acttype,
                       "Unknown action");
    line += lookup({{0, "[Success]"},
                    {29, "[Failure]"},
                    {32, "[Failure in several servers]"},
                    {33, "[Doing]"},
                    {37, "[Timeout]"},
                    {99, "[Not Executed(Recovery Action Disabled)]"}},
                   m.result, "[Unknown]");
    return line + "\n";
}

std::string rexec_clear_line(const RexecMonitorResult& m) {
    return "  " + m.name + "\t: clear" +
           lookup({{0, "[Success]"}, {39, "[Failure]"}}, m.result, "[Unknown]") + "\n";
}
