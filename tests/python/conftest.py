# The Python tests: the package from the build tree (PYTHONPATH, set by ctest), the programs of
# the build tree (their paths in the environment, set by ctest), and velorin.testing's fixture.
import importlib
import os
import subprocess
import sys
import types

import pytest

import velorin

pytest_plugins = ["velorin.testing"]

HERE = os.path.dirname(os.path.abspath(__file__))
RICH_VIF = os.path.join(HERE, "..", "idl", "rich.vif")


def program(variable: str) -> str:
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} names no program (run the tests through ctest)")
    return path


@pytest.fixture(scope="session")
def programs():
    return types.SimpleNamespace(
        test_service=program("VELORIN_TEST_SERVICE_BINARY"),
        store=program("VELORIN_STORE_BINARY"),
        store_client=program("VELORIN_STORE_CLIENT_BINARY"),
        service_tool=program("VELORIN_SERVICE_BINARY"),
        interface_tool=program("VELORIN_INTERFACE_TOOL_BINARY"),
        ifgen=program("VELORIN_IFGEN_BINARY"),
    )


@pytest.fixture(scope="session")
def generated(programs, tmp_path_factory):
    """The folder of rich.py and rich.pyi, which velorin-ifgen --python wrote for this run."""
    folder = tmp_path_factory.mktemp("generated")
    subprocess.run([programs.ifgen, "--python", "--output-dir", str(folder), RICH_VIF],
                   check=True)
    return str(folder)


@pytest.fixture(scope="session")
def rich(generated):
    """The generated module of tests/idl/rich.vif."""
    sys.path.insert(0, generated)
    try:
        return importlib.import_module("rich")
    finally:
        sys.path.remove(generated)


@pytest.fixture
def store_service(velorin_system, generated):
    """Starts the Python Store of services/store.py under a name; gives the name."""
    def start(name="py.store", *arguments):
        velorin_system.start_python_service(os.path.join(HERE, "services", "store.py"), name,
                                            generated, *arguments)
        return name
    return start


@pytest.fixture
def serving():
    """Serves this process's own objects, on handler threads (set once per process)."""
    try:
        velorin.set_handler_threads(4)
    except velorin.InvalidOperation:
        pass  # an earlier test of this process set them
    velorin.serve_in_background()
