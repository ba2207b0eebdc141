# The examples of docs/python.md, run as their readers run them: the module generated from
# docs/examples/greeting.vif, the Python greeter, and its clients (the Python ones and the C++
# velorin-interface).
import os
import shutil
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                        "examples")


@pytest.fixture
def examples(programs, tmp_path):
    """The Python examples in a folder with the module generated beside them."""
    folder = tmp_path / "python"
    shutil.copytree(os.path.join(EXAMPLES, "python"), folder)
    subprocess.run([programs.ifgen, "--python", "--output-dir", str(folder),
                    os.path.join(EXAMPLES, "greeting.vif")], check=True)
    return folder


def run(velorin_system, examples, script, *arguments):
    env = velorin_system.env
    env["PYTHONPATH"] = os.pathsep.join([str(examples), env.get("PYTHONPATH", "")])
    return velorin_system.run([sys.executable, str(examples / script), *arguments], env=env,
                              cwd=examples)


def test_the_python_greeter_answers_the_python_client(velorin_system, examples):
    env = velorin_system.env
    env["PYTHONPATH"] = os.pathsep.join([str(examples), env.get("PYTHONPATH", "")])
    velorin_system.start_python_service(str(examples / "greeter.py"), env=env)
    result = run(velorin_system, examples, "greet.py", "Mara", "Tomas")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Hello, Mara!", "heard: Mara", "Hello, Tomas!", "heard: Tomas",
        "pause: no answer within 0.2 s", "pause(-1): bad value"]


def test_the_dynamic_client_and_the_interface_tool_call_the_python_greeter(
        velorin_system, examples, programs):
    env = velorin_system.env
    env["PYTHONPATH"] = os.pathsep.join([str(examples), env.get("PYTHONPATH", "")])
    velorin_system.start_python_service(str(examples / "greeter.py"), env=env)
    result = run(velorin_system, examples, "call.py", "example.greeter", "greet", '"you"')
    assert (result.returncode, result.stdout) == (0, "Hello, you!\n"), result.stderr
    tool = velorin_system.run([programs.interface_tool, "call", "example.greeter", "greet", "me"])
    assert (tool.returncode, tool.stdout) == (0, "greeting: Hello, me!\n"), tool.stderr


def test_the_asyncio_client_greets_at_once_and_cancels(velorin_system, examples):
    env = velorin_system.env
    env["PYTHONPATH"] = os.pathsep.join([str(examples), env.get("PYTHONPATH", "")])
    velorin_system.start_python_service(str(examples / "greeter.py"), env=env)
    result = run(velorin_system, examples, "greet_async.py", "Mara", "Tomas", "Ines")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Hello, Mara!", "Hello, Tomas!", "Hello, Ines!", "pause: no answer within 0.2 s",
        "pause: cancelled after 0.2 s"]
