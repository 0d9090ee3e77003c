// Every text moxrexec prints: the usage, the final messages of its exit statuses, and the
// lines that report one server's outcome, all from the tables of rexec_text.cpp.
#pragma once

#include <string>

struct RexecLineArgs {
    std::string reqcode;  // plug-in type name of the request
    std::string host;     // server address
    std::string target;   // group, resource, monitor or category
    std::string montarget;
    std::string script;
    bool grpspecify = false;
    bool monspecify = false;
};

struct RexecMonitorResult {
    std::string name;
    int acttype = 0;
    int action = 0;
    int result = 0;
    int sresult = 0;
    int sreturn = 0;
};

const char* rexec_usage_text();
// The final message of an exit status, or null for 0.
const char* rexec_final_message(int status);
// The line of a server whose reply had this status (or a local failure value).
std::string rexec_server_line(const RexecLineArgs& a, int status);
std::string rexec_notice_line(const RexecMonitorResult& m);
std::string rexec_clear_line(const RexecMonitorResult& m);
