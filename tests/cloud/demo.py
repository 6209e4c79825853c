"""The demo of the local run (scripts/run): a cloud that deploys one program and shows, on
standard output, what comes back as it arrives."""

import time

from .archives import zip_archive
from .deployments import ADD_LOG, COMPLETED, FAILED, advise_data, line_of

DEMO_PROGRAM = "demo"
DEMO_BUILD = "demo-build-1"
DEMO_MESSAGE = b"Hello from the demo program's bundle (message.txt).\n"


def say(text):
    print(f"{time.strftime('%H:%M:%S')} cloud: {text}", flush=True)


def show_build_request(request):
    """The demo's view of the build requests: the log lines and the final status."""
    if request.path == ADD_LOG:
        body = request.json()
        say(f"build {body.get('buildId')} [{body.get('buildLogType')}] {body.get('message')}")
    elif request.path in (COMPLETED, FAILED):
        status = "completed" if request.path == COMPLETED else "FAILED"
        say(f"build {request.json().get('buildId')} {status}")


def show_channel_frame(connection, frame):
    if frame.kind == "text":
        body, _ = line_of(frame)
        say(f"log of {connection.path.lstrip('/')}: {body.rstrip()}")


def prepare_demo(cloud, env):
    """Lists and grants the demo program and serves its bundle; returns the advise's data."""
    name = f"program-log-channel-{DEMO_PROGRAM}"
    cloud.programs = [{"id": DEMO_PROGRAM, "name": "Demo", "hardRealtime": False}]
    cloud.grants = [cloud.channels.grant(name, DEMO_PROGRAM)]
    cloud.channels.on_frame = show_channel_frame
    url = cloud.bundles.add("demo.zip", zip_archive([("message.txt", DEMO_MESSAGE)]))
    return advise_data(env["KORVANE_TEST_IMAGE"], env["KORVANE_REGISTRY_USER"],
                       env["KORVANE_REGISTRY_PASSWORD"], url, DEMO_PROGRAM,
                       build_id=DEMO_BUILD, device_name="Local device (demo)", name="Demo")


def advise_once(cloud, data, done):
    """Sends the one deploy:advise as soon as the agent has subscribed, and reports its ack."""
    while not done.is_set():
        try:
            cloud.broker.wait_for_connection(timeout=1)
            break
        except AssertionError:
            continue
    else:
        return
    say(f"the agent's command link is up; sending deploy:advise for program "
        f"{DEMO_PROGRAM!r} (image {data['registry']['host']}/{data['program']['imageName']})")
    message = cloud.broker.deliver({"type": "deploy:advise", "data": data})
    while not done.is_set():
        try:
            cloud.broker.wait_for_ack(message, timeout=1)
        except AssertionError:
            continue
        say("deploy:advise acknowledged; the program's log lines follow as they arrive")
        return
