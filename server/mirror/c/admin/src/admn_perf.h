// The collector's settings and log header, for the collector's own parts and their tests.
#pragma once

#include <string>

#include "mdadmn.h"

namespace mdadmn {

// The settings the collector runs with (filled by NmpPerfInitialize).
NMP_PERF_CONF& perf_conf();

// The log's header line for the enabled column groups.
std::string perf_header(unsigned flags);

}  // namespace mdadmn
