"""Authentication against the test cloud and the online/autonomous mode it decides."""

import json
import os
import subprocess
import time

import pytest

from cloud import TIMEOUT_SCALE
from conftest import DEFAULT_TIMEOUT, VALID_CONFIG
from leaks import AGENT_SECRET

ONLINE = "Transitioning from autonomous mode to online mode."
AUTONOMOUS = "Transitioning from online mode to autonomous mode."
# Headers the HTTP layer adds by itself; everything else the agent sends is asserted exactly.
TRANSPORT_HEADERS = {"host", "content-length"}


def app_headers(request):
    return [(n, v) for n, v in request.headers if n.lower() not in TRANSPORT_HEADERS]


def kernel_config():
    release = subprocess.run(["uname", "-r"], capture_output=True, text=True).stdout.strip()
    try:
        with open(f"/boot/config-{release}", encoding="utf-8") as file:
            return file.read()
    except FileNotFoundError:
        return ""


def test_authentication_request(cloud, make_agent):
    agent = make_agent(env={"LOG_FILTER_LEVEL": "debug"})
    agent.write_config(VALID_CONFIG)
    agent.start()
    request = cloud.wait_for_request("/agent/authenticate")
    assert request.method == "POST"
    assert request.query == ""
    assert app_headers(request) == [
        ("Content-Type", "application/json"),
        ("Accept", "application/json"),
    ]
    body = request.json()
    assert list(body) == [
        "agentId", "agentSecret", "agentVersion", "architecture",
        "deviceInfo", "kernelConfig", "machineId", "operatingSystem",
    ]
    # Compact: exactly what a compact writer makes of the same members.
    assert request.body == json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()
    assert body["agentId"] == "agent-1"
    assert body["agentSecret"] == AGENT_SECRET
    assert body["agentVersion"] == "1.0.16"
    assert body["architecture"] == "armv7"
    assert body["deviceInfo"] == subprocess.run(["uname", "-a"], capture_output=True,
                                                text=True).stdout
    assert body["kernelConfig"] == kernel_config()
    assert len(body["machineId"]) == 64 and set(body["machineId"]) <= set("0123456789abcdef")
    assert body["operatingSystem"] == "linux"
    agent.wait_for_message(ONLINE)
    # The same fingerprint on the next authentication.
    again = cloud.wait_for_request("/agent/authenticate", count=2)
    assert again.json()["machineId"] == body["machineId"]


def test_transitions_are_logged_once(cloud, make_agent):
    agent = make_agent(env={"LOG_FILTER_LEVEL": "debug"})
    agent.write_config(VALID_CONFIG)
    agent.start()
    agent.wait_for_message(ONLINE)
    first_online = len(cloud.requests("/agent/authenticate"))
    # A second success logs nothing.
    cloud.wait_for_request("/agent/authenticate", count=first_online + 1)

    cloud.script("/agent/authenticate", status=401, body={"message": "Agent is blocked"})
    agent.wait_for_message("Error: Agent is blocked")
    agent.wait_for_message(AUTONOMOUS)
    cloud.script("/agent/authenticate", status=503, body="busy")
    agent.wait_for_message(
        "Error: KVN-E10002 - Unhandled/unknown authentication error., 503. "
        "Dest: https://localhost:8443"
    )
    cloud.script("/agent/authenticate", status=None)  # back to the normal reply
    agent.wait_for_message(lambda m: agent.messages().count(ONLINE) == 2)

    messages = agent.messages()
    assert messages.count(ONLINE) == 2
    assert messages.count(AUTONOMOUS) == 1
    assert messages.index(ONLINE) < messages.index(AUTONOMOUS)
    assert not any(AGENT_SECRET in line for line in agent.stderr_lines)


def test_refused_at_start_stays_autonomous(cloud, make_agent):
    cloud.script("/agent/authenticate", status=401, body="not json")
    agent = make_agent(env={"LOG_FILTER_LEVEL": "trace"})
    agent.write_config(VALID_CONFIG)
    agent.start()
    cloud.wait_for_request("/agent/authenticate", count=2)
    messages = agent.messages()
    assert ONLINE not in messages and AUTONOMOUS not in messages
    # A 401 whose body is no message logs nothing about one.
    assert not any(m.startswith("Error:") for m in messages)


@pytest.mark.parametrize("cert", ["untrusted", "other-host", "self-signed"])
def test_certificate_must_verify(make_cloud, make_agent, cert):
    cloud = make_cloud(cert=cert)
    agent = make_agent(env={"LOG_FILTER_LEVEL": "trace"})
    agent.write_config(VALID_CONFIG)
    agent.start()
    # Two checker passes have come and gone: the TLS handshake never let a request through.
    agent_checks = lambda: len(cloud.handshakes()) >= 2  # noqa: E731
    deadline = time.monotonic() + DEFAULT_TIMEOUT
    while not agent_checks():
        assert time.monotonic() < deadline, "the agent never tried to connect"
        time.sleep(0.1)
    assert cloud.requests("/agent/authenticate") == []
    assert ONLINE not in agent.messages()
    assert agent.running()


def test_authentication_times_out_after_30_seconds(cloud, make_agent):
    cloud.script("/agent/authenticate", hold=True, times=1)
    agent = make_agent()
    agent.write_config(VALID_CONFIG)
    agent.start()
    held = cloud.wait_for_request("/agent/authenticate")
    # The held exchange is given up after 30 seconds and the next pass follows at once.
    second = cloud.wait_for_request("/agent/authenticate", count=2)
    waited = second.time - held.time
    assert 29 <= waited <= 30 + 10 * TIMEOUT_SCALE, waited
    assert held.wait_done().outcome == "client-gone"
    # No line for the time-out itself; the next pass succeeds.
    agent.wait_for_message(ONLINE)
    # The channel manager's start-up line comes between these, wherever its grants answer.
    messages = [m for m in agent.messages() if m != "Channel manager initialized successfully."]
    assert messages[:3] == ["Parameter 'c2c_reconnect_time' set to 4 seconds",
                            "Agent version 1.0.16", ONLINE]


def test_through_a_proxy(cloud, tinyproxy, make_agent):
    agent = make_agent(env={"HTTPS_PROXY": tinyproxy.url})
    agent.write_config(VALID_CONFIG)
    agent.start()
    agent.wait_for_message(ONLINE)
    tinyproxy.wait_for_log("CONNECT localhost:8443")


@pytest.mark.parametrize("no_proxy", ["localhost", ".localhost,example.com", "*"])
def test_no_proxy_goes_direct(cloud, tinyproxy, make_agent, no_proxy):
    agent = make_agent(env={"https_proxy": tinyproxy.url, "NO_PROXY": no_proxy})
    agent.write_config(VALID_CONFIG)
    agent.start()
    agent.wait_for_message(ONLINE)
    assert "CONNECT" not in tinyproxy.log()


def test_deleted_configuration_ends_the_agent(cloud, make_agent):
    agent = make_agent()
    agent.write_config(VALID_CONFIG)
    agent.start()
    agent.wait_for_message(ONLINE)
    os.unlink(agent.work / "config" / "default.yml")
    assert agent.wait_exit() == 1
    assert agent.records()[-1] == (
        "ERROR", "Error: KVN-E10007 - The configuration YAML file is malformed or missing."
    )


def test_missing_identity_key_ends_the_agent_at_authentication(cloud, make_agent):
    agent = make_agent()
    agent.write_config('agent_id: "agent-1"\n')
    agent.start()
    assert agent.wait_exit() == 1
    assert agent.records()[-1] == (
        "ERROR", "Error: KVN-E10009 - The configuration YAML file is missing the Agent secret key."
    )
