"""The slower cases of the cluster pages, on the world of test_webmc_pages: the polling
thread's pause while no client is active, and an object size far below one tree line."""

import time

from mox_harness import INSTALL_PATH, wait_for
from test_webmc_pages import golden, mox_conf, w  # noqa: F401 (the module's world)


def test_polling_pause(w):
    # No client for interval + 10 s: polling stops and the API hears nothing.
    wait_for(lambda: "Stop polling." in w.log(), 20, interval=0.5, what="Stop polling.")
    quiet = len(w.calls("s1"))
    deadline = time.monotonic() + 5  # two intervals and more: an active thread would ask
    while time.monotonic() < deadline:
        assert len(w.calls("s1")) == quiet
        time.sleep(0.5)
    w.get("/Login.js")
    wait_for(lambda: "Start polling." in w.log(), 2, what="Start polling.")


def test_tree_small_objects(w):
    # A configured object size far below one line still gives the whole answer.
    w.c.exec("s1", f"cat > {INSTALL_PATH}/etc/mox.conf", input=mox_conf(w.c, maxobjectsize=100),
             check=True)
    w.webmc_stop()
    try:
        w.webmc_start()
        assert w.get("/getclustertree.js?DataType=3")[1] == golden("tree3.txt")
        assert "ERROR: AddressSanitizer" not in w.job.output()
    finally:
        w.c.exec("s1", f"cat > {INSTALL_PATH}/etc/mox.conf", input=mox_conf(w.c), check=True)
        w.webmc_stop()
        w.webmc_start()
