import pytest

from tovan import load


@pytest.fixture(scope="session")
def corekit():
    return load("corekit")
