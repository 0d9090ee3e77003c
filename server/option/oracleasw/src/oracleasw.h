// mox_oracleasw: an application server instance checked through its process manager: the
// manager's daemons looked for in the process list, and the manager's control command
// asked for the status of every component, or of a configured list of components.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct OPMN_MON_CFG {
    char strinstance[256];
    char strinstpath[1024];
    int32_t monmethod;
    int32_t componentflag;
    char componentlist[1024];
    int32_t componentnum;
};

extern OPMN_MON_CFG gconfig;

int CheckOracleas();
int InitOracleas();
int DoCheck();
int CheckOpmnProcess();
int CheckStatus();
int EndCheck();

// Trims `text` in place (leading and trailing blanks).
void DeleteSpace(char* text);
// Normalises gconfig.componentlist (each trimmed name followed by a comma) and counts it.
int GetParamComponentnum();
// The command's text into `buffer` (1: status, 0: process list); 0 or 99.
int make_command_line(char* buffer, int size, int cmdflag);
// The status command's program and arguments.
std::vector<std::string> status_argv();
int CheckOracleasErr(int exitcode, const std::string& output);
int CheckComponentErr(const std::string& output);
