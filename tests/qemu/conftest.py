"""Fixtures shared by the qemu tests."""

import os
import shutil

import pytest

import qemu_bed
from mdfunc_bed import two_guests


@pytest.fixture(scope="module")
def two_guest_bed(tmp_path_factory):
    """The two-guest bed of mdfunc_bed; the module's tests skip with a note when a piece of
    it is missing (or fail, where the build requires the bed)."""
    found = two_guests(tmp_path_factory.mktemp("qemu"), os.environ["MOX_BUILD_DIR"],
                       os.environ.get("MIRKERN_KO_DIR", ""))
    if isinstance(found, str):
        qemu_bed.missing(found)
    yield found
    shutil.rmtree(found[2], ignore_errors=True)
