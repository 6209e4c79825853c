"""Program control and the program-state report against the real Docker Engine and registry."""

import base64
import json
import time

import pytest

from conftest import VALID_CONFIG, wait_until
from docker_env import make_container
from leaks import AGENT_SECRET

ONLINE = "Transitioning from autonomous mode to online mode."


def state_of(engine, name):
    return engine.docker("inspect", "-f", "{{.State.Status}}", name).strip()


@pytest.fixture
def docker_agent(make_cloud, make_agent, engine):
    def start(**cloud_args):
        cloud = make_cloud(**cloud_args)
        agent = make_agent(env={"LOG_FILTER_LEVEL": "debug"}, docker=engine)
        agent.write_config(VALID_CONFIG)
        agent.start()
        agent.wait_for_message(ONLINE)
        cloud.broker.wait_for_connection()
        return cloud, agent

    return start


def test_stop_start_remove(docker_agent, engine):
    make_container(engine, "prog-1")
    cloud, agent = docker_agent()
    broker = cloud.broker

    stop = broker.deliver({"type": "request:stop-program", "data": {"programId": "prog-1"}})
    broker.wait_for_ack(stop)
    agent.wait_for_message("Container with name prog-1 exists, stopping.")
    wait_until(lambda: state_of(engine, "prog-1") == "exited", what="stopped")
    assert "Attempting to stop program 'prog-1'." in agent.messages()

    start = broker.deliver({"type": "request:start-program", "data": ["prog-1"]})
    broker.wait_for_ack(start)
    agent.wait_for_message("Container with name prog-1 exists, starting.")
    assert state_of(engine, "prog-1") == "running"
    positions = agent.opt / "programs" / "log_positions" / "prog-1.json"
    wait_until(positions.exists, what="position file")
    record = json.loads(positions.read_text())
    assert record["refresh_tailing"] is False
    stamp = int(record["last_position"]["prog-1"]["timestamp"])
    assert abs(stamp - time.time() * 1_000_000) < 120 * 1_000_000

    remove = broker.deliver({"type": "request:remove-program", "data": {"programId": "prog-1"}})
    agent.wait_for_message("Mandatory sleep of 8 seconds")
    began = time.monotonic()
    agent.wait_for_message("Successfully removed container prog-1.")
    assert time.monotonic() - began >= 9
    assert engine.docker_result("inspect", "prog-1").returncode != 0
    # A removal is never acknowledged.
    sentinel = broker.deliver({"type": "sentinel"})
    broker.wait_for_ack(sentinel)
    assert remove not in [a.message_id for a in broker.acks()]


def test_commands_for_a_program_without_a_container(docker_agent, engine):
    cloud, agent = docker_agent()
    broker = cloud.broker
    for kind in ("request:stop-program", "request:start-program"):
        broker.wait_for_ack(broker.deliver({"type": kind, "data": {"programId": "ghost"}}))
    broker.deliver({"type": "request:remove-program", "data": {"programId": "ghost"}})
    agent.wait_for_message("No container with name ghost found.")
    messages = agent.messages()
    assert "Attempting to remove container ghost." in messages
    assert "Mandatory sleep of 8 seconds" not in messages
    assert not any("exists" in m for m in messages)


@pytest.mark.parametrize("data, line", [
    ({"programId": 17}, "Got an advisory to stop a program but could not deserialize the request."),
    ([], "Got an advisory to stop a program but could not deserialize the request."),
    (["a", "b"], "Got an advisory to stop a program but could not deserialize the request."),
])
def test_unreadable_program_command(docker_agent, data, line):
    cloud, agent = docker_agent()
    message = cloud.broker.deliver({"type": "request:stop-program", "data": data})
    cloud.broker.wait_for_ack(message)
    agent.wait_for_message(line)


def test_program_state_report(docker_agent, engine):
    make_container(engine, "prog-a")
    make_container(engine, "unlisted")
    created = json.loads(engine.docker("inspect", "prog-a"))[0]["Created"]
    programs = [{"id": "prog-a", "name": "Program A"}, {"id": "prog-b", "name": "Program B"}]
    cloud, agent = docker_agent(programs=programs)
    report = cloud.wait_for_request("/agent/authenticated/programs/report-status")
    body = json.loads(report.body)
    a_created = body["programs"][0]["createdAt"]
    assert report.body == (
        b'{"programs":[{"id":"prog-a","name":"Program A","state":"running","createdAt":%d},'
        b'{"id":"prog-b","name":"Program B","state":"not-deployed","createdAt":null}]}' % a_created)
    assert created.startswith(time.strftime("%Y-%m-%dT%H:%M", time.gmtime(a_created)))
    headers = [(n, v) for n, v in report.headers if n.lower() not in ("host", "content-length")]
    assert headers == [("Content-Type", "application/json"), ("Accept", "application/json"),
                       ("Agent-Id", "agent-1"), ("Agent-Secret", AGENT_SECRET)]

    cloud.script("/agent/authenticated/programs/report-status", status=500, body="db down")
    agent.wait_for_message(
        "KVN-E10011 - Cannot notify the server of the local system state.. db down")


def test_no_report_for_an_empty_list_or_while_autonomous(docker_agent, engine):
    cloud, agent = docker_agent()
    cloud.wait_for_request("/agent/authenticated/programs", count=2)
    assert cloud.requests("/agent/authenticated/programs/report-status") == []

    cloud.programs = [{"id": "prog-a", "name": "Program A"}]
    # The command's report is sent before the command is acknowledged.
    message = cloud.broker.deliver({"type": "request:program-overview", "data": 42})
    cloud.broker.wait_for_ack(message)
    assert len(cloud.requests("/agent/authenticated/programs/report-status")) >= 1

    cloud.script("/agent/authenticate", status=401, body={"message": "paused"})
    agent.wait_for_message("Transitioning from online mode to autonomous mode.")
    # A pass that read the mode before the change may still finish; one checker pass later
    # it has, and from then on the reporter only ticks (two more passes: over 5 seconds).
    seen = len(cloud.requests("/agent/authenticate"))
    cloud.wait_for_request("/agent/authenticate", count=seen + 1)
    reports = len(cloud.requests("/agent/authenticated/programs/report-status"))
    cloud.wait_for_request("/agent/authenticate", count=seen + 3)
    assert len(cloud.requests("/agent/authenticated/programs/report-status")) == reports


def test_pull_image(engine, run_driver):
    # Credentials whose standard Base64 would hold "+" or "/", which the Engine cannot read.
    credentials = json.dumps({"username": engine.user, "password": engine.password, "auth": None,
                              "email": None, "serveraddress": engine.registry + "/",
                              "identitytoken": None, "registrytoken": None},
                             separators=(",", ":"))
    standard = base64.b64encode(credentials.encode()).decode()
    assert "+" in standard or "/" in standard
    env = {"DOCKER_HOST": engine.docker_host}
    registry = engine.registry + "/"
    image = engine.image.split("/", 1)[1]
    run = run_driver("pull", image, registry, engine.user, engine.password, env=env)
    assert run.stdout.strip() == "ok"
    assert ("INFO", f"Successfully pulled image: {image}") in run.records()

    engine.docker("rmi", engine.image)
    run = run_driver("pull", image, registry, engine.user, "wrong", env=env)
    assert run.stdout.strip() == "error"
    assert ("ERROR", f"Failed to pull image: {image}. Server responded with status code 500: "
                     "unauthorized: authentication required") in run.records()


def test_list_containers(engine, run_driver):
    make_container(engine, "running-one")
    make_container(engine, "created-one", start=False)
    run = run_driver("list", env={"DOCKER_HOST": engine.docker_host})
    listed = json.loads(run.stdout)
    assert listed["running-one"]["state"] == "running"
    assert listed["created-one"]["state"] == "created"
    assert isinstance(listed["running-one"]["created"], int)


def test_without_a_running_engine(make_cloud, make_agent):
    cloud = make_cloud(programs=[{"id": "prog-a", "name": "Program A"}])
    agent = make_agent()  # no engine behind /var/run/docker.sock
    agent.write_config(VALID_CONFIG)
    agent.start()
    agent.wait_for_message("Agent version 1.0.16")
    agent.wait_for_message(ONLINE)
    # The report's pass ends with a line and sends nothing.
    agent.wait_for_message(lambda m: m.startswith("Could not list the local containers: "))
    cloud.broker.wait_for_connection()
    message = cloud.broker.deliver({"type": "request:stop-program", "data": {"programId": "p"}})
    cloud.broker.wait_for_ack(message)
    agent.wait_for_message(lambda m: m.startswith("Could not list the containers: "))
    # A remove after a failed listing ends with the failure: it does not report a missing
    # container. It is never acknowledged, so a later command marks its end.
    cloud.broker.deliver({"type": "request:remove-program", "data": {"programId": "p"}})
    sentinel = cloud.broker.deliver({"type": "no-such:command"})
    cloud.broker.wait_for_ack(sentinel)
    assert "Attempting to remove container p." in agent.messages()
    assert len([m for m in agent.messages() if m.startswith("Could not list the containers: ")]) == 2
    assert "No container with name p found." not in agent.messages()
    assert cloud.requests("/agent/authenticated/programs/report-status") == []
    assert agent.running()
