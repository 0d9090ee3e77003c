"""Fixtures shared by the qemu tests."""

import os

import pytest

from mdfunc_bed import two_guests


@pytest.fixture(scope="module")
def two_guest_bed(tmp_path_factory):
    """The two-guest bed of mdfunc_bed; the module's tests skip with a note when a piece of
    it is missing."""
    found = two_guests(tmp_path_factory.mktemp("qemu"), os.environ["MOX_BUILD_DIR"],
                       os.environ.get("MIRKERN_KO_DIR", ""))
    if isinstance(found, str):
        pytest.skip(found)
    return found
