// mox_ftpw: a login, a passive-mode listing drained by a data thread, and QUIT.
#pragma once

#include <cstdint>

struct FTP_MON_CFG {
    int32_t iport;
    int32_t iwaittime;
    char stripaddress[81];
    char strusrname[256];
    char strpasswd[256];
};

extern FTP_MON_CFG gconfig;
extern int gsock;
extern int gdatasock;

int CheckFtp();
int ConnectFtp();
int DoCheck();
int EndCheck();
int JudgeIp();
int DataConnect(char* reply);
void RecvDataConnection();

// Makes *reply hold one complete reply to a command expecting `code` (a multi-line reply
// ends at the line beginning with the code and a blank), receiving more from gsock while
// it is incomplete, and leaves in *received what followed the reply. Sizes in and out.
int FindDataEnd(char** received, char** reply, const char* code, int* recvsize, int* replysize);

// The data port of a passive reply: kind 4 "(h1,h2,h3,h4,p1,p2)", kind 6 "(|||port|)";
// -1 when the reply carries none. The reply is cut at its first ')'.
int PassivePort(char* reply, int kind);
