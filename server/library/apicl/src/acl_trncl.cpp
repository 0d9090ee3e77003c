// The transaction client library, started and ended with this library's first
// initialisation and last termination.
#include "acl_internal.h"
#include "moxtrncl.h"

int init_trncl() {
    int rc = trncl_initialize();
    if (rc != 0) {
        ACL_TR(1, "trncl_initialize failed(%d).", rc);
        return AC_ERROR_TRNCL;
    }
    ACL_TR(8, "trncl_initialize success.");
    return 0;
}

void term_trncl() {
    int rc = trncl_terminate();
    if (rc == 0) {
        ACL_TR(8, "trncl_terminate success.");
    } else if (rc == TRNCL_RET_FAIL_NOTINITIALIZED) {
        ACL_TR(1, "trncl_terminate failed(%d).", rc);
        ACL_TR(1, "not initialized.");
    } else {
        ACL_TR(2, "trncl_terminate failed(%d).", rc);
    }
}
