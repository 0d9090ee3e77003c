"""Options of the fault scenarios: the seed to replay, the number of faults and servers."""

import os

import pytest


def pytest_addoption(parser):
    parser.addoption("--seed", type=int, default=None, help="replay this run's fault sequence")
    parser.addoption("--faults", type=int, default=None, help="faults to inject")
    parser.addoption("--servers", type=int, default=None, help="simulated servers (2-4)")


@pytest.fixture
def scenario_options(request):
    def opt(name, env, default):
        value = request.config.getoption(name)
        if value is None:
            value = int(os.environ.get(env, default))
        return value
    return {"seed": opt("--seed", "MOX_SCENARIO_SEED", -1),
            "faults": opt("--faults", "MOX_SCENARIO_FAULTS", 10),
            "servers": opt("--servers", "MOX_SCENARIO_SERVERS", 2)}
