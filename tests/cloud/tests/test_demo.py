"""The local run's demo cloud, driven by aiohttp clients in the agent's place: it deploys only
once the command link is up, exactly once, with the engine's registry credentials and a bundle
it serves, and shows what comes back."""

import base64
import io
import json
import threading
import zipfile

from cloud import DEFAULT_TIMEOUT
from cloud.deployments import ADD_LOG
from cloud.demo import DEMO_BUILD, DEMO_MESSAGE, advise_once, prepare_demo, show_build_request
from websocket_clients import blocking, run, session

ENV = {
    "KORVANE_TEST_IMAGE": "127.0.0.1:5004/korvane/test-program:latest",
    "KORVANE_REGISTRY_USER": "korvane",
    "KORVANE_REGISTRY_PASSWORD": "registry-password>>?",
}
SUBSCRIPTION = ("wss://localhost:8444/persistent://korvane/c2c/agent-1/AbC123xYz9"
                "?subscriptionType=Key_Shared&receiverQueueSize=50&token=c2c-token-1")
HEADERS = {"Agent-Id": "agent-1", "Agent-Secret": "secret-1"}


def test_demo_advises_once_the_link_is_up_and_shows_what_comes_back(make_cloud, certs, capsys):
    cloud = make_cloud(on_request=show_build_request)
    data = prepare_demo(cloud, ENV)
    shown_frame = threading.Event()
    show_frame = cloud.channels.on_frame

    def show_and_tell(connection, frame):
        show_frame(connection, frame)
        shown_frame.set()

    cloud.channels.on_frame = show_and_tell
    done = threading.Event()
    advising = threading.Thread(target=advise_once, args=(cloud, data, done), daemon=True)
    advising.start()

    async def agent():
        async with session(certs) as http:
            async with http.get("https://localhost:8443/agent/authenticated/web-socket-channels",
                                headers=HEADERS) as reply:
                (granted,) = await reply.json()
            async with http.ws_connect(SUBSCRIPTION) as link:
                envelope = json.loads((await link.receive()).data)
                command = json.loads(base64.b64decode(envelope["payload"]))
                bundle_url = command["data"]["program"]["bundleUrl"]
                async with http.get(bundle_url) as reply:
                    bundle = await reply.read()
                await http.post("https://localhost:8443" + ADD_LOG, headers=HEADERS,
                                json={"buildId": DEMO_BUILD, "buildLogType": "info",
                                      "message": "[Agent] Done."})
                await link.send_str(json.dumps({"ack": True,
                                                "messageId": envelope["messageId"]}))
                await blocking(advising.join, DEFAULT_TIMEOUT)
                async with http.ws_connect(granted["url"]) as channel:
                    line = {"body": "line 0\n", "createdAt": 1}
                    await channel.send_str(json.dumps(
                        {"payload": base64.b64encode(json.dumps(line).encode()).decode()}))
                    assert await blocking(shown_frame.wait, DEFAULT_TIMEOUT), "no line shown"
                # No second command follows.
                try:
                    extra = await link.receive(timeout=1.5)
                except TimeoutError:
                    extra = None
                return granted, command, bundle, extra

    try:
        granted, command, bundle, extra = run(agent())
    finally:
        done.set()
    assert not advising.is_alive() and extra is None
    assert len(cloud.broker.frames("text")) == 1  # the one ack; one command went out
    assert cloud.programs == [{"id": "demo", "name": "Demo", "hardRealtime": False}]
    assert granted["channelName"] == "program-log-channel-demo"
    assert granted["channelType"] == {"type": "program-log-channel", "programId": "demo"}
    assert command["type"] == "deploy:advise"
    assert command["data"]["registry"] == {
        "host": "127.0.0.1:5004", "username": "korvane", "password": "registry-password>>?"}
    assert command["data"]["program"]["imageName"] == "korvane/test-program:latest"
    assert command["data"]["program"]["id"] == "demo"
    with zipfile.ZipFile(io.BytesIO(bundle)) as archive:
        assert archive.read("message.txt") == DEMO_MESSAGE
    shown = [line.split(" ", 1)[1] for line in capsys.readouterr().out.splitlines()]
    assert shown[0].startswith("cloud: the agent's command link is up; sending deploy:advise")
    assert shown[1:] == [
        f"cloud: build {DEMO_BUILD} [info] [Agent] Done.",
        "cloud: deploy:advise acknowledged; the program's log lines follow as they arrive",
        "cloud: log of program-log-channel-demo: line 0",
    ]
