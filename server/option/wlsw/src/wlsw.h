// mox_wlsw: a WebLogic server checked with one of its own Java clients, run through the
// shell after the domain's environment script: weblogic.Admin PING, or the scripting tool
// with a generated connect-and-disconnect script. The client's output decides.
#pragma once

#include <cstdint>
#include <string>

struct WLS_MON_CFG {
    int32_t iport;
    int32_t iauthority;
    int32_t ishadow;
    int32_t checkmethod;
    char stripaddress[81];
    char strconfigfile[1024];
    char strkeyfile[1024];
    char strkeystorefile[1024];
    char strusrname[256];
    char strpasswd[256];
    char strdomainenv[1024];
    char stroption[1025];
};

// Classifications of the output (gstatus).
constexpr int kWlsUndecided = 7;

extern WLS_MON_CFG gconfig;
extern int gstatus;

int CheckWls();
int InitWls();
int DoCheck(int method);
int EndCheck();

// One line's result code (gstatus set by it); the description where a line decides.
int CheckWlsErr(const char* line, int method);

// The client's command into `command` (and, with the password as "****", into `shown`):
// 0 or 99. The scripting tool's builder also writes the script file.
int make_command_line_admin(std::string* command, std::string* shown);
int make_command_line_wlst(std::string* command, std::string* shown);
// The shell line around a command: the environment script sourced first.
std::string shell_line(const std::string& command);
int make_py_file(const char* path);
void delete_py_file();
int get_py_file_path(char* path, int size);

// A value as one single-quoted shell word.
std::string shell_word(const std::string& value);
// A value inside a Python single-quoted string.
std::string python_text(const std::string& value);
