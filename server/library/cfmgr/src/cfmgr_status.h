// Replies of the status plug-ins as this library reads them: the count and each entry's
// status words come in network order, and a reply shorter than its count implies is
// refused before anything is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trans_getstat.h"

// Host-order copies of a reply's entries; false for a reply too short for its count.
bool cf_read_grpstat(const void* data, size_t size, std::vector<MOXGETGRPST>& out);
bool cf_read_rscstat(const void* data, size_t size, std::vector<MOXGETRSCST>& out);
bool cf_read_monstat(const void* data, size_t size, std::vector<MOXGETMONST>& out);
bool cf_read_svcstat(const void* data, size_t size, MOXGETSVCST_OUT_PARAM& out);

// One server's answer to a status plug-in, as the queries judge it.
struct CfReply {
    std::string server;
    int status = 0;  // transport status of the connection (0, 1 success)
    int ret = 0;     // the plug-in's result
    std::vector<unsigned char> data;
    bool has_data = false;
};

// Judges the answers of one group (kind 1), resource (2) or monitor (3) query and holds
// them: 0, or 3 when any server failed (nothing is held then).
int cf_hold_replies(int kind, const std::vector<CfReply>& replies);
// The service status word of one service query's answers: 0, or 1 with the failure mark.
int cf_svc_word(unsigned int id, const std::vector<CfReply>& replies, int* word);
// The guard's decision from the difference level, the process manager's and the mirror
// agent's words, the held status and the change lists.
int cf_guard(int pm, int md, int* conditions);

// Service status word of one query over all servers.
#define CF_SVC_RUNNING 0x1
#define CF_SVC_STOPPED 0x2
#define CF_SVC_NODE_UP 0x4
#define CF_SVC_FAILED 0x8
