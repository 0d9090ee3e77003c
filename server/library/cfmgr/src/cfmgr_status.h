// Replies of the status plug-ins as this library reads them: the count and each entry's
// status words come in network order, and a reply shorter than its count implies is
// refused before anything is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "trans_getstat.h"

// Host-order copies of a reply's entries; false for a reply too short for its count.
bool cf_read_grpstat(const void* data, size_t size, std::vector<MOXGETGRPST>& out);
bool cf_read_rscstat(const void* data, size_t size, std::vector<MOXGETRSCST>& out);
bool cf_read_monstat(const void* data, size_t size, std::vector<MOXGETMONST>& out);
bool cf_read_svcstat(const void* data, size_t size, MOXGETSVCST_OUT_PARAM& out);

// Service status word of one query over all servers.
#define CF_SVC_RUNNING 0x1
#define CF_SVC_STOPPED 0x2
#define CF_SVC_NODE_UP 0x4
#define CF_SVC_FAILED 0x8
