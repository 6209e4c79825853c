"""Self-tests of the test cloud and its fixtures, driven by Python's own HTTPS client."""

import http.client
import json
import os
import ssl
import subprocess
import urllib.error
import urllib.request

import pytest

from cloud import DEFAULT_TIMEOUT

CREDENTIALS = {"Agent-Id": "agent-1", "Agent-Secret": "secret-1"}


def connect(certs, host="localhost", port=8443, timeout=DEFAULT_TIMEOUT):
    return http.client.HTTPSConnection(
        host, port, context=certs.client_context(), timeout=timeout
    )


def call(certs, method, path, body=None, headers=None, host="localhost"):
    """(status, body bytes) of one request."""
    request = urllib.request.Request(
        f"https://{host}:8443{path}", data=body, method=method, headers=headers or {}
    )
    try:
        with urllib.request.urlopen(request, context=certs.client_context(), timeout=DEFAULT_TIMEOUT) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def test_records_headers_in_order_with_their_letters(cloud, certs):
    body = b'{"agentId":"agent-1","agentSecret":"secret-1"}'
    sent = [
        ("Host", "localhost:8443"),
        ("content-TYPE", "application/json"),
        ("X-Odd-CASE", "Value  With  Spaces"),
        ("x-odd-case", "second"),
        ("Content-Length", str(len(body))),
    ]
    connection = connect(certs)
    connection.putrequest(
        "POST", "/agent/authenticate?b=%20x&a=1", skip_host=True, skip_accept_encoding=True
    )
    for name, value in sent:
        connection.putheader(name, value)
    connection.endheaders(body)
    reply = connection.getresponse()
    assert reply.status == 200
    assert json.loads(reply.read()) == {
        "commandAndControlChannel": {
            "channel": "persistent://korvane/c2c/agent-1",
            "token": cloud.token,
        }
    }
    connection.close()

    request = cloud.wait_for_request("/agent/authenticate")
    assert request.method == "POST"
    assert request.query == "b=%20x&a=1"
    assert request.target == "/agent/authenticate?b=%20x&a=1"
    assert request.headers == sent
    assert request.header("X-ODD-case") == "Value  With  Spaces"
    assert request.header_values("x-odd-case") == ["Value  With  Spaces", "second"]
    assert request.body == body
    assert request.sni == "localhost"
    assert request.wait_done().status == 200 and request.outcome == "answered"


def test_default_replies(cloud, certs):
    wrong = json.dumps({"agentId": "agent-1", "agentSecret": "nope"}).encode()
    assert call(certs, "POST", "/agent/authenticate", wrong) == (
        401, b'{"message": "Invalid agent credentials"}'
    )
    status, body = call(certs, "GET", "/agent/authenticated/programs", headers=CREDENTIALS)
    assert (status, json.loads(body)) == (200, {"programs": []})
    cloud.programs = [{"id": "p-1"}]
    status, body = call(certs, "GET", "/agent/authenticated/programs", headers=CREDENTIALS)
    assert (status, json.loads(body)) == (200, {"programs": [{"id": "p-1"}]})
    status, body = call(certs, "GET", "/agent/authenticated/programs", headers={"Agent-Id": "agent-1"})
    assert status == 401 and "message" in json.loads(body)
    for path in (
        "/agent/authenticated/builds/add-log",
        "/agent/authenticated/builds/set-status/failed",
        "/agent/authenticated/builds/set-status/completed",
    ):
        assert call(certs, "POST", path, b"{}", CREDENTIALS) == (200, b"{}")
    assert call(certs, "GET", "/nowhere")[0] == 404
    assert [r.path for r in cloud.requests()][-1] == "/nowhere"
    assert len(cloud.requests("/agent/authenticated/programs")) == 3


def test_scripted_replies(cloud, certs):
    path = "/agent/authenticated/programs"
    cloud.script(path, status=503, body="busy", times=2)
    cloud.script(path, status=200, body={"programs": ["x"]})
    cloud.script(path, method="POST", status=418, body=b"\x00raw", headers={"X-Extra": "1"})
    assert call(certs, "GET", path) == (503, b"busy")
    assert call(certs, "GET", path) == (503, b"busy")
    assert call(certs, "GET", path) == (200, b'{"programs": ["x"]}')
    assert call(certs, "GET", path) == (200, b'{"programs": ["x"]}')
    assert call(certs, "POST", path, b"") == (418, b"\x00raw")
    cloud.clear_script(path)
    assert call(certs, "GET", path)[0] == 401  # the default again: no credentials sent


def test_hold_until_the_client_gives_up_or_release(cloud, certs):
    cloud.script("/agent/authenticate", hold=True, status=201, body="late")
    impatient = connect(certs, timeout=1)
    impatient.request("POST", "/agent/authenticate", body=b"{}")
    with pytest.raises(TimeoutError):
        impatient.getresponse()
    impatient.close()
    first = cloud.wait_for_request("/agent/authenticate").wait_done()
    assert first.outcome == "client-gone" and first.status is None

    patient = connect(certs)
    patient.request("POST", "/agent/authenticate", body=b"{}")
    second = cloud.wait_for_request("/agent/authenticate", count=2)
    assert cloud.held() == [second]
    cloud.release()
    reply = patient.getresponse()
    assert (reply.status, reply.read()) == (201, b"late")
    assert second.wait_done().outcome == "answered"

    # Without a status of its own, a held request gets the default reply once released.
    cloud.script("/agent/authenticate", hold=True)
    credentials = json.dumps({"agentId": "agent-1", "agentSecret": "secret-1"}).encode()
    patient.request("POST", "/agent/authenticate", body=credentials)
    third = cloud.wait_for_request("/agent/authenticate", count=3)
    assert third.outcome is None
    cloud.release("/agent/authenticate")
    reply = patient.getresponse()
    assert reply.status == 200 and "commandAndControlChannel" in json.loads(reply.read())
    patient.close()


def test_dropped_connection(cloud, certs):
    cloud.script("/agent/authenticate", drop=True, times=1)
    connection = connect(certs)
    connection.request("POST", "/agent/authenticate", body=b"{}")
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        connection.getresponse()
    connection.close()
    assert cloud.wait_for_request("/agent/authenticate").wait_done().outcome == "dropped"


def test_body_cut_short(cloud, certs):
    path = "/agent/authenticated/programs"
    cloud.script(path, status=503, body=b"0123456789", cut_after=4, times=1)
    connection = connect(certs)
    connection.request("GET", path, headers=CREDENTIALS)
    reply = connection.getresponse()
    assert (reply.status, reply.getheader("Content-Length")) == (503, "10")
    with pytest.raises(http.client.IncompleteRead) as cut:
        reply.read()
    assert cut.value.partial == b"0123"
    connection.close()
    first = cloud.wait_for_request(path).wait_done()
    assert (first.outcome, first.status, first.scripted) == ("cut", 503, True)
    # The script is used up: the default reply, whole.
    assert call(certs, "GET", path, headers=CREDENTIALS)[0] == 200
    second = cloud.wait_for_request(path, count=2).wait_done()
    assert (second.outcome, second.scripted) == ("answered", False)


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])
def test_certificates(cloud, certs, host):
    assert call(certs, "GET", "/nowhere", host=host)[0] == 404
    for name, reason in [
        ("untrusted", "unable to get local issuer certificate"),
        ("self-signed", "self-signed certificate"),
        ("other-host", "mismatch"),
    ]:
        cloud.cert = name
        with pytest.raises(urllib.error.URLError) as raised:
            call(certs, "GET", "/nowhere", host=host)
        assert isinstance(raised.value.reason, ssl.SSLCertVerificationError)
        assert reason in str(raised.value.reason)
    cloud.cert = "good"
    assert call(certs, "GET", "/nowhere", host=host)[0] == 404


def test_cloud_started_with_another_certificate_and_port(make_cloud, certs):
    cloud = make_cloud(cert="untrusted")
    cloud.listen(9443, cert="good")
    cloud.listen(9080, tls=False)
    with pytest.raises(ssl.SSLCertVerificationError):
        connect(certs).connect()
    trusted = connect(certs, port=9443)
    trusted.request("GET", "/x")
    assert trusted.getresponse().status == 404
    plain = http.client.HTTPConnection("127.0.0.1", 9080, timeout=DEFAULT_TIMEOUT)
    plain.request("GET", "/y")
    assert plain.getresponse().status == 404
    assert [(r.path, r.port) for r in cloud.requests()] == [("/x", 9443), ("/y", 9080)]


def test_tinyproxy_tunnels_to_the_cloud(cloud, certs, tinyproxy):
    connection = http.client.HTTPSConnection(
        "127.0.0.1", tinyproxy.port, context=certs.client_context(), timeout=DEFAULT_TIMEOUT
    )
    connection.set_tunnel("localhost", 8443)
    connection.request("GET", "/agent/authenticated/programs", headers=CREDENTIALS)
    assert connection.getresponse().status == 200
    assert "CONNECT localhost:8443" in tinyproxy.wait_for_log("CONNECT localhost:8443")
    assert cloud.wait_for_request("/agent/authenticated/programs").sni == "localhost"


def test_children_share_the_test_namespace(network_namespace):
    mine = os.readlink("/proc/self/ns/net")
    child = subprocess.run(
        ["readlink", "/proc/self/ns/net"], capture_output=True, text=True, check=True
    ).stdout.strip()
    assert child == mine
    assert mine != network_namespace


GRANTS = "/agent/authenticated/web-socket-channels"


@pytest.mark.parametrize(
    "method, headers, script, reply",
    [
        ("GET", {"Agent-ID": "agent-1", "Agent-Secret": "secret-1"}, None, (200, b"[]")),
        ("GET", {"agent-id": "agent-1", "AGENT-SECRET": "secret-1"}, None, (200, b"[]")),
        ("GET", {"Agent-ID": "agent-1"}, None,
         (401, b'{"message": "Invalid agent credentials"}')),
        ("GET", {"Agent-ID": "agent-2", "Agent-Secret": "secret-1"}, None,
         (401, b'{"message": "Invalid agent credentials"}')),
        ("POST", {"Agent-ID": "agent-1", "Agent-Secret": "secret-1"}, None,
         (405, b'{"message": "Method not allowed"}')),
        ("GET", {}, {"status": 200, "body": [["ws://x/a", "a", ["t", "p"]]]},
         (200, b'[["ws://x/a", "a", ["t", "p"]]]')),
        ("GET", {}, {"status": 503, "body": "busy"}, (503, b"busy")),
    ],
    ids=["default", "header-case", "no-secret", "other-agent", "post", "scripted",
         "scripted-status"],
)
def test_grant_endpoint(cloud, certs, method, headers, script, reply):
    if script is not None:
        cloud.script(GRANTS, **script)
    body = b"" if method == "POST" else None
    assert call(certs, method, GRANTS, body, headers) == reply
    assert cloud.wait_for_request(GRANTS).method == method


LOCAL_STATE = "/agent/authenticated/local-state"
CLOUD_LINK = "/agent/authenticated/cloud-link/config"
RELAY_NOTICE = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed"


@pytest.mark.parametrize(
    "method, path, config, headers, reply",
    [
        ("POST", LOCAL_STATE, None, CREDENTIALS, (200, {})),
        ("POST", RELAY_NOTICE, None, CREDENTIALS, (200, {})),
        ("GET", CLOUD_LINK, None, CREDENTIALS,
         (404, {"message": "No cloud-link configuration for this agent"})),
        ("GET", CLOUD_LINK, "[Interface]\n", CREDENTIALS,
         (200, {"wireguardConfigFile": "W0ludGVyZmFjZV0K"})),
        ("GET", CLOUD_LINK, b"", CREDENTIALS, (200, {"wireguardConfigFile": ""})),
        ("GET", CLOUD_LINK, "[Interface]\n", {"Agent-Id": "agent-1"},
         (401, {"message": "Invalid agent credentials"})),
        ("POST", CLOUD_LINK, "[Interface]\n", CREDENTIALS, (405, {"message": "Method not allowed"})),
        ("GET", LOCAL_STATE, None, CREDENTIALS, (405, {"message": "Method not allowed"})),
    ],
    ids=["local-state", "relay-notice", "no-config", "config", "empty-config", "no-secret",
         "config-post", "local-state-get"],
)
def test_cloud_link_endpoints(cloud, certs, method, path, config, headers, reply):
    cloud.wireguard_config = config
    body = b'{"localRouteTable":[]}' if method == "POST" else None
    status, data = call(certs, method, path, body, headers)
    assert (status, json.loads(data)) == reply
    recorded = cloud.wait_for_request(path)
    assert (recorded.method, recorded.body) == (method, body or b"")


def test_cloud_link_endpoints_follow_the_script(cloud, certs):
    cloud.wireguard_config = "[Interface]\n"
    cloud.script(CLOUD_LINK, status=200, body={"wireguardConfigFile": "%%%"}, times=1)
    cloud.script(RELAY_NOTICE, status=500, body="down")
    assert call(certs, "GET", CLOUD_LINK, None, CREDENTIALS) == (
        200, b'{"wireguardConfigFile": "%%%"}'
    )
    assert call(certs, "GET", CLOUD_LINK, None, CREDENTIALS)[0] == 200
    assert call(certs, "POST", RELAY_NOTICE, b"", CREDENTIALS) == (500, b"down")
    assert [r.wait_done().status for r in cloud.requests(CLOUD_LINK)] == [200, 200]
