"""Sending program log lines on granted channels, through the test driver, which opens the
granted channels once and sends as log shipping and the deployment banner do. What the channel
endpoint received is compared frame by frame; how the frames are grouped into flushes is shown
by the unit tests, which see every write."""

import base64
import json

import pytest

P1 = "program-log-channel-p1"
P2 = "program-log-channel-p2"


def body_of(frame):
    """The log line's message and time inside a channel frame."""
    payload = json.loads(frame.payload)
    assert list(payload) == ["payload"]
    inner = json.loads(base64.b64decode(payload["payload"], validate=True))
    assert list(inner) == ["body", "createdAt"]
    return inner["body"], inner["createdAt"]


def driver_env(tmp_path):
    return {"LOG_FILTER_LEVEL": "debug", "DRIVER_LOG_POSITIONS_DIRECTORY": str(tmp_path / "positions")}


@pytest.mark.parametrize("secure", [False, True], ids=["ws", "wss"])
def test_a_batch_arrives_whole_and_in_order(cloud, run_driver, tmp_path, secure):
    cloud.grants = [cloud.channels.grant(P1, "p1", secure=secure)]
    run = run_driver("channel-batch", "p1", "250", env=driver_env(tmp_path))
    assert run.stdout.splitlines() == ["channels open", "sent"]
    channel = cloud.channels[P1]
    connection = channel.wait_for_end()
    frames = connection.received("text")
    assert [body_of(f)[0] for f in frames] == [f"line {i}" for i in range(1, 251)]
    assert [f.kind for f in connection.received()] == ["text"] * 250
    assert ("DEBUG", "Sent 250 logs for batching.") in run.records()


@pytest.mark.parametrize(
    "grant_name, program, count",
    [
        pytest.param(P1, "p1", "0", id="empty batch"),
        pytest.param(P1, "p9", "5", id="program without a channel"),
        pytest.param(P2, "p1", "5", id="channel under another name"),
    ],
)
def test_batches_that_send_nothing(cloud, run_driver, tmp_path, grant_name, program, count):
    cloud.grants = [cloud.channels.grant(grant_name, "p1")]
    run = run_driver("channel-batch", program, count, env=driver_env(tmp_path))
    assert run.stdout.splitlines() == ["channels open", "sent"]
    assert cloud.channels[grant_name].wait_for_end().received() == []
    messages = [m for _, m in run.records()]
    if count == "0":
        assert "Sent 0 logs for batching." in messages
    else:
        # No channel by the program's name: nothing sent, and the send logs nothing.
        assert not [m for m in messages if "logs for batching" in m or "Failed to send" in m]


def test_of_two_channels_of_one_program_only_one_receives(cloud, run_driver, tmp_path):
    cloud.grants = [cloud.channels.grant(P1, "p1"), cloud.channels.grant("p1-second", "p1")]
    run = run_driver("channel-batch", "p1", "3", env=driver_env(tmp_path))
    assert run.stdout.splitlines() == ["channels open", "sent"]
    counts = sorted(len(cloud.channels[n].wait_for_end().received()) for n in (P1, "p1-second"))
    assert counts == [0, 3]


def test_a_batch_without_a_channel_moves_the_position(cloud, run_driver, tmp_path):
    cloud.grants = []
    run = run_driver("channel-batch", "p1", "250", "2024-05-01T10:00:30Z",
                     env=driver_env(tmp_path))
    assert run.stdout.splitlines() == ["channels open", 'error: NoChannelFound("p1")']
    # A minute before the given time, in microseconds.
    stored = json.loads((tmp_path / "positions" / "p1.json").read_text())
    assert stored == {"last_position": {"p1": {"timestamp": "1714557570000000"}},
                      "refresh_tailing": False}


def test_the_banner_line_holds_the_manager_through_its_pause(cloud, run_driver, tmp_path):
    cloud.grants = [cloud.channels.grant(P1, "p1"), cloud.channels.grant(P2, "p2", secure=True)]
    run = run_driver("channel-log", "p1", "2024-05-01T10:00:30Z Deployed", "p2", "3",
                     env=driver_env(tmp_path))
    assert run.stdout.splitlines() == ["channels open", "ok"]
    banner = cloud.channels[P1].wait_for_end().received()
    assert [body_of(f) for f in banner] == [("Deployed", 1714557630000000000)]
    batch = cloud.channels[P2].wait_for_end().received()
    assert [body_of(f)[0] for f in batch] == ["line 1", "line 2", "line 3"]
    # The batch queued behind the banner's send, which keeps the manager for half a second.
    assert batch[0].time - banner[0].time >= 0.45
    assert ("DEBUG", "sent PROGRAM_LOG: Deployed with the timestamp: 2024-05-01T10:00:30Z") in \
        run.records()


def test_a_line_without_a_space_sends_nothing(cloud, run_driver, tmp_path):
    cloud.grants = [cloud.channels.grant(P1, "p1")]
    run = run_driver("channel-log", "p1", "Deployed", env=driver_env(tmp_path))
    assert run.stdout.splitlines() == ["channels open", "ok"]
    assert cloud.channels[P1].wait_for_end().received() == []
    assert not [m for _, m in run.records() if "PROGRAM_LOG" in m]
