// The transaction client library, started and ended with this library's first
// initialisation and last termination.
#include "acl_internal.h"

// Bound at run time when libmoxtrncl is loaded into the process.
extern "C" int trncl_initialize(void) __attribute__((weak));
extern "C" int trncl_terminate(void) __attribute__((weak));

int init_trncl()
{
    if (trncl_initialize == nullptr) {
        ACL_TR(8, "trncl_initialize not available. ignore.");
        return 0;
    }
    int rc = trncl_initialize();
    if (rc != 0) {
        ACL_TR(1, "trncl_initialize failed(%d).", rc);
        return AC_ERROR_TRNCL;
    }
    ACL_TR(8, "trncl_initialize success.");
    return 0;
}

void term_trncl()
{
    if (trncl_terminate == nullptr)
        return;
    int rc = trncl_terminate();
    if (rc == 0) {
        ACL_TR(8, "trncl_terminate success.");
    } else if (rc == 2) {
        ACL_TR(1, "trncl_terminate failed(%d).", rc);
        ACL_TR(1, "not initialized.");
    } else {
        ACL_TR(2, "trncl_terminate failed(%d).", rc);
    }
}
