// The server stop the daemon's core needs before its own request is built.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "common.h"
#include "gmint.h"
#include "rc.h"

int rc_api_srv_stop(void* in, int insize, void**, int*) {
    if (in == nullptr || insize < 4) return RC_ERROR_PARAM;
    int32_t opt = 0;
    std::memcpy(&opt, in, sizeof opt);
    int mode = opt & 0xff;
    if (!((mode >= 1 && mode <= 3) || (mode >= 8 && mode <= 15))) return RC_ERROR_PARAM;
    int expected = 0;
    if (!rc_srv_end.compare_exchange_strong(expected, 1)) return 0;
    std::thread([mode, opt] { rc_term(mode, opt & 0xff00); }).detach();
    return 0;
}
