"""The test cloud of the system tests: a fake Korvane cloud over TLS, its command-and-control
broker, its certificates."""

from .broker import Ack, Attempt, Broker, BrokerConnection, Frame
from .certs import Certs
from .cloud import Request, TestCloud
from .timeouts import DEFAULT_TIMEOUT, TIMEOUT_SCALE

__all__ = [
    "Ack", "Attempt", "Broker", "BrokerConnection", "Certs", "DEFAULT_TIMEOUT", "Frame", "Request",
    "TestCloud", "TIMEOUT_SCALE",
]
