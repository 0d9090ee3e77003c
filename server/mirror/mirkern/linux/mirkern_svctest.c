/* A test-only module: runs the services' conformance cases in the kernel at load and
 * writes one line per case ("mkc: <name> ok" or "mkc: <name> FAIL: ...") and a summary
 * ("mkc: done, N failed"); the load itself always succeeds so that the log is read. */
#include <linux/module.h>

#include "mk_conformance.h"
#include "mk_svc.h"

static int __init mkc_init(void) {
    unsigned i, failed = 0;
    char why[160];
    for (i = 0; i < mkc_case_count; i++) {
        why[0] = 0;
        if (mkc_cases[i].run(why, sizeof why)) {
            failed++;
            pr_err("mkc: %s FAIL: %s\n", mkc_cases[i].name, why);
        } else {
            pr_info("mkc: %s ok\n", mkc_cases[i].name);
        }
    }
    mk_svc_threads_exit();
    mk_flush_scheduled_work();
    pr_info("mkc: done, %u failed\n", failed);
    return 0;
}

static void __exit mkc_exit(void) {}

module_init(mkc_init);
module_exit(mkc_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("mirror driver services conformance cases");
