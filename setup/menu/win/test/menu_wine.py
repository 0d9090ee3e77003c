"""A wine world for the setup menu: one fresh prefix, on an Xvfb display that the server
picks itself (-displayfd), so that two runs on one machine never share a display; keys go
to windows through xdotool. Used by the wine cases and by bench/menu."""
import os
import shutil
import subprocess
import time

CAPTION = "VEK Brightvale Setup Menu"
WAIT = 60


def wait_for(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


class World:
    def __init__(self, root, programs):
        """programs: {name in the application folder: file to copy there}."""
        self.root = root
        self.prefix = root / "prefix"
        self.app = root / "app"
        self.app.mkdir()
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0",
             "1024x768x24"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.env = dict(os.environ)
        try:
            with os.fdopen(read_fd) as r:
                display = r.readline().strip()
            if not display:
                raise RuntimeError("Xvfb gave no display")
            # No mono or gecko to install, no menu entries in the host's home; an English
            # system, whose country asks for the non-Japanese server key.
            self.env.update(DISPLAY=":" + display, WINEPREFIX=str(self.prefix),
                            WINEDEBUG="-all",
                            WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=",
                            LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8")
            subprocess.run(["wine", "wineboot", "-i"], env=self.env, check=True, timeout=240,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for name, source in programs.items():
                shutil.copy(source, self.app / name)
            self.drive_c = self.prefix / "drive_c"
            self.pointer_away()
        except BaseException:
            self.close()
            raise

    def close(self):
        if "WINEPREFIX" in self.env:
            subprocess.run(["wineserver", "-k"], env=self.env, check=False)
        self.xvfb.terminate()
        self.xvfb.wait(timeout=WAIT)

    def wine(self, *args, **kw):
        return subprocess.run(["wine", *args], env=self.env, check=True, timeout=WAIT,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)

    def windows(self, name=CAPTION):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                             env=self.env, capture_output=True, text=True)
        return set(out.stdout.split())

    def key(self, window, *keys):
        # xdotool complains on stderr that a display without a window manager has no focus.
        subprocess.run(["xdotool", "key", "--window", window, *keys], env=self.env, check=True,
                       stderr=subprocess.DEVNULL)

    def pointer(self, window, x, y):
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y)],
                       env=self.env, check=True, stderr=subprocess.DEVNULL)

    def click(self, window):
        subprocess.run(["xdotool", "click", "--window", window, "1"], env=self.env, check=True,
                       stderr=subprocess.DEVNULL)

    def pointer_away(self):
        """A pointer over a window would select the button under it."""
        subprocess.run(["xdotool", "mousemove", "1023", "767"], env=self.env, check=True)

    def start(self, program):
        return subprocess.Popen(["wine", str(self.app / program)], cwd=self.app, env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start_menu(self, ini):
        (self.app / "menu.ini").write_text(ini.replace("\n", "\r\n"))
        return self.start("menu.exe")
