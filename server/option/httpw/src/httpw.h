// mox_httpw: one HEAD request to a web server, over TCP or verified TLS.
#pragma once

#include <cstdint>

struct HTTP_MON_CFG {
    int32_t iport;
    int32_t iwaittime;
    int32_t https;
    char strhttpuri[256];
    char strservername[256];
    char strhttpver[16];
};

extern HTTP_MON_CFG gconfig;
extern int gsock;

int CheckHttp();
int ConnectHttp();
int DoCheck();
int EndCheck();

// The verdict on the first bytes of an answer: 0, or 9 for an answer that is no HTTP
// answer or, unless the target is "/", whose status class is not 1, 2 or 3.
int JudgeAnswer(const char* answer, const char* uri);
