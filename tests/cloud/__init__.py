"""The test cloud of the system tests: a fake Korvane cloud over TLS, its certificates."""

from .certs import Certs
from .cloud import Request, TestCloud

__all__ = ["Certs", "Request", "TestCloud"]
