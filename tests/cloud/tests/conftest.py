"""The test cloud's own tests: its fixtures, without an agent."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from cloud.fixtures import (  # noqa: E402,F401
    certs, cloud, make_cloud, make_tinyproxy, network_namespace, tinyproxy,
)
