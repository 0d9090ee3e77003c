"""The setup menu program under wine64, all cases in one fresh prefix (menu_wine.World).
MENU_EXE and MENU_FAKE name the x86-64 program and the fake installer, which writes its
command line into "<its own path>.marker"."""
import os
import shutil
import tempfile
from pathlib import Path

import pytest

from menu_wine import WAIT, World, wait_for


@pytest.fixture(scope="module")
def world():
    root = Path(tempfile.mkdtemp(prefix="menu-wine-"))
    try:
        w = World(root, {"menu.exe": os.environ["MENU_EXE"], "fake.exe": os.environ["MENU_FAKE"]})
        try:
            yield w
        finally:
            w.close()
    finally:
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


def test_click_on_uninstall_starts_the_second_command(world, menu):
    # Layout 2, marker 29 x 27: the item's Uninstall button spans (274, 177) to (538, 203)
    # of the client area, which is the whole X window here (no window manager, no frame).
    marker = world.app / "fake.exe.marker"
    marker.unlink(missing_ok=True)
    process, window = menu("[topmenu.en]\nmenu=menu2main\n[menu2main]\n"
                           "item1=Tool,fake.exe /install,fake.exe /uninstall\n")
    try:
        world.pointer(window, 400, 190)
        world.click(window)
        wait_for(marker.exists, "the installer's marker")
        assert marker.read_text() == "fake.exe /uninstall"
        assert process.poll() is None
    finally:
        world.pointer_away()


def test_escape_on_the_first_page_ends_the_menu(world, menu):
    process, window = menu(SETUP_PAGE)
    world.key(window, "Escape")
    assert process.wait(timeout=WAIT) == 0
    wait_for(lambda: window not in world.windows(), "the window to go")
