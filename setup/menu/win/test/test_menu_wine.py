"""The setup menu program under wine64: one fresh prefix for the whole file, on an Xvfb
display that the server picks itself (-displayfd), so that two runs on one machine never
share a display. Keys go to the windows through xdotool.

MENU_EXE and MENU_FAKE name the x86-64 program and the fake installer, which writes its
command line into "<its own path>.marker"."""
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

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
    def __init__(self, root):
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
        with os.fdopen(read_fd) as r:
            display = r.readline().strip()
        if not display:
            raise RuntimeError("Xvfb gave no display")
        self.env = dict(os.environ)
        # No mono or gecko to install, no menu entries in the host's home; an English
        # system, whose country asks for the non-Japanese server key.
        self.env.update(DISPLAY=":" + display, WINEPREFIX=str(self.prefix), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=",
                        LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8")
        subprocess.run(["wine", "wineboot", "-i"], env=self.env, check=True, timeout=240,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.copy(os.environ["MENU_EXE"], self.app / "menu.exe")
        shutil.copy(os.environ["MENU_FAKE"], self.app / "fake.exe")
        self.drive_c = self.prefix / "drive_c"
        # A pointer over the window would select the button under it.
        subprocess.run(["xdotool", "mousemove", "1023", "767"], env=self.env, check=True)

    def close(self):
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
        subprocess.run(["xdotool", "key", "--window", window, *keys], env=self.env, check=True)

    def start_menu(self, ini):
        (self.app / "menu.ini").write_text(ini.replace("\n", "\r\n"))
        return subprocess.Popen(["wine", str(self.app / "menu.exe")], cwd=self.app, env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def world():
    root = Path(tempfile.mkdtemp(prefix="menu-wine-"))
    w = World(root)
    try:
        yield w
    finally:
        w.close()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def menu(world):
    """Starts the menu on a page and gives (process, its window); ends it afterwards."""
    started = []

    def start(ini):
        before = world.windows()
        process = world.start_menu(ini)
        started.append(process)
        window = wait_for(lambda: world.windows() - before, "the menu window")
        assert len(window) == 1
        return process, window.pop()

    yield start
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=WAIT)


SETUP_PAGE = """[topmenu.en]
menu=menu0main
[menu0main]
title=Setup
item1=Setup,fake.exe
"""


def test_down_and_return_start_the_installer_and_the_menu_stays(world, menu):
    marker = world.app / "fake.exe.marker"
    marker.unlink(missing_ok=True)
    process, window = menu(SETUP_PAGE)
    world.key(window, "Down", "Return")
    wait_for(marker.exists, "the installer's marker")
    assert marker.read_text() == "fake.exe"
    assert process.poll() is None
    assert window in world.windows()


def test_second_instance_says_so_and_leaves_the_first_running(world, menu):
    process, window = menu(SETUP_PAGE)
    second = world.start_menu(SETUP_PAGE)
    try:
        box = wait_for(lambda: world.windows() - {window}, "the second instance's message")
        world.key(box.pop(), "Return")
        assert second.wait(timeout=WAIT) == 0
    finally:
        if second.poll() is None:
            second.kill()
    assert process.poll() is None
    assert window in world.windows()


def test_installed_path_completes_the_command(world, menu):
    installer = world.drive_c / "Program Files" / "T" / "bin" / "fake.exe"
    installer.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(world.app / "fake.exe", installer)
    # Where the system would look first if the path with its blank went unquoted.
    decoy = world.drive_c / "Program.exe"
    shutil.copy(world.app / "fake.exe", decoy)
    markers = [Path(str(installer) + ".marker"), Path(str(decoy) + ".marker")]

    process, window = menu("[topmenu.en]\nmenu=menu0main\n[menu0main]\n"
                           "item1=Install,%s\\bin\\fake.exe /S\n")
    world.key(window, "Down", "Return")
    box = wait_for(lambda: world.windows() - {window}, "the not-installed message")
    world.key(box.pop(), "Return")
    wait_for(lambda: world.windows() == {window}, "the message to close")
    assert not any(m.exists() for m in markers)

    world.wine("reg", "add", "HKLM\\SOFTWARE\\VEK\\VEK Brightvale Server", "/reg:64", "/f")
    world.wine("reg", "add", "HKLM\\SOFTWARE\\VEK\\TORVIN", "/v", "PathName", "/t", "REG_SZ",
               "/d", "C:\\Program Files\\T", "/reg:64", "/f")
    world.key(window, "Return")
    wait_for(lambda: any(m.exists() for m in markers), "a marker")
    assert not markers[1].exists(), "the unquoted path started C:\\Program.exe"
    assert markers[0].read_text() == '"C:\\Program Files\\T\\bin\\fake.exe" /S'
    assert process.poll() is None


def test_escape_on_the_first_page_ends_the_menu(world, menu):
    process, window = menu(SETUP_PAGE)
    world.key(window, "Escape")
    assert process.wait(timeout=WAIT) == 0
    wait_for(lambda: window not in world.windows(), "the window to go")
