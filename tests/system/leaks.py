"""The secrets the system tests plant, and the scan that fails a test whose agent gave one away.

Every secret a test hands the agent (the agent secret in its configuration, the broker token
and the WireGuard keys the test cloud hands out, the registry password of a deployment) is
collected while the test runs; when the test ends, everything the agent and the driver wrote
(standard error and output, and the files under the agent's directories that are not the ones
meant to hold a secret) is searched for each of them. The defaults are random for each session,
so a match is a leak and never a coincidence. The same scan fails a test whose agent's standard
error holds a sanitizer report.
"""

import base64
import json
import re
import secrets
import urllib.parse
from pathlib import Path

AGENT_SECRET = "agent-secret-" + secrets.token_hex(12)
BROKER_TOKEN = "broker-token-" + secrets.token_hex(12)

SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
# Shorter values a test gives on purpose (a wrong secret "x") would match by chance.
SHORTEST_SECRET = 8
# Files larger than this are bundles and images, not something the agent wrote a secret into.
LARGEST_SCANNED_FILE = 1024 * 1024
WIREGUARD_KEY = re.compile(r"^\s*(PrivateKey|PresharedKey)\s*=\s*(\S+)", re.M)
# A key wherever else a file carries it (a hook line): 32 bytes in Base64. A peer's public key
# is none of the agent's secrets.
BARE_KEY = re.compile(r"(?<![A-Za-z0-9+/=])[A-Za-z0-9+/]{43}=(?![A-Za-z0-9+/=])")
PUBLIC_KEY = re.compile(r"^\s*PublicKey\s*=", re.I)
CONFIG_SECRET = re.compile(r"^\s*agent_secret\s*:\s*[\"']?([^\"'\n#]*?)[\"']?\s*(#.*)?$", re.M)


def wireguard_keys(text):
    """(name, key) of every private and preshared key in a wg-quick file's text."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    names = {"PrivateKey": "WireGuard private key", "PresharedKey": "WireGuard preshared key"}
    found = [(names[field], key) for field, key in WIREGUARD_KEY.findall(text or "")]
    for line in (text or "").splitlines():
        if not PUBLIC_KEY.match(line):
            found += [("WireGuard key", key) for key in BARE_KEY.findall(line)]
    return found


def passwords(value):
    """Every text under a "password" member, at any depth of a parsed JSON value."""
    if isinstance(value, dict):
        for key, member in value.items():
            if key == "password" and isinstance(member, str):
                yield member
            else:
                yield from passwords(member)
    elif isinstance(value, list):
        for member in value:
            yield from passwords(member)


def config_secrets(text):
    """The agent secrets a configuration file's text sets."""
    return [value for value, _ in CONFIG_SECRET.findall(text or "") if value]


class Planted:
    """The secrets of one test and what to scan for them."""

    def __init__(self):
        self.secrets = {}  # value -> what it is
        self.outputs = []  # (source, text lines)
        self.files = []  # (directory, paths relative to it that may hold a secret)
        self.add("agent secret", AGENT_SECRET)
        self.add("broker token", BROKER_TOKEN)

    def add(self, name, value):
        if isinstance(value, str) and len(value) >= SHORTEST_SECRET:
            self.secrets.setdefault(value, name)

    def add_config(self, text):
        for value in config_secrets(text):
            self.add("agent secret", value)

    def add_cloud(self, cloud):
        self.add("agent secret", cloud.agent_secret)
        self.add("broker token", cloud.token)
        if isinstance(cloud.token, str):
            # As it travels in the subscription's query.
            self.add("broker token", urllib.parse.quote_plus(cloud.token))
        if cloud.broker is not None:
            self.add_commands(cloud.broker)
        # Every configuration served, not only the last: each was written and brought up.
        for config in [*cloud.wireguard_served, cloud.wireguard_config]:
            for name, key in wireguard_keys(config):
                self.add(name, key)
            if config:
                # The whole file as the reply carries it.
                self.add("WireGuard reply", base64.b64encode(
                    config.encode("utf-8") if isinstance(config, str) else config
                ).decode("ascii"))

    def add_commands(self, broker):
        """The registry passwords of the commands `broker` sent (any "password" member)."""
        for connection in broker.connections():
            for frame in connection.sent:
                if frame.kind != "text":
                    continue
                try:
                    envelope = frame.json()
                    command = json.loads(base64.b64decode(envelope["payload"], validate=True))
                    found = list(passwords(command))
                except (ValueError, TypeError, KeyError, RecursionError):
                    # Not a command: a frame a test wrote as it is, or nested too deep for
                    # Python (which a command holding a password never is).
                    continue
                for value in found:
                    self.add("registry password", value)

    def add_output(self, source, lines):
        self.outputs.append((source, list(lines)))

    def add_files(self, directory, allowed=()):
        """Scans the files under `directory` but those at the relative paths `allowed`."""
        self.files.append((Path(directory), set(allowed)))

    def _file_outputs(self):
        for directory, allowed in self.files:
            if not directory.is_dir():
                continue
            for path in sorted(directory.rglob("*")):
                relative = str(path.relative_to(directory))
                try:
                    if (relative in allowed or path.is_symlink() or not path.is_file()
                            or path.stat().st_size > LARGEST_SCANNED_FILE):
                        continue
                    text = path.read_bytes().decode("utf-8", "replace")
                except OSError:
                    continue  # removed meanwhile, or unreadable: nothing the agent left
                yield f"file {path}", text.splitlines()

    def mask(self, line):
        for value, name in self.secrets.items():
            line = line.replace(value, f"<{name}>")
        return line

    def problems(self):
        """One text for each line that holds a secret or a sanitizer report."""
        found = []
        for source, lines in [*self.outputs, *self._file_outputs()]:
            for number, line in enumerate(lines, 1):
                leaked = sorted({name for value, name in self.secrets.items() if value in line})
                if leaked:
                    found.append(f"{' and '.join(leaked)} in {source}, line {number}: "
                                 f"{self.mask(line)}")
                if source.endswith("standard error") and any(
                        report in line for report in SANITIZER_REPORTS):
                    found.append(f"sanitizer report in {source}, line {number}: "
                                 f"{self.mask(line)}")
        return found
