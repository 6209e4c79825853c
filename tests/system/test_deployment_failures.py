"""Deployments that end part-way, a cloud that refuses the build's log lines, and a bundle too
large to hold in memory, each through a "deploy:advise" frame on the test broker against the
real Docker Engine and registry."""

import os
import zipfile
import zlib
from dataclasses import dataclass, field
from typing import Callable, Optional

import pytest
import yaml

from cloud.archives import DATE
from conftest import sanitized
from deployments import ADD_LOG, COMPLETED, FAILED, deploy, manifest, online_agent

PROGRAMS = "/agent/authenticated/programs"
PROGRAM = "demo"

RECEIVED = ("info", "Received deployment request. Agent version is 1.0.16.")
PULLING = ("info", "Pulling down image from Korvane's servers. This may take some time "
                   "depending on their size.")
STOPPING = ("info", "Stopping existing program, if required.")
STARTING = ("info", "Starting container {id} on device.")
DONE = ("info", "Done.")
UNBUNDLE_FAILED = ("error", "Deployment failed. Could not perform un-bundle step successfully.")
PULL_FAILED = ("error", "Deployment failed. Could not perform image pull step successfully.")
CREATE_FAILED = ("error",
                 "Deployment failed. Could not perform container create step successfully.")
START_FAILED = ("error",
                "Deployment failed. Could not perform container start step successfully.")

WRONG_PASSWORD = "not-the-password"
PULL_REFUSED = ("Failed to pull image: korvane/test-program:latest. Server responded with status "
                "code 500: unauthorized: authentication required")

# A repository of the test registry whose only tag is "v1": a pull of the bare name fetches
# every tag and succeeds, while a create from the bare name means ":latest", which the engine
# does not have.
TAGGED_ONLY = "korvane/tagged-only"


def build_record(cloud):
    """What the build learnt, in arrival order: ("info" or "error", text) for each log line
    (its "[Agent] " prefix checked and taken off), "failed" or "completed" for a status."""
    record = []
    for request in cloud.requests():
        if request.path == ADD_LOG:
            body = request.json()
            assert body["buildId"] == "build-1"
            assert body["message"].startswith("[Agent] ")
            record.append((body["buildLogType"], body["message"].removeprefix("[Agent] ")))
        elif request.path in (FAILED, COMPLETED):
            assert request.json() == {"buildId": "build-1"}
            record.append("failed" if request.path == FAILED else "completed")
    return record


def device_name(agent):
    return yaml.safe_load((agent.work / "config" / "default.yml").read_text())["device_name"]


def container_state(engine, name=PROGRAM):
    """The container's state and Id, or None when there is no such container."""
    result = engine.docker_result("inspect", "-f", "{{.State.Status}} {{.Id}}", name)
    return tuple(result.stdout.split()) if result.returncode == 0 else None


def push_tagged_only(engine):
    """Puts the test image into the registry as TAGGED_ONLY:v1 and leaves neither name in the
    engine, so the agent's pull fetches it."""
    auth = {"X-Registry-Auth": engine.registry_auth()}
    status, _ = engine.api("POST", f"/images/create?fromImage={engine.image}&tag=", headers=auth)
    assert status == 200
    tagged = f"{engine.registry}/{TAGGED_ONLY}"
    status, _ = engine.api("POST", f"/images/{engine.image}/tag?repo={tagged}&tag=v1")
    assert status == 201
    status, progress = engine.api("POST", f"/images/{tagged}/push?tag=v1", headers=auth)
    assert status == 200 and not any("error" in line for line in progress), progress
    engine.docker("rmi", "-f", f"{tagged}:v1", engine.image)


@pytest.fixture
def forget_tagged_only(engine):
    yield
    # The engine fixture removes only the test image's own name; this one would keep its
    # layers in the engine and spare the next test's pull its fetch.
    engine.docker_result("rmi", "-f", f"{engine.registry}/{TAGGED_ONLY}:v1")


@dataclass
class Failure:
    name: str
    # The build's record (see build_record); "{id}" stands for the created container's Id.
    record: list
    # Texts that some local log message holds.
    logs: list
    # The container's state afterwards, None for no container.
    state: Optional[str]
    # Whether the new bundle's file is in the program directory afterwards.
    extracted: bool
    programs: Optional[list] = None
    cloud_scripts: list = field(default_factory=list)  # (path, status, body) once online
    bundle_scripts: list = field(default_factory=list)  # cloud.bundles.script's keywords
    bundle: str = "bundle.zip"
    image_name: Optional[str] = None
    password: Optional[str] = None
    prepare: Optional[Callable] = None  # given the engine before the agent starts


FAILURES = [
    Failure(
        "device-programs-unavailable",
        record=[], logs=["Could not get device programs."], state=None, extracted=False,
        cloud_scripts=[(PROGRAMS, 500, {"message": "down"})],
    ),
    Failure(
        "wrong-registry-password",
        record=[RECEIVED, PULLING, PULL_FAILED, "failed"],
        logs=[PULL_REFUSED],
        state=None, extracted=True, password=WRONG_PASSWORD,
    ),
    Failure(
        "bundle-and-pull-fail",
        record=[RECEIVED, PULLING, UNBUNDLE_FAILED, "failed"],
        logs=["Failed to download ZIP: http://127.0.0.1:8447/bundles/missing.zip returned "
              "status 404 Not Found",
              PULL_REFUSED],
        state=None, extracted=False, bundle="missing.zip", password=WRONG_PASSWORD,
    ),
    Failure(
        # The status decides: the page is never read, and the run ends while the server would
        # still be sending it.
        "bundle-error-page-never-ends",
        record=[RECEIVED, PULLING, UNBUNDLE_FAILED, "failed"],
        logs=["Failed to download ZIP: http://127.0.0.1:8447/bundles/bundle.zip returned "
              "status 404 Not Found"],
        state=None, extracted=False,
        bundle_scripts=[{"status": 404, "endless": True}],
    ),
    Failure(
        "create-fails",
        record=[RECEIVED, PULLING, STOPPING, CREATE_FAILED, "failed"],
        logs=[f"Successfully pulled image: {TAGGED_ONLY}",
              "Failed to create container: Docker responded with status code 404: No such image: "
              f"{{registry}}/{TAGGED_ONLY}:latest"],
        state=None, extracted=True, image_name=TAGGED_ONLY, prepare=push_tagged_only,
    ),
    Failure(
        # Hard-realtime: the program runs under chrt and python, neither of which the busybox
        # image has.
        "start-fails",
        record=[RECEIVED, PULLING, STOPPING, STARTING, START_FAILED, "failed"],
        logs=["Hard realtime enabled.",
              "Failed to start container: Docker responded with status code 400: "],
        state="created", extracted=True,
        programs=[{"id": PROGRAM, "name": "Demo", "hardRealtime": True}],
    ),
    Failure(
        "build-log-rejected",
        record=[RECEIVED, PULLING, STOPPING, STARTING, DONE, "completed"],
        logs=["Could not inform cloud of build log message; 500, refused: Done.",
              "Container started successfully."],
        state="running", extracted=True,
        cloud_scripts=[(ADD_LOG, 500, "refused")],
    ),
]


@pytest.mark.parametrize("case", FAILURES, ids=lambda case: case.name)
def test_deployment_ends(case, make_cloud, make_agent, engine, forget_tagged_only):
    if case.prepare:
        case.prepare(engine)
    cloud, agent = online_agent(make_cloud, make_agent, engine, PROGRAM, programs=case.programs)
    for path, status, body in case.cloud_scripts:
        cloud.script(path, status=status, body=body)
    for script in case.bundle_scripts:
        cloud.bundles.script(case.bundle, **script)
    data = manifest(engine, cloud.bundles.url(case.bundle), PROGRAM, image_name=case.image_name,
                    password=case.password)

    deploy(cloud, data)

    state = container_state(engine)
    container_id = state[1] if state else "(no container)"
    expected = [entry if isinstance(entry, str) else (entry[0], entry[1].format(id=container_id))
                for entry in case.record]
    assert build_record(cloud) == expected
    assert (state[0] if state else None) == case.state
    messages = agent.messages()
    for text in (text.replace("{registry}", engine.registry) for text in case.logs):
        assert any(text in message for message in messages), "\n".join([text, *messages])
    assert not any(data["registry"]["password"] in message for message in messages)
    # The device name is written as soon as the device programs are in, so only the run that
    # could not get them leaves it as it was.
    renamed = case.record != []
    assert device_name(agent) == ("Line 2" if renamed else "Line 1")
    programs = engine.device_opt / "programs"
    message_file = programs / PROGRAM / "message.txt"
    assert message_file.exists() == case.extracted
    # Nothing of the download is left beside the program directory.
    assert {entry.name for entry in programs.iterdir()} <= {PROGRAM, "log_positions"}
    for request in cloud.bundles.requests(case.bundle):
        assert request.wait_done().outcome in ("answered", "client-gone")


BIG_SIZE = 200 * 1024 * 1024
BIG_ENTRY = "data/big.bin"
CHUNK = 1024 * 1024
MEMORY_LIMIT_KB = 8 * 1024
SANITIZER_LIMIT_KB = 64 * 1024


@pytest.fixture(scope="module")
def big_bundle(tmp_path_factory):
    """A stored 200 MB entry of random bytes, written a chunk at a time."""
    path = tmp_path_factory.mktemp("big-bundle") / "big.zip"
    with zipfile.ZipFile(path, "w") as archive:
        with archive.open(zipfile.ZipInfo(BIG_ENTRY, DATE), "w") as entry:
            for _ in range(BIG_SIZE // CHUNK):
                entry.write(os.urandom(CHUNK))
        crc = archive.getinfo(BIG_ENTRY).CRC
    return path, crc


def peak_kb(pid):
    """The process's peak resident memory (VmHWM), in kB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM for process {pid}")


def file_crc(path):
    crc = 0
    with path.open("rb") as source:
        while piece := source.read(CHUNK):
            crc = zlib.crc32(piece, crc)
    return crc


def test_large_bundle_is_not_held_in_memory(big_bundle, make_cloud, make_agent, engine):
    archive, crc = big_bundle
    # AddressSanitizer keeps freed blocks in quarantine (256 MB of them by default), which would
    # count every buffer the download went through; a build without it ignores the variable.
    cloud, agent = online_agent(make_cloud, make_agent, engine, PROGRAM,
                                env={"ASAN_OPTIONS": "quarantine_size_mb=0"})
    pid = agent.process.pid
    with open(f"/proc/{pid}/comm") as comm:
        assert comm.read().strip() == "korvane-agent"
    # Even without quarantine, the sanitizer's allocator and shadow add some 20 MB over the
    # 200 MB; its bound still fails a body held whole, the normal build's is the real figure.
    limit_kb = SANITIZER_LIMIT_KB if sanitized(pid) else MEMORY_LIMIT_KB
    before = peak_kb(pid)

    deploy(cloud, manifest(engine, cloud.bundles.add_file("big.zip", archive), PROGRAM))

    assert build_record(cloud)[-1] == "completed"
    grown = peak_kb(pid) - before
    assert grown < limit_kb, f"peak resident memory grew by {grown} kB"
    programs = engine.device_opt / "programs"
    extracted = programs / PROGRAM / BIG_ENTRY
    assert extracted.stat().st_size == BIG_SIZE
    assert file_crc(extracted) == crc
    # Nothing of the download is left beside the program directory.
    assert {entry.name for entry in programs.iterdir()} <= {PROGRAM, "log_positions"}


def test_a_program_id_that_names_the_log_positions_directory_is_refused(
        make_cloud, make_agent, engine):
    program = "log_positions"
    cloud, agent = online_agent(make_cloud, make_agent, engine, program)
    positions = engine.device_opt / "programs" / program
    positions.mkdir(exist_ok=True)
    record = '{"last_position":{"demo":{"timestamp":"1700000000000000"}},"refresh_tailing":false}'
    (positions / "demo.json").write_text(record)

    deploy(cloud, manifest(engine, cloud.bundles.url("bundle.zip"), program))

    assert build_record(cloud) == [RECEIVED, PULLING, UNBUNDLE_FAILED, "failed"]
    # The positions stay as they were, and nothing of the bundle lands among them.
    assert (positions / "demo.json").read_text() == record
    assert not (positions / "message.txt").exists()
    assert container_state(engine, program) is None
    assert any(message.startswith("Cannot unpack the bundle: the program id \"log_positions\"")
               for message in agent.messages()), agent.messages()
