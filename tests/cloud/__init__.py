"""The test cloud of the system tests: a fake Korvane cloud over TLS, its command-and-control
broker, its program-log channel endpoints, its bundle server, its certificates."""

from .archives import zip_archive
from .broker import Ack, Broker, BrokerAttempt, BrokerConnection
from .bundles import BundleServer
from .certs import Certs
from .channels import Channel, ChannelServer, channel_url, grant
from .cloud import (
    CLOUD_LINK_CONFIG_PATH, LOCAL_STATE_PATH, RELAY_NOTICE_PATH, Request, TestCloud,
)
from .timeouts import DEFAULT_TIMEOUT, TIMEOUT_SCALE
from .websocket import Attempt, Connection, Frame

__all__ = [
    "Ack", "Attempt", "Broker", "BrokerAttempt", "BrokerConnection", "BundleServer", "Certs",
    "Channel", "ChannelServer", "CLOUD_LINK_CONFIG_PATH", "Connection", "DEFAULT_TIMEOUT",
    "Frame", "LOCAL_STATE_PATH", "RELAY_NOTICE_PATH", "Request", "TestCloud", "TIMEOUT_SCALE",
    "channel_url", "grant", "zip_archive",
]
