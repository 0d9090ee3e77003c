"""A real browser inside a simulated server: Selenium drives Debian's headless Chromium
(/usr/bin/chromium through /usr/bin/chromedriver, a fresh profile each session) on the
server's own network, so pages are fetched as a person's browser would fetch them.

    from mox_harness.browser import browser
    out = browser(c, "c1", [{"open": "http://198.18.1.1:29003/"},
                            {"wait": "#state", "text": "Connected."},
                            {"read": "#state"}, {"title": True},
                            {"screenshot": "page.png"}])
    out["results"][2]          # the text read; out["files"]["page.png"]: host path

Steps: open (url), wait (css selector, optional text it must hold, timeout s), read (css:
text), title, click (css), screenshot (file name), pause (seconds), statuses (URL text: the
HTTP status, or else the failure, of each matching request so far, from the browser's
network log), connections (URL text: [connection id, reused] of each matching request so
far, from the same log), download (url; the file lands in the harness directory through CDP
Browser.setDownloadBehavior, waited for by name), script (a script's JSON value, with the
step's "args"), until (a script polled until its value is true, timeout s). The server needs
no daemons; files go to its harness directory, seen from the host.

Session(c, server) keeps one browser open across calls: session.run(steps) returns what
browser() returns, raising when a step fails; session.close() ends it."""

import json
import os
import select
import subprocess

from .cluster import BASE

PYTHON = "/usr/bin/python3"  # Debian's, which has python3-selenium

DRIVER = r'''
import json, os, sys, tempfile, time
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

out_dir = sys.argv[1]
session = len(sys.argv) > 2 and sys.argv[2] == "session"
steps = [] if session else json.load(sys.stdin)
profile = tempfile.mkdtemp(prefix="chromium-")
opts = webdriver.ChromeOptions()
opts.binary_location = "/usr/bin/chromium"
for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
          "--no-first-run", "--disable-dev-shm-usage", "--window-size=800,600",
          "--user-data-dir=" + profile):
    opts.add_argument(a)
opts.set_capability("goog:loggingPrefs", {"performance": "ALL"})
drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
results, perf = [], []
def run(st):
        global perf
        if "script" in st:  # a page function's value (JSON), with the step's arguments
            results.append(drv.execute_script(st["script"], *st.get("args", [])))
        elif "until" in st:  # a script polled until its value is true; that value
            deadline = time.monotonic() + st.get("timeout", 15)
            while True:
                v = drv.execute_script(st["until"], *st.get("args", []))
                if v or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            if not v:
                raise TimeoutError("until: " + st["until"][:200])
            results.append(v)
        elif "open" in st:
            drv.get(st["open"]); results.append(None)
        elif "wait" in st:
            want = st.get("text")
            def ready(d):
                els = d.find_elements(By.CSS_SELECTOR, st["wait"])
                return els and (want is None or want in els[0].text)
            WebDriverWait(drv, st.get("timeout", 15)).until(ready); results.append(True)
        elif "read" in st:
            results.append(drv.find_element(By.CSS_SELECTOR, st["read"]).text)
        elif "title" in st:
            results.append(drv.title)
        elif "click" in st:
            drv.find_element(By.CSS_SELECTOR, st["click"]).click(); results.append(None)
        elif "screenshot" in st:
            drv.save_screenshot(os.path.join(out_dir, st["screenshot"])); results.append(st["screenshot"])
        elif "statuses" in st:  # outcome of each request so far whose URL holds the text
            urls, outcome, failed = {}, {}, {}
            perf += drv.get_log("performance")  # the browser hands each entry out once
            for entry in perf:
                m = json.loads(entry["message"])["message"]
                p, method = m.get("params", {}), m.get("method")
                rid = p.get("requestId")
                if method == "Network.requestWillBeSent":
                    urls[rid] = p["request"]["url"]
                elif method == "Network.responseReceived":
                    outcome[rid] = p["response"]["status"]
                elif method == "Network.responseReceivedExtraInfo":
                    # Raw status: also there when the browser then blocks the body (ORB),
                    # and then often logged after the failure.
                    outcome.setdefault(rid, p["statusCode"])
                elif method == "Network.loadingFailed":
                    failed[rid] = p.get("blockedReason") or p.get("errorText")
            results.append([outcome.get(r, failed.get(r)) for r, u in urls.items()
                            if st["statuses"] in u])
        elif "connections" in st:  # which connection carried each matching request
            urls, conn = {}, {}
            perf += drv.get_log("performance")
            for entry in perf:
                m = json.loads(entry["message"])["message"]
                p, method = m.get("params", {}), m.get("method")
                if method == "Network.requestWillBeSent":
                    urls[p.get("requestId")] = p["request"]["url"]
                elif method == "Network.responseReceived":
                    r = p["response"]
                    conn[p.get("requestId")] = [r.get("connectionId"), r.get("connectionReused")]
            results.append([conn.get(r) for r, u in urls.items() if st["connections"] in u])
        elif "pause" in st:  # time passing is what the case is about (an idle limit, say)
            time.sleep(st["pause"]); results.append(None)
        elif "download" in st:
            name = st["name"]
            drv.get(st["download"])
            deadline = time.monotonic() + st.get("timeout", 15)
            path = os.path.join(out_dir, name)
            while not os.path.exists(path) and time.monotonic() < deadline:
                time.sleep(0.1)
            results.append(name if os.path.exists(path) else None)
try:
    drv.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": out_dir})
    if not session:
        for st in steps:
            run(st)
        print(json.dumps({"results": results}))
    else:  # one list of steps per line in, one answer per line out
        for line in sys.stdin:
            results = []
            try:
                for st in json.loads(line):
                    run(st)
                print(json.dumps({"results": results}), flush=True)
            except Exception as e:
                print(json.dumps({"results": results, "error": repr(e)[:2000]}), flush=True)
finally:
    drv.quit()
'''


def browser(c, server, steps, timeout=180):
    """Runs the steps in one browser session on `server`; returns {"results": [...],
    "files": {name: host path}} for the screenshots and downloads made."""
    r = c.exec(server, [PYTHON, "-c", DRIVER, BASE], input=json.dumps(steps), timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"browser on {server} failed: {r.stderr[-2000:]}")
    out = json.loads(r.stdout.strip().splitlines()[-1])
    hdir = c._harness_dir(server)
    out["files"] = {n: os.path.join(hdir, n) for n in out["results"]
                    if isinstance(n, str) and os.path.exists(os.path.join(hdir, n))}
    return out


class Session:
    """One browser kept open on `server` across calls, for cases that share one page:
    run(steps) takes the steps of browser() and returns its result; a failed step raises
    with the results so far. close() ends the browser."""

    def __init__(self, c, server):
        self.c, self.server = c, server
        self.log = os.path.join(c._harness_dir(server), "browser-session.log")
        with open(self.log, "w") as err:
            self.proc = subprocess.Popen(
                c.nsenter(server) + [PYTHON, "-c", DRIVER, BASE, "session"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True,
                start_new_session=True)

    def run(self, steps, timeout=120):
        self.proc.stdin.write(json.dumps(steps) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            raise RuntimeError(f"browser on {self.server} gave no answer: "
                               f"{self._stderr()[-2000:]}")
        out = json.loads(line)
        if "error" in out:
            raise RuntimeError(f"browser step failed: {out['error']} after {out['results']}")
        hdir = self.c._harness_dir(self.server)
        out["files"] = {n: os.path.join(hdir, n) for n in out["results"]
                        if isinstance(n, str) and os.path.exists(os.path.join(hdir, n))}
        return out

    def _stderr(self):
        with open(self.log) as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
