"""The fault matrix on the whole road: the test cloud's agent API, its broker and its program-log
channels fail in the ways a flaky network makes them fail, and the agent, with a real program
logging on the real Engine where shipping is checked, must come back from each.

Every agent here ends the way the device's agent ends: its configuration file is removed, and
the next reading of it must end the process with the fatal line alone and status 1 (which in a
sanitizer build also shows that no leak was found)."""

import time
from collections import Counter
from dataclasses import dataclass

import pytest

from cloud.deployments import ADD_LOG, advise_data
from conftest import DEFAULT_TIMEOUT, VALID_CONFIG, wait_until
from docker_env import make_container
from test_log_shipping import (
    ONLINE, STARTING, channel_name, engine_lines, texts, wait_for_line_after,
)

FATAL = "Error: KVN-E10007 - The configuration YAML file is malformed or missing."
AUTHENTICATE = "/agent/authenticate"
GRANTS = "/agent/authenticated/web-socket-channels"
PROGRAMS = "/agent/authenticated/programs"
MANAGER_READY = "Channel manager initialized successfully."
NO_GRANTS = 'Failed to initialize channel manager: NoGrants("No channel grants found.")'
RECEIVED_DEPLOYMENT = "Received deployment request. Agent version is "
# The program of the test image: "line N" every second.
TICKER = "ticker"


def end_by_removing_config(agent):
    """Removes the configuration file and checks the fatal exit that follows at the next
    reading of it: status 1, and after the fatal line nothing but that line again (two tasks
    may meet the missing file at once). A sanitizer report would continue the last record."""
    (agent.work / "config" / "default.yml").unlink()
    status = agent.wait_exit(DEFAULT_TIMEOUT)
    records = agent.records()
    assert ("ERROR", FATAL) in records, "\n".join(agent.stderr_lines[-20:])
    after = records[records.index(("ERROR", FATAL)):]
    assert set(after) == {("ERROR", FATAL)}, after
    assert status == 1, "\n".join(agent.stderr_lines[-20:])


@pytest.fixture
def make_agent(make_agent):
    """The harness's agents, each of whose logs (without the keep-alive tables) is printed at
    the end of the test, which shows it with a failure only."""
    agents = []

    def make(*args, **kwargs):
        agents.append(make_agent(*args, **kwargs))
        return agents[-1]

    yield make
    for agent in agents:
        print("\n".join(line for line in agent.stderr_lines
                        if line[:1] not in "|+" and not line.endswith("DEBUG: ")))


def started_agent(make_agent, docker=None):
    agent = make_agent(env={"LOG_FILTER_LEVEL": "debug"}, docker=docker)
    agent.write_config(VALID_CONFIG)
    if docker is not None:
        (agent.opt / "programs").mkdir(parents=True, exist_ok=True)
    return agent.start()


def grant_channels(cloud, programs):
    cloud.grants = [cloud.channels.grant(channel_name(p), p) for p in programs]


def wait_for_all_shipped(engine, program, channel, since, until):
    """Waits until every line of `program` that the engine stamped after `since` and up to
    `until` (nanoseconds) has arrived on `channel`, byte for byte."""
    wanted = {line.frame for line in engine_lines(engine, program)
              if since < line.nanos <= until}
    wait_until(lambda: wanted <= set(texts(channel.frames("text"))),
               what=f"every line of {program} from {since} to {until} shipped")


# --- 1. the agent API down at start-up --------------------------------------------------------


@dataclass
class Outage:
    name: str
    listening: bool  # False: no cloud at all until it comes back
    down: tuple = ()  # paths answering 503 until it comes back

    @property
    def grants_at_start(self):
        return self.listening and GRANTS not in self.down


OUTAGES = [
    Outage("authentication-503", True, (AUTHENTICATE,)),
    Outage("api-503", True, (AUTHENTICATE, GRANTS, PROGRAMS)),
    Outage("not-listening", False),
]


@pytest.mark.parametrize("outage", OUTAGES, ids=lambda o: o.name)
def test_the_agent_api_down_at_start_up(make_cloud, make_agent, engine, outage):
    make_container(engine, TICKER)

    def cloud_up():
        cloud = make_cloud(programs=[{"id": TICKER, "name": "Ticker"}])
        grant_channels(cloud, [TICKER])
        return cloud

    cloud = cloud_up() if outage.listening else None
    for path in outage.down:
        cloud.script(path, status=503, body={"message": "down for maintenance"})
    agent = started_agent(make_agent, docker=engine)
    # Without a grant list the initialisation fails, but its tasks run all the same, so the
    # channel is connected by a refresh once the cloud answers.
    agent.wait_for_message(MANAGER_READY if outage.grants_at_start else NO_GRANTS)
    if cloud is not None:
        # The checker has failed more than once: the agent stayed autonomous meanwhile.
        cloud.wait_for_request(AUTHENTICATE, count=2)
        cloud.clear_script()
    else:
        cloud = cloud_up()
    assert ONLINE not in agent.messages()

    back = time.time_ns()
    agent.wait_for_message(ONLINE)
    cloud.broker.wait_for_connection()
    channel = cloud.channels[channel_name(TICKER)]
    channel.wait_for_connection()
    wait_for_line_after(channel, back, "a line printed after the cloud came back")
    wait_for_all_shipped(engine, TICKER, channel, back, time.time_ns())
    end_by_removing_config(agent)


# --- 2. and 3. the broker ---------------------------------------------------------------------


@dataclass
class BrokerFault:
    name: str
    setting: str  # the broker setting that makes the fault, None: only the drop
    value: object
    drop: bool  # whether the live link is aborted as well
    line: str  # how the agent notices


BROKER_FAULTS = [
    BrokerFault("silent", "answer_pings", False, False, "Maximum pings of 3 lost"),
    BrokerFault("dropped", None, None, True, "Could not send a ping: "),
    BrokerFault("refusing", "refuse", True, True, "Could not create web socket connection: "),
]


def online_agent(make_cloud, make_agent):
    cloud = make_cloud()
    agent = started_agent(make_agent)
    agent.wait_for_message(ONLINE)
    return cloud, agent, cloud.broker.wait_for_connection()


@pytest.mark.parametrize("fault", BROKER_FAULTS, ids=lambda f: f.name)
def test_the_broker_link_comes_back(make_cloud, make_agent, fault):
    cloud, agent, first = online_agent(make_cloud, make_agent)
    broker = cloud.broker
    if fault.setting is not None:
        normal = getattr(broker, fault.setting)
        setattr(broker, fault.setting, fault.value)
    if fault.drop:
        broker.drop_connections()
    agent.wait_for_message(lambda m: m.startswith(fault.line))
    if fault.setting == "refuse":
        # Refused, and tried again a pass later.
        broker.wait_for_attempt(count=2, accepted=False)
    if fault.setting is not None:
        setattr(broker, fault.setting, normal)
    second = broker.wait_for_connection(count=2)
    assert first.wait_ended().outcome in ("lost", "dropped")
    if fault.name == "silent":
        # Dropped at the fourth ping without a pong, not before.
        assert len(broker.pings(connection=first)) == 4
    agent.wait_for_message(lambda m: agent.messages().count("Reconnecting") >= 2)

    program = f"after-{fault.name}"
    message = broker.deliver({"type": "request:stop-program", "data": {"programId": program}},
                             connection=second)
    broker.wait_for_ack(message, connection=second)
    agent.wait_for_message(f"Attempting to stop program '{program}'.")
    assert [a.message_id for a in broker.acks()] == [message]
    end_by_removing_config(agent)


def test_a_command_is_acknowledged_only_after_it_ran(make_cloud, make_agent):
    cloud, agent, first = online_agent(make_cloud, make_agent)
    broker = cloud.broker
    # A deployment whose first build line waits on the cloud; its bundle is missing, so once
    # the line is answered the run ends at once.
    cloud.script(ADD_LOG, hold=True, times=1)
    command = {"type": "deploy:advise",
               "data": advise_data("127.0.0.1:1/none:1", "user", "password",
                                   cloud.bundles.url("missing.zip"), "held")}
    message = broker.deliver(command)
    wait_until(lambda: cloud.held(ADD_LOG), what="the deployment's held build line")
    # Running, so not acknowledged; the link goes while it runs.
    assert broker.acks() == []
    broker.drop_connections()
    cloud.release(ADD_LOG)
    agent.wait_for_message(lambda m: m.startswith("Failed to send ACK: "))
    assert broker.acks() == []

    # The broker hands the unacknowledged message to the next subscription.
    second = broker.wait_for_connection(count=2)
    broker.deliver(command, message_id=message, connection=second, redelivery_count=1)
    broker.wait_for_ack(message, connection=second)
    runs = [r for r in cloud.requests(ADD_LOG) if RECEIVED_DEPLOYMENT in r.json()["message"]]
    assert len(runs) == 2, [r.body for r in cloud.requests(ADD_LOG)]
    assert [a.message_id for a in broker.acks()] == [message]
    agent.wait_for_message("Sent ACK for message")
    assert agent.messages().count("Sent ACK for message") == 1
    end_by_removing_config(agent)


# --- 4. program-log channels ------------------------------------------------------------------


@dataclass
class ChannelFault:
    program: str
    setting: str  # the channel setting that makes the fault; None: only the drop
    value: object
    drop: bool


CHANNEL_FAULTS = [
    ChannelFault("silent", "answer_pings", False, False),
    ChannelFault("dropped", None, None, True),
    ChannelFault("refused", "refuse", True, True),
]


def test_shipping_comes_back_after_channel_faults(make_cloud, make_agent, engine):
    """The three faults at once, each on its own program's channel, with one agent."""
    programs = [f.program for f in CHANNEL_FAULTS]
    for program in programs:
        make_container(engine, program)
    cloud = make_cloud(programs=[{"id": p, "name": p.title()} for p in programs])
    grant_channels(cloud, programs)
    agent = started_agent(make_agent, docker=engine)
    agent.wait_for_message(ONLINE)
    channels = {p: cloud.channels[channel_name(p)] for p in programs}
    for channel in channels.values():
        channel.wait_for_frames(count=1)

    for fault in CHANNEL_FAULTS:
        channel = channels[fault.program]
        if fault.setting is not None:
            setattr(channel, fault.setting, fault.value)
        if fault.drop:
            channel.drop_connections()
    # A dropped channel fails its next ping and a refresh connects it again.
    channels["dropped"].wait_for_connection(count=2)
    # A refused one is tried again at each refresh until it is let in.
    channels["refused"].wait_for_attempt(count=2, accepted=False)
    channels["refused"].refuse = False
    channels["refused"].wait_for_connection(count=2)
    # A silent one is removed after three unanswered pings, having marked its program's log for
    # re-positioning, and connected again by the next refresh.
    agent.wait_for_message(f"Channel '{channel_name('silent')}' failed to respond after 3 pings. "
                           "Removing it.")
    assert "Instructed to re-position the logs for program_id silent" in agent.messages()
    channels["silent"].answer_pings = True
    channels["silent"].wait_for_connection(count=2)
    back = time.time_ns()

    for program, channel in channels.items():
        # Nothing the program printed before the channel was back is lost: a restart of
        # shipping resends from the stored position, which lags the last line taken by a
        # minute and stays put while the channel's pings go unanswered.
        wait_for_all_shipped(engine, program, channel, 0, back)
        wait_for_line_after(channel, back, f"a line of {program} printed after the faults")
    starts = agent.messages().count(STARTING)
    for program, channel in channels.items():
        sent = Counter(texts(channel.frames("text")))
        # Nothing but the program's own lines, each byte for byte as the engine holds it ...
        assert set(sent) <= {line.frame for line in engine_lines(engine, program)}
        # ... and each sent again only by a restart of shipping (a line at most once per run).
        assert max(sent.values()) <= starts, (program, starts, sent.most_common(3))
    end_by_removing_config(agent)
