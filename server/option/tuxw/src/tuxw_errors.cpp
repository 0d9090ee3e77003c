// The Tuxedo error texts of the monitor's alerts, and the check of a library name that
// becomes a link below /usr/lib.
#include <cstdio>
#include <cstring>

#include "tuxw.h"

namespace {

const char* const ErrMap[] = {
    "",
    "TPEABORT - transaction cannot commit",
    "TPEBADDESC - bad communication descriptor",
    "TPEBLOCK - blocking condition found",
    "TPEINVAL - invalid arguments given",
    "TPELIMIT - a system limit has been reached",
    "TPENOENT - no entry found",
    "TPEOS - operating system error",
    "TPEPERM - bad permissions",
    "TPEPROTO - protocol error",
    "TPESVCERR - server error while handling request",
    "TPESVCFAIL - application level service failure",
    "TPESYSTEM - internal system error",
    "TPETIME - timeout occured",
    "TPETRAN - error starting transaction",
    "TPGOTSIG - signal received and TPSIGRSTRT not specified",
    "TPERMERR - resource manager error",
    "TPEITYPE - type and/or subtype do not match service's",
    "TPEOTYPE - type and/or subtype do not match buffer's or unknown",
    "TPERELEASE - invalid release",
    "TPEHAZARD - hazard exists that transaction heuristically completed",
    "TPEHEURISTIC - transaction heuristically completed",
    "TPEEVENT - event occurred",
    "TPEMATCH - service name cannot be advertised due to matching conflict",
    "TPEDIAGNOSTIC - function failed - check diagnostic value",
    "TPEMIB - Management Information Base access error",
};
static_assert(sizeof ErrMap / sizeof ErrMap[0] == 26);

}  // namespace

const char* tp_error_text(int err, char* buf, int size) {
    if (err >= 1 && err <= 25) return ErrMap[err];
    std::snprintf(buf, static_cast<std::size_t>(size), "Message not found for error code (%d)",
                  err);
    return buf;
}

bool plain_file_name(const char* name) {
    return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}
