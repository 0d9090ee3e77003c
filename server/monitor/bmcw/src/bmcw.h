// moxbmcw, the BMC monitor: each cycle a worker thread asks the server's BMC for its cluster
// capability (the vendor request with selector 74) under a deadline of time-out × ratio; a
// failed request or a refusing BMC is 32, no answer in time 200, and every non-zero result
// ends the monitoring. The same request at start decides whether the monitor runs at all.
//
// bmcw_check.cpp holds the cycle's worker and its hand-over; bmcw_main.cpp the program on
// the resident monitor skeleton.
#pragma once

#include "resmon.h"

// The whole program; its exit status. The test build installs a stand-in BMC first.
int bmcw_main(int argc, char** argv);

namespace bmcw {

// One cycle's check under the deadline; the worker is joined before it returns.
void monitor_once(int ratio, resmon::MonRes& res);

}  // namespace bmcw
