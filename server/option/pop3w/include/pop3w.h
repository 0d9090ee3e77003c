// mox_pop3w: one POP3 dialogue: greeting, USER and PASS or APOP, NOOP, QUIT.
#pragma once

#include <cstddef>
#include <cstdint>

struct POP3_MON_CFG {
    int32_t iport;
    int32_t iwaittime;
    int32_t certificate;
    char stripaddress[81];
    char strusrname[256];
    char strpasswd[256];
};

extern POP3_MON_CFG gconfig;
extern int gsock;

int CheckPop3();
int ConnectPop3();
int DoCheck();
int EndCheck();
void Strupr(char* text);
void Strlwr(char* text);

// The APOP timestamp of a greeting, from its first '<' to the first '>' after it, into
// out (size bytes); false when the greeting has none or it does not fit.
bool ApopTimestamp(const char* greeting, char* out, std::size_t size);
