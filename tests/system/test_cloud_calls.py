"""The agent API calls other than authentication, each run once through the test driver against
the test cloud: the device's programs, build-log lines and build status."""

import json

import pytest

from leaks import AGENT_SECRET

TRANSPORT_HEADERS = {"host", "content-length"}
IDENTITY_HEADERS = [
    ("Content-Type", "application/json"),
    ("Accept", "application/json"),
    ("Agent-Id", "agent-1"),
    ("Agent-Secret", AGENT_SECRET),
]
UNKNOWN = "Error: KVN-E10002 - Unhandled/unknown authentication error."


def app_headers(request):
    return [(n, v) for n, v in request.headers if n.lower() not in TRANSPORT_HEADERS]


@pytest.mark.parametrize(
    "status, body, printed, log",
    [
        pytest.param(
            200,
            {"programs": [{"id": "b", "name": "B", "hardRealtime": True},
                          {"id": "a", "name": "A", "extra": [1]}]},
            [{"id": "b", "name": "B", "hardRealtime": True},
             {"id": "a", "name": "A", "hardRealtime": False}],
            [], id="programs-in-order"),
        pytest.param(200, {"programs": []}, [], [], id="empty-list"),
        pytest.param(200, {"programs": [{"id": "a"}]}, None, [], id="program-without-name"),
        pytest.param(401, {"message": "Unknown agent"}, None, [("ERROR", "Error: Unknown agent")],
                     id="refused"),
        pytest.param(401, "not json", None, [], id="refused-without-message"),
        pytest.param(500, {"message": "x"}, None, [("ERROR", UNKNOWN)], id="other-status"),
    ],
)
def test_device_programs(cloud, run_driver, status, body, printed, log):
    cloud.script("/agent/authenticated/programs", status=status, body=body)
    run = run_driver("programs", env={"LOG_FILTER_LEVEL": "trace"})
    assert run.status == 0
    assert run.stdout.strip() == ("none" if printed is None else json.dumps(printed, separators=(",", ":")))
    assert run.records() == log
    request = cloud.wait_for_request("/agent/authenticated/programs")
    assert request.method == "GET"
    assert app_headers(request) == IDENTITY_HEADERS
    assert request.body == b""


def test_device_programs_without_a_cloud(run_driver):
    run = run_driver("programs")
    assert run.stdout.strip() == "none"
    assert run.records() == [("ERROR", UNKNOWN)]


def test_info_line(cloud, run_driver):
    run = run_driver("build-log", "build-7", "Done.", "info")
    assert run.stdout.strip() == "ok"
    (request,) = cloud.requests()
    assert (request.method, request.path) == ("POST", "/agent/authenticated/builds/add-log")
    assert app_headers(request) == IDENTITY_HEADERS
    assert request.body == b'{"buildId":"build-7","buildLogType":"info","message":"[Agent] Done."}'
    assert run.records() == [("INFO", "Informed cloud of build log message: Done.")]


def test_accepted_error_line_marks_the_build_failed(cloud, run_driver):
    run = run_driver("build-log", "build-7", "Deployment failed.", "error")
    assert run.stdout.strip() == "ok"
    add_log, failed = cloud.requests()
    assert add_log.path == "/agent/authenticated/builds/add-log"
    assert json.loads(add_log.body)["buildLogType"] == "error"
    assert failed.path == "/agent/authenticated/builds/set-status/failed"
    assert app_headers(failed) == IDENTITY_HEADERS
    assert failed.body == b'{"buildId":"build-7"}'
    assert run.records() == [
        ("INFO", "Informed cloud of build log message: Deployment failed."),
        ("INFO", "Informed cloud of build deployment failure."),
    ]


def test_refused_error_line_is_only_logged(cloud, run_driver):
    cloud.script("/agent/authenticated/builds/add-log", status=500, body="database down")
    run = run_driver("build-log", "build-7", "Deployment failed.", "error")
    assert run.stdout.strip() == "ok"
    assert [r.path for r in cloud.requests()] == ["/agent/authenticated/builds/add-log"]
    assert run.records() == [
        ("ERROR", "Could not inform cloud of build log message; 500, database down: "
                  "Deployment failed."),
    ]


@pytest.mark.parametrize(
    "command, path, accepted, refused",
    [
        ("build-completed", "/agent/authenticated/builds/set-status/completed",
         "Informed cloud of build deployment completion.",
         "Could not inform cloud of build deployment completion; 404, no such build."),
        ("build-failed", "/agent/authenticated/builds/set-status/failed",
         "Informed cloud of build deployment failure.",
         "Could not inform cloud of build deployment failure; 404, no such build."),
    ],
)
def test_build_status(cloud, run_driver, command, path, accepted, refused):
    run = run_driver(command, "build-9")
    assert run.records() == [("INFO", accepted)]
    assert cloud.requests()[-1].body == b'{"buildId":"build-9"}'
    cloud.script(path, status=404, body="no such build")
    run = run_driver(command, "build-9")
    assert run.stdout.strip() == "ok"
    assert run.records() == [("ERROR", refused)]


def test_unsent_line_is_an_error_without_a_log_line(run_driver):
    run = run_driver("build-log", "build-7", "Done.", "info")
    assert run.stdout.startswith("error: ")
    assert run.records() == []


def test_missing_identity_is_fatal(cloud, run_driver):
    run = run_driver("build-log", "b", "Done.", "info", config='agent_id: "agent-1"\n')
    assert run.status == 1
    assert run.records() == [
        ("ERROR", "Error: KVN-E10009 - The configuration YAML file is missing the Agent secret key.")
    ]
    assert cloud.requests() == []
