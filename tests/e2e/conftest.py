import pytest

from support.fake_control_plane import FakeControlPlane
from support.fake_provider import FakeProvider


@pytest.fixture
def control_plane() -> FakeControlPlane:
    return FakeControlPlane()


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p
