"""The command line and start-up as a user sees them: version, help, the fatal configuration
exit, the start-up lines and the log level."""

import pytest

from conftest import VALID_CONFIG

FATAL_CONFIG = "Error: KVN-E10007 - The configuration YAML file is malformed or missing."


@pytest.mark.parametrize("word", ["version", "v"])
def test_version_prints_only_the_version(make_agent, word):
    agent = make_agent(word)
    # A configuration that would end the process if it were read.
    agent.write_config("agent_id: [unclosed\n")
    agent.start()
    assert agent.wait_exit() == 0
    assert agent.stdout == b"1.0.16\n"
    assert agent.stderr_lines == []


def test_version_from_an_empty_directory(make_agent):
    agent = make_agent("version", "extra", "words").start()
    assert agent.wait_exit() == 0
    assert agent.stdout == b"1.0.16\n"
    assert agent.stderr_lines == []


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help(make_agent, flag):
    agent = make_agent(flag).start()
    assert agent.wait_exit() == 0
    text = agent.stdout.decode()
    assert "Remote management agent for the Korvane service" in text
    assert "start" in text and "version" in text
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


@pytest.mark.parametrize(
    "value, info_written",
    [
        (None, True),
        ("trace", True),
        ("debug", True),
        ("info", True),
        ("warn", False),
        ("error", False),
        ("DEBUG", True),
        (" debug", True),
        ("off", True),
        ("", True),
    ],
)
def test_log_filter_level(make_agent, value, info_written):
    env = {} if value is None else {"LOG_FILTER_LEVEL": value}
    if info_written:
        agent = make_agent(env=env)
        agent.write_config(VALID_CONFIG)
        agent.start()
        agent.wait_for_message("Agent version 1.0.16")
        assert ("INFO", "Agent version 1.0.16") in agent.records()
    # The fatal line is written whatever the level.
    fatal = make_agent(env=env, name="fatal").start()
    assert fatal.wait_exit() == 1
    assert fatal.records() == [("ERROR", FATAL_CONFIG)]
