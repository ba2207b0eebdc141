# velorin.testing itself: a process that ends before it is ready, or never says so, fails the
# start with its log, and the fixture's environment reaches the private service manager.
import sys

import pytest

import velorin.testing


@pytest.mark.parametrize("script,expected", [
    ("import sys; sys.stderr.write('cannot start\\n'); sys.exit(3)", "ended with status 3"),
    ("import time; time.sleep(60)", "was not ready within 0.2 s"),
])
def test_a_process_that_is_not_ready_fails_its_start_with_its_log(velorin_system, script,
                                                                  expected):
    with pytest.raises(velorin.testing.ProcessFailed) as caught:
        velorin_system.start_service([sys.executable, "-c", script], guard=0.2)
    assert expected in str(caught.value)
    if "status 3" in expected:
        assert "cannot start" in str(caught.value)


def test_a_client_run_by_the_system_reaches_its_service_manager(velorin_system, programs):
    velorin_system.start_service([programs.test_service, "t.here", "--echo"])
    result = velorin_system.run([programs.service_tool, "list"])
    assert result.returncode == 0
    assert "t.here: [velorin.test.ITestService]" in result.stdout
