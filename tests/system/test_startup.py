"""The command line and start-up as a user sees them: version, help, the fatal configuration
exit, the start-up lines and the log level."""

import pytest

from conftest import VALID_CONFIG

FATAL_CONFIG = "Error: KVN-E10007 - The configuration YAML file is malformed or missing."
ONLINE = "Transitioning from autonomous mode to online mode."

STARTS, VERSION, HELP = "starts", "version", "help"

# Only the first word chooses; every later word is ignored, a command word or "--help" too.
COMMAND_LINES = [
    pytest.param((), STARTS, id="no-word"),
    pytest.param(("start",), STARTS, id="start"),
    pytest.param(("s",), STARTS, id="s"),
    pytest.param(("run",), STARTS, id="unknown-word"),
    pytest.param(("--verbose",), STARTS, id="unknown-flag"),
    pytest.param(("run", "version"), STARTS, id="unknown-word-then-version"),
    pytest.param(("start", "version"), STARTS, id="start-version"),
    pytest.param(("s", "v"), STARTS, id="s-v"),
    pytest.param(("start", "--help"), STARTS, id="start-help"),
    pytest.param(("s", "-h"), STARTS, id="s-h"),
    pytest.param(("start", "extra", "words"), STARTS, id="start-extra-words"),
    pytest.param(("version",), VERSION, id="version"),
    pytest.param(("v",), VERSION, id="v"),
    pytest.param(("version", "extra", "words"), VERSION, id="version-extra-words"),
    pytest.param(("v", "start"), VERSION, id="v-start"),
    pytest.param(("version", "--help"), VERSION, id="version-help"),
    pytest.param(("-h",), HELP, id="h"),
    pytest.param(("--help",), HELP, id="help"),
]


@pytest.mark.parametrize("args, outcome", COMMAND_LINES)
def test_command_line(make_agent, args, outcome):
    agent = make_agent(*args)
    # A configuration that ends the process once it is read, so a start shows as that exit,
    # and the version and the help show that they never read it.
    agent.write_config("agent_id: [unclosed\n")
    agent.start()
    if outcome == STARTS:
        assert agent.wait_exit() == 1
        assert agent.records() == [("ERROR", FATAL_CONFIG)]
        assert agent.stdout == b""
        return
    assert agent.wait_exit() == 0
    assert agent.stderr_lines == []
    if outcome == VERSION:
        assert agent.stdout == b"1.0.16\n"
    else:
        text = agent.stdout.decode()
        assert "Remote management agent for the Korvane service" in text
        assert "start" in text and "version" in text


def test_version_from_an_empty_directory(make_agent):
    agent = make_agent("version", "extra", "words").start()
    assert agent.wait_exit() == 0
    assert agent.stdout == b"1.0.16\n"
    assert agent.stderr_lines == []


@pytest.mark.parametrize(
    "config",
    [
        pytest.param(None, id="missing"),
        pytest.param("agent_id: [unclosed\n", id="malformed"),
        pytest.param('agent_id: "a"\n---\nagent_id: "b"\n', id="two-documents"),
        pytest.param("just a scalar\n", id="not-a-mapping"),
    ],
)
@pytest.mark.parametrize("args", [(), ("start",), ("s",), ("run",), ("run", "version")])
def test_unusable_configuration_is_fatal(make_agent, config, args):
    agent = make_agent(*args)
    if config is not None:
        agent.write_config(config)
    agent.start()
    assert agent.wait_exit() == 1
    assert agent.records() == [("ERROR", FATAL_CONFIG)]
    assert agent.stdout == b""


def test_valid_configuration_starts_and_keeps_running(make_agent):
    agent = make_agent("start")
    agent.write_config(VALID_CONFIG)
    agent.start()
    agent.wait_for_message("Agent version 1.0.16")
    messages = agent.messages()
    parameter = messages.index("Parameter 'c2c_reconnect_time' set to 4 seconds")
    assert parameter < messages.index("Agent version 1.0.16")
    assert agent.running()
    # Still up a while later: the main thread idles instead of returning.
    with pytest.raises(Exception):
        agent.wait_exit(timeout=2)
    assert agent.running()


# The values themselves are the unit tests' table; these two show that the agent reads the
# variable: unset, start-up and the online transition are logged at Info; at "error" nothing
# but the fatal line is written.
@pytest.mark.parametrize(
    "value, info_written",
    [pytest.param(None, True, id="unset"), pytest.param("error", False, id="error")],
)
def test_log_filter_level(cloud, make_agent, value, info_written):
    env = {"LOG_FILTER_LEVEL": value}
    agent = make_agent(env=env)
    agent.write_config(VALID_CONFIG)
    agent.start()
    # The second authentication comes a period after the first went through and the agent
    # turned online.
    cloud.wait_for_request("/agent/authenticate", count=2)
    assert agent.running()
    if info_written:
        agent.wait_for_message(ONLINE)
        assert ("INFO", "Agent version 1.0.16") in agent.records()
    else:
        assert {level for level, _ in agent.records()} <= {"ERROR"}
    fatal = make_agent(env=env, name="fatal").start()
    assert fatal.wait_exit() == 1
    assert fatal.records() == [("ERROR", FATAL_CONFIG)]
