"""TLS material of the test cloud, made with the openssl command line: a test CA and server
certificates that the agent must accept or refuse.

    good         localhost (DNS:localhost, IP:127.0.0.1), signed by the test CA
    other-host   signed by the test CA, but only for DNS:other.example
    untrusted    localhost, signed by a second CA that nobody trusts
    self-signed  localhost, signed by its own key
"""

import secrets
import ssl
import subprocess
import tempfile
from pathlib import Path

NAMES = ("good", "other-host", "untrusted", "self-signed")

LEAF_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = {san}
"""

LOCALHOST_SAN = "DNS:localhost, IP:127.0.0.1"


def _openssl(*args, cwd):
    result = subprocess.run(
        ["openssl", *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True
    )
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{result.stderr}")


class Certs:
    """The files of one generated set; paths are absolute strings."""

    def __init__(self, directory):
        self.directory = Path(directory).resolve()
        self.ca = str(self.directory / "ca.pem")
        self.ca_key = str(self.directory / "ca.key")
        self.other_ca = str(self.directory / "other-ca.pem")
        self._contexts = {}

    def cert(self, name):
        """(certificate file, key file) of the server certificate `name`."""
        if name not in NAMES:
            raise ValueError(f"unknown certificate {name!r}; one of {', '.join(NAMES)}")
        return str(self.directory / f"{name}.pem"), str(self.directory / f"{name}.key")

    def server_context(self, name):
        """A server-side SSL context presenting certificate `name` (cached)."""
        if name not in self._contexts:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self.cert(name))
            self._contexts[name] = context
        return self._contexts[name]

    def client_context(self):
        """A verifying client context that trusts only the test CA."""
        return ssl.create_default_context(cafile=self.ca)

    @classmethod
    def generate(cls, directory=None):
        """Writes a fresh set into `directory` (a new temporary directory when None)."""
        directory = Path(directory or tempfile.mkdtemp(prefix="korvane-certs-"))
        directory.mkdir(parents=True, exist_ok=True)
        run = lambda *args: _openssl(*args, cwd=directory)  # noqa: E731

        def make_ca(stem, subject):
            run(
                "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
                "-keyout", f"{stem}.key", "-out", f"{stem}.pem", "-subj", subject,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            )

        def make_leaf(name, common_name, san, ca_stem):
            (directory / f"{name}.ext").write_text(LEAF_EXTENSIONS.format(san=san))
            run(
                "req", "-new", "-newkey", "rsa:2048", "-nodes", "-sha256",
                "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={common_name}",
            )
            run(
                "x509", "-req", "-in", f"{name}.csr", "-sha256", "-days", "825",
                "-CA", f"{ca_stem}.pem", "-CAkey", f"{ca_stem}.key",
                "-set_serial", str(secrets.randbits(63)),
                "-extfile", f"{name}.ext", "-out", f"{name}.pem",
            )

        make_ca("ca", "/O=Korvane Test/CN=Korvane Test CA")
        make_ca("other-ca", "/O=Somebody Else/CN=Untrusted Test CA")
        make_leaf("good", "localhost", LOCALHOST_SAN, "ca")
        make_leaf("other-host", "other.example", "DNS:other.example", "ca")
        make_leaf("untrusted", "localhost", LOCALHOST_SAN, "other-ca")
        run(
            "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "825",
            "-keyout", "self-signed.key", "-out", "self-signed.pem", "-subj", "/CN=localhost",
            "-addext", f"subjectAltName={LOCALHOST_SAN}",
            "-addext", "basicConstraints=critical,CA:FALSE",
            "-addext", "extendedKeyUsage=serverAuth",
        )
        return cls(directory)
