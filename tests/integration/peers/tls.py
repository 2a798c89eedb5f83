"""A throwaway certificate authority and a server certificate signed by it.

The CA file is what a settings file's "extraCaFile" points at; the server certificate names
the hosts it is made for (by default every host of the compiled-in release settings)."""

import json
import os
import subprocess
import urllib.parse
from dataclasses import dataclass

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


@dataclass
class Certificates:
    ca: str  # PEM of the CA certificate
    cert: str  # PEM of the server certificate
    key: str  # PEM of the server key
    hosts: list


def product_hosts(source_dir=SOURCE_DIR):
    """Every host name of config/release-settings.json."""
    with open(os.path.join(source_dir, "config", "release-settings.json"), encoding="utf-8") as f:
        settings = json.load(f)
    hosts = set(settings["hosts"].values()) | set(settings["webDomains"]) | {settings["relyingPartyId"]}
    hosts |= {urllib.parse.urlsplit(settings[k]).hostname for k in ("identityOrigin", "updateBase")}
    return sorted(hosts)


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(folder, hosts=None):
    """Writes ca.pem, server.pem and server.key into folder. P-256 keys keep it fast."""
    hosts = list(hosts) if hosts is not None else product_hosts()
    os.makedirs(folder, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
             "-subj", "/CN=Morva Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=" + (hosts[0] if hosts else "localhost"),
             cwd=folder)
    names = ",".join(["DNS:" + h for h in hosts] + ["IP:127.0.0.1"])
    with open(os.path.join(folder, "server.ext"), "w", encoding="utf-8") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid\n"
                "subjectAltName=" + names + "\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-days", "3", "-out", "server.pem", "-extfile", "server.ext", cwd=folder)
    return Certificates(os.path.join(folder, "ca.pem"), os.path.join(folder, "server.pem"),
                        os.path.join(folder, "server.key"), hosts)
