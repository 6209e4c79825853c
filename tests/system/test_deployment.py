"""The deployment run of a "deploy:advise" command against the real Docker Engine and registry:
the cloud build's lines and status, the container the engine holds afterwards, the program's
log channel, a redeployment over a running container and the create bodies of normal and
hard-realtime programs."""

import base64
import calendar
import json
import time
from dataclasses import dataclass
from typing import Optional

import pytest

from cloud.archives import zip_archive
from conftest import LINE, wait_until
from deployments import (
    ADD_LOG, COMPLETED, DEPLOY_TIMEOUT, FAILED, build_lines, deploy, manifest, online_agent,
)
from leaks import AGENT_SECRET

PROGRAMS_DIR = "/opt/korvane/programs"
REALTIME_CMD = ["chrt", "-r", "99", "python", "-u", "./init.py"]
START_FAILED = "Deployment failed. Could not perform container start step successfully."


def road_lines(build_id, container_id):
    """The cloud lines of a deployment that ran to its end, in order."""
    return [(build_id, "info", "[Agent] " + text) for text in (
        "Received deployment request. Agent version is 1.0.16.",
        "Pulling down image from Korvane's servers. This may take some time depending on their "
        "size.",
        "Stopping existing program, if required.",
        f"Starting container {container_id} on device.",
        "Done.",
    )]


def inspect(engine, name):
    status, body = engine.api("GET", f"/containers/{name}/json")
    assert status == 200, f"inspect {name}: {status} {body}"
    return body


def image_cmd(engine):
    return json.loads(engine.docker("image", "inspect", "-f", "{{json .Config.Cmd}}",
                                    engine.image))


def labels(visible, url, icon, name):
    return {"kvn.app.isVisible": visible, "kvn.app.appUrl": url, "kvn.app.appIcon": icon,
            "kvn.app.appName": name}


def container_logs(engine, name):
    return engine.docker_result("logs", name).stdout


def config_values(agent):
    """The keys of the agent's flat configuration file, with their values unquoted."""
    values = {}
    for line in (agent.work / "config" / "default.yml").read_text().splitlines():
        key, _, value = line.partition(":")
        values[key.strip()] = json.loads(value) if value.strip().startswith('"') else value.strip()
    return values


def statuses(cloud, path):
    return [record.json() for record in cloud.requests(path)]


def timed_records(agent):
    """(second of the log line, message) of each one-line record, in order."""
    found = []
    for line in list(agent.stderr_lines):
        match = LINE.match(line)
        if match:
            found.append((calendar.timegm(time.strptime(match.group(1), "%Y-%m-%dT%H:%M:%SZ")),
                          match.group(3)))
    return found


def after(messages, first):
    """The messages from the last one equal to `first` on."""
    return messages[len(messages) - 1 - messages[::-1].index(first):]


def in_order(messages, *wanted):
    """Whether `wanted` appear in `messages` in this order (others may lie between)."""
    rest = iter(messages)
    return all(any(message == item for message in rest) for item in wanted)


def channel_entries(cloud, program_id):
    """(body, createdAt, frame bytes) of each text frame on the program's log channel."""
    entries = []
    for frame in cloud.channels[f"program-log-channel-{program_id}"].frames("text"):
        inner = json.loads(base64.b64decode(json.loads(frame.payload)["payload"]))
        entries.append((inner["body"], inner["createdAt"], frame.payload))
    return entries


def frame_bytes(body, created_at):
    inner = json.dumps({"body": body, "createdAt": created_at}, separators=(",", ":"))
    outer = {"payload": base64.b64encode(inner.encode()).decode()}
    return json.dumps(outer, separators=(",", ":")).encode()


def test_the_whole_road_then_a_redeployment_over_the_running_container(
        make_cloud, make_agent, engine):
    # The pull's credentials are the case that standard Base64 would break: their JSON, as the
    # agent writes it, encodes with a "/" or "+".
    credentials = json.dumps({
        "username": engine.user, "password": engine.password, "auth": None, "email": None,
        "serveraddress": engine.registry + "/", "identitytoken": None, "registrytoken": None,
    }, separators=(",", ":"))
    assert set(base64.b64encode(credentials.encode()).decode()) & {"+", "/"}

    cloud, agent = online_agent(make_cloud, make_agent, engine, "road")
    # The completion is held so that the acknowledgement can be looked for while it is open.
    cloud.script(COMPLETED, hold=True, times=1)
    data = manifest(engine, cloud.bundles.url("bundle.zip"), "road", name="Road")
    delivered = time.time()
    message = cloud.broker.deliver({"type": "deploy:advise", "data": data})
    completion = cloud.wait_for_request(COMPLETED, timeout=DEPLOY_TIMEOUT)
    assert [ack.message_id for ack in cloud.broker.acks()] == []
    cloud.release(COMPLETED)
    ack = cloud.broker.wait_for_ack(message)
    assert ack.time > completion.time
    assert completion.json() == {"buildId": "build-1"}

    first = inspect(engine, "road")
    assert build_lines(cloud) == road_lines("build-1", first["Id"])
    assert cloud.requests(ADD_LOG)[-1].time < completion.time
    assert statuses(cloud, FAILED) == []
    assert first["State"]["Running"] is True
    assert first["Config"]["Image"] == engine.image
    assert first["Config"]["Cmd"] == image_cmd(engine)
    assert first["Config"]["Labels"] == labels("true", "none", "none", "Road")
    host = first["HostConfig"]
    assert host["Privileged"] is True
    assert host["NetworkMode"] == "host"
    assert host["RestartPolicy"] == {"Name": "always", "MaximumRetryCount": 0}
    assert host["Binds"] == [f"{PROGRAMS_DIR}/road:/usr/src/app:rw"]
    wait_until(lambda: "hello from the bundle\n" in container_logs(engine, "road"),
               what="the bundle's message in the container's output")

    assert config_values(agent) == {
        "agent_id": "agent-1", "agent_secret": AGENT_SECRET, "device_name": "Line 2"}

    # The banner first, then (once the cleared flag has restarted shipping) the program's own
    # output from the start of its log.
    wait_until(lambda: len(channel_entries(cloud, "road")) >= 4,
               what="the banner and three lines of the program on its channel")
    entries = channel_entries(cloud, "road")
    body, created_at, payload = entries[0]
    assert body == "########### Deployment ID build-1 Deployed #############"
    assert delivered * 1e9 <= created_at <= completion.wall_time * 1e9
    assert payload == frame_bytes(body, created_at)
    assert [entry[0] for entry in entries[1:4]] == [
        "hello from the bundle\n", "line 0\n", "line 1\n"]

    # Without an old container nothing waited.
    assert "No container with name road found." in agent.messages()
    assert "Mandatory sleep of 8 seconds" not in agent.messages()

    # A second deployment of the program while its container runs, with a new bundle.
    cloud.bundles.add("bundle.zip", zip_archive([("message.txt", b"the second bundle\n")]))
    deploy(cloud, manifest(engine, cloud.bundles.url("bundle.zip"), "road", name="Road",
                           build_id="build-2"))
    second = inspect(engine, "road")
    assert second["Id"] != first["Id"]
    assert engine.api("GET", f"/containers/{first['Id']}/json")[0] == 404
    assert [line for line in build_lines(cloud) if line[0] == "build-2"] == road_lines(
        "build-2", second["Id"])
    assert statuses(cloud, COMPLETED) == [{"buildId": "build-1"}, {"buildId": "build-2"}]
    messages = after(agent.messages(), "Parsing manifest as part of advisory to start deployment.")
    assert in_order(messages, "Attempting to remove container road.",
                    "Container with name road exists, starting removal.",
                    "Mandatory sleep of 8 seconds", "Successfully removed container road.",
                    f"Setting bind path to {PROGRAMS_DIR}/road:/usr/src/app:rw",
                    "Container started successfully.")
    # The 10-second wait before the removal, on the log's whole seconds.
    stamps = {message: stamp for stamp, message in timed_records(agent)}
    assert (stamps["Successfully removed container road."]
            - stamps["Mandatory sleep of 8 seconds"]) >= 10
    wait_until(lambda: "the second bundle\n" in container_logs(engine, "road"),
               what="the new bundle's message in the new container's output")
    assert second["State"]["Running"] is True


@dataclass
class CreateCase:
    name: str
    hard_realtime: list  # "hardRealtime" of the two device-program entries; None: no such key
    accessibility: dict
    cmd: Optional[list]  # None: the image's own
    labels: dict
    starts: bool = True


CREATE_CASES = [
    CreateCase(
        name="the-later-entry-makes-it-hard-realtime",
        hard_realtime=[False, True],
        accessibility={"isVisibleOnDeviceAppScreen": False},
        cmd=REALTIME_CMD,
        labels=labels("false", "none", "none", "Create"),
        # The test image has neither chrt nor python.
        starts=False,
    ),
    CreateCase(
        name="the-later-entry-makes-it-normal",
        hard_realtime=[True, None],
        accessibility={"isVisibleOnDeviceAppScreen": True, "deviceScreenAppUrl": "",
                       "appIcon": None},
        cmd=None,
        labels=labels("true", "", "none", "Create"),
    ),
]


@pytest.mark.parametrize("case", CREATE_CASES, ids=lambda case: case.name)
def test_create_bodies_on_the_engine(make_cloud, make_agent, engine, case):
    programs = []
    for flag in case.hard_realtime:
        entry = {"id": "create", "name": "Create"}
        if flag is not None:
            entry["hardRealtime"] = flag
        programs.append(entry)
    cloud, agent = online_agent(make_cloud, make_agent, engine, "create",
                                programs=[{"id": "other", "name": "Other", "hardRealtime": True},
                                          *programs])
    deploy(cloud, manifest(engine, cloud.bundles.url("bundle.zip"), "create", name="Create",
                           accessibility=case.accessibility))

    created = inspect(engine, "create")
    assert created["Config"]["Cmd"] == (image_cmd(engine) if case.cmd is None else case.cmd)
    assert created["Config"]["Labels"] == case.labels
    assert created["State"]["Running"] is case.starts
    bind = f"Setting bind path to {PROGRAMS_DIR}/create:/usr/src/app:rw"
    messages = agent.messages()
    if case.cmd is None:
        assert bind in messages and "Hard realtime enabled." not in messages
    else:
        assert in_order(messages, bind, "Hard realtime enabled.")
    lines = road_lines("build-1", created["Id"])
    if not case.starts:
        lines[-1] = ("build-1", "error", "[Agent] " + START_FAILED)
    assert build_lines(cloud) == lines
    ended = [{"buildId": "build-1"}]
    assert statuses(cloud, COMPLETED) == (ended if case.starts else [])
    assert statuses(cloud, FAILED) == ([] if case.starts else ended)


def test_a_build_id_given_twice_deploys_with_the_second(make_cloud, make_agent, engine):
    cloud, _ = online_agent(make_cloud, make_agent, engine, "twice")
    data = manifest(engine, cloud.bundles.url("bundle.zip"), "twice", build_id="first-build")
    text = json.dumps({"type": "deploy:advise", "data": data})
    once = '"buildId": "first-build"'
    assert text.count(once) == 1
    text = text.replace(once, once + ', "buildId": "second-build"')
    message = cloud.broker.deliver(text)
    cloud.broker.wait_for_ack(message, timeout=DEPLOY_TIMEOUT)

    container = inspect(engine, "twice")
    assert build_lines(cloud) == road_lines("second-build", container["Id"])
    assert statuses(cloud, COMPLETED) == [{"buildId": "second-build"}]
