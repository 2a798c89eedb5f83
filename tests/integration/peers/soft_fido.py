"""A software FIDO2 authenticator for tests, reached over a Unix stream socket.

Each accepted connection is one open of the device; the wire carries raw 64-byte CTAPHID
reports each way (no report id). It speaks CTAPHID (INIT, PING, CBOR, CANCEL, WINK, KEEPALIVE
while waiting for a touch, ERROR) and CTAP2: authenticatorGetInfo, MakeCredential (ES256,
packed self attestation, discoverable credentials), GetAssertion and GetNextAssertion,
ClientPIN with PIN/UV auth protocols 2 and 1 (key agreement, setPIN, changePIN, PIN tokens with
permissions, retries) and the hmac-secret extension. The test decides when the key is touched,
holds its PIN, and reads back what the key stored.

In Python:
    key = SoftFido(socket_path, pin="1234", retries=8)   # listening once built
    key.set_touch("auto" | "never" | n)  # n: touched after n keepalives; "auto" after one
    key.touch()                          # one touch, kept until a ceremony takes it
    key.wait_touch_request(timeout)      # True once a ceremony waits for a touch
    key.waiting_for_touch                # a ceremony waits for a touch now
    key.credentials()                    # [Credential] with rp_id, credential_id, user_id,
                                         # user, public_key (cryptography), cose_key (dict),
                                         # cred_random, cred_random_uv, prf_secret(uv),
                                         # resident, sign_count
    key.log                              # [{"cmd", "params", "status"}] in order: "init",
                                         # "cancel", "getInfo", "makeCredential",
                                         # "getAssertion", "getNextAssertion", "clientPin"
    key.commands(name=None)              # the log, or its entries with that name
    key.pin, key.retries                 # current PIN state; key.power_cycle() clears the
                                         # three-wrong-in-a-row block
    key.unplug() / key.plug()            # the socket disappears / comes back
    key.close()
Faults of worn, unplugged or older keys: "fault" (also key.fault) is None, "cut" (the answer to
MakeCredential or GetAssertion stops after its first two reports), "other_channel" (those
answers go to another channel id),
"ignore_cancel" (CTAPHID_CANCEL is logged and changes nothing) or "stall" (a wedged key: it
stops taking reports in the middle of a request longer than one report, until the fault is
cleared; key.stalled tells that it has, key.unread() how many bytes wait in its sockets); "max_list" and "max_id" are
getInfo's maxCredentialCountInList and maxCredentialIdLength, and a longer allow or exclude
list is refused with CTAP2_ERR_LIMIT_EXCEEDED; "algorithms=False" leaves the algorithm list out
of getInfo (CTAP 2.0).
"uv_secrets=True" gives each hmac-secret credential distinct secrets with and without user
verification (as CTAP 2.1 keys do); by default both are the same CredRandom. "pin_protocols"
is what getInfo offers, (2, 1) by default: hosts take the first they know.

From another program (`python3 soft_fido.py --socket P [--pin X] [--retries N]
[--touch auto|never|N] [--uv-secrets]`): the first line on stdout is {"ready": path}; each JSON line on stdin
is answered by one line: {"op": "touch"} -> {"ok": true}; {"op": "policy", "touch"} ->
{"ok": true}; {"op": "wait_touch", "timeout"} -> {"waiting": bool}; {"op": "credentials"} ->
{"credentials": [{"rp_id", "credential_id", "user_id", "cose_key", "cred_random",
"cred_random_uv", "resident", "sign_count"} (bytes as hex)]}; {"op": "log"} -> {"log": [{"cmd",
"status"}]}; {"op": "pin"} -> {"pin", "retries"}; {"op": "power_cycle" | "unplug" | "plug"} ->
{"ok": true}. End of input stops the key."""

import argparse
import fcntl
import hashlib
import hmac
import itertools
import json
import os
import select
import socket
import struct
import sys
import termios
import threading
import time


def _debian_modules():
    """cbor2 and fido2 come from Debian's packages; a python3 of its own (pyenv) does not see
    them, so their folder is appended after its own."""
    try:
        import cbor2  # noqa: F401
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")


_debian_modules()
import cbor2  # noqa: E402
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

REPORT = 64
BROADCAST = 0xFFFFFFFF
AAGUID = bytes.fromhex("6d6f7276612d736f66742d6669646f32")
MAX_MSG = 1200
KEEPALIVE_EVERY = 0.1
# A key that is never touched gives up, as real keys do, so that no test can hang on it.
TOUCH_LIMIT = 30.0
MAX_RETRIES = 8

# CTAPHID commands and errors
PING, MSG, LOCK, INIT, WINK, CBOR, CANCEL, KEEPALIVE, ERROR = (
    0x01, 0x03, 0x04, 0x06, 0x08, 0x10, 0x11, 0x3B, 0x3F)
ERR_INVALID_CMD, ERR_INVALID_PAR, ERR_INVALID_LEN, ERR_INVALID_SEQ = 0x01, 0x02, 0x03, 0x04
ERR_CHANNEL_BUSY, ERR_INVALID_CHANNEL, ERR_OTHER = 0x06, 0x0B, 0x7F
STATUS_PROCESSING, STATUS_UPNEEDED = 1, 2

# CTAP2 status codes
OK = 0x00
CTAP1_ERR_INVALID_COMMAND = 0x01
CTAP1_ERR_INVALID_PARAMETER = 0x02
CTAP1_ERR_INVALID_LENGTH = 0x03
CTAP2_ERR_CBOR_UNEXPECTED_TYPE = 0x11
CTAP2_ERR_INVALID_CBOR = 0x12
CTAP2_ERR_MISSING_PARAMETER = 0x14
CTAP2_ERR_LIMIT_EXCEEDED = 0x15
CTAP2_ERR_CREDENTIAL_EXCLUDED = 0x19
CTAP2_ERR_UNSUPPORTED_ALGORITHM = 0x26
CTAP2_ERR_OPERATION_DENIED = 0x27
CTAP2_ERR_UNSUPPORTED_OPTION = 0x2B
CTAP2_ERR_INVALID_OPTION = 0x2C
CTAP2_ERR_KEEPALIVE_CANCEL = 0x2D
CTAP2_ERR_NO_CREDENTIALS = 0x2E
CTAP2_ERR_USER_ACTION_TIMEOUT = 0x2F
CTAP2_ERR_NOT_ALLOWED = 0x30
CTAP2_ERR_PIN_INVALID = 0x31
CTAP2_ERR_PIN_BLOCKED = 0x32
CTAP2_ERR_PIN_AUTH_INVALID = 0x33
CTAP2_ERR_PIN_AUTH_BLOCKED = 0x34
CTAP2_ERR_PIN_NOT_SET = 0x35
CTAP2_ERR_PIN_REQUIRED = 0x36
CTAP2_ERR_PIN_POLICY_VIOLATION = 0x37
CTAP2_ERR_INVALID_SUBCOMMAND = 0x3E

COMMANDS = {0x01: "makeCredential", 0x02: "getAssertion", 0x04: "getInfo", 0x06: "clientPin",
            0x07: "reset", 0x08: "getNextAssertion"}
PERM_MC, PERM_GA = 0x01, 0x02

FLAG_UP, FLAG_UV, FLAG_AT, FLAG_ED = 0x01, 0x04, 0x40, 0x80


class CtapError(Exception):
    def __init__(self, status):
        super().__init__(f"CTAP status 0x{status:02x}")
        self.status = status


class Cancelled(Exception):
    """The host sent CTAPHID_CANCEL while a command waited."""


class Gone(Exception):
    """The connection closed under the key."""


def cbor(value):
    return cbor2.dumps(value, canonical=True)


def cose_ec2(public_key, alg):
    numbers = public_key.public_numbers()
    return {1: 2, 3: alg, -1: 1, -2: numbers.x.to_bytes(32, "big"), -3: numbers.y.to_bytes(32, "big")}


def public_from_cose(cose):
    try:
        if cose[1] != 2 or cose[-1] != 1:
            raise CtapError(CTAP1_ERR_INVALID_PARAMETER)
        x, y = int.from_bytes(cose[-2], "big"), int.from_bytes(cose[-3], "big")
        return ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key()
    except (KeyError, TypeError, ValueError):
        raise CtapError(CTAP1_ERR_INVALID_PARAMETER)


def hmac256(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


class PinProtocol:
    """PIN/UV auth protocols 1 and 2: the shared secret and the three operations on it."""

    def __init__(self, version):
        self.version = version

    def kdf(self, z):
        if self.version == 1:
            return hashlib.sha256(z).digest()
        def hkdf(info):
            return HKDF(hashes.SHA256(), 32, bytes(32), info).derive(z)
        return hkdf(b"CTAP2 HMAC key") + hkdf(b"CTAP2 AES key")

    def _aes_key(self, key):
        return key if self.version == 1 or len(key) == 32 else key[32:]

    def _hmac_key(self, key):
        return key if self.version == 1 or len(key) == 32 else key[:32]

    def encrypt(self, key, data):
        if self.version == 1:
            enc = Cipher(algorithms.AES(self._aes_key(key)), modes.CBC(bytes(16))).encryptor()
            return enc.update(data) + enc.finalize()
        iv = os.urandom(16)
        enc = Cipher(algorithms.AES(self._aes_key(key)), modes.CBC(iv)).encryptor()
        return iv + enc.update(data) + enc.finalize()

    def decrypt(self, key, data):
        if self.version == 1:
            iv, body = bytes(16), data
        else:
            iv, body = data[:16], data[16:]
        if len(body) == 0 or len(body) % 16:
            raise CtapError(CTAP1_ERR_INVALID_LENGTH)
        dec = Cipher(algorithms.AES(self._aes_key(key)), modes.CBC(iv)).decryptor()
        return dec.update(body) + dec.finalize()

    def authenticate(self, key, message):
        mac = hmac256(self._hmac_key(key), message)
        return mac[:16] if self.version == 1 else mac

    def verify(self, key, message, signature):
        return isinstance(signature, bytes) and hmac.compare_digest(self.authenticate(key, message), signature)


PROTOCOLS = {2: PinProtocol(2), 1: PinProtocol(1)}


_CREATED = itertools.count()


class Credential:
    def __init__(self, rp_id, user, resident, hmac_secret, uv_secrets):
        self.rp_id = rp_id
        self.user = dict(user)
        self.user_id = user.get("id", b"")
        self.resident = resident
        self.credential_id = os.urandom(48)
        self.private_key = ec.generate_private_key(ec.SECP256R1())
        self.public_key = self.private_key.public_key()
        self.cose_key = cose_ec2(self.public_key, -7)
        self.cred_random = os.urandom(32) if hmac_secret else None
        self.cred_random_uv = (os.urandom(32) if uv_secrets else self.cred_random) if hmac_secret else None
        self.sign_count = 0
        self.created = next(_CREATED)  # newest first among discoverable ones

    def prf_secret(self, uv):
        return self.cred_random_uv if uv else self.cred_random

    def sign(self, message):
        return self.private_key.sign(message, ec.ECDSA(hashes.SHA256()))

    def as_json(self):
        hexed = lambda b: b.hex() if b is not None else None
        return {"rp_id": self.rp_id, "credential_id": self.credential_id.hex(),
                "user_id": self.user_id.hex(), "cose_key": cbor(self.cose_key).hex(),
                "cred_random": hexed(self.cred_random), "cred_random_uv": hexed(self.cred_random_uv),
                "resident": self.resident, "sign_count": self.sign_count}


class Channel:
    """What one CTAPHID conversation on one connection carries between its commands."""

    def __init__(self, cid):
        self.cid = cid
        self.next_assertions = []  # [(credential, client data hash, uv, hmac-secret input)]


class SoftFido:
    def __init__(self, socket_path, pin=None, retries=MAX_RETRIES, touch="auto", uv_secrets=False,
                 pin_protocols=(2, 1), fault=None, max_list=None, max_id=None, algorithms=True):
        self.socket_path = socket_path
        self.fault = fault
        self.stalled = False
        self.max_list = max_list
        self.max_id = max_id
        self.algorithms = algorithms
        self.pin_protocols = list(pin_protocols)
        self.pin = pin
        self.retries = retries
        self.uv_secrets = uv_secrets
        self.log = []
        self._creds = []
        self._lock = threading.Condition()
        self._touch_policy = touch
        self._touches = 0
        self._waiting = 0
        self._wrong_in_a_row = 0
        self._key_agreement = ec.generate_private_key(ec.SECP256R1())
        self._token = os.urandom(32)
        self._token_perms = 0
        self._token_rp = None
        self._next_cid = 1
        self._conns = set()
        self._listener = None
        self._closed = False
        self.plug()

    # ---- control -----------------------------------------------------------------------
    def plug(self):
        with self._lock:
            if self._listener is not None:
                return
            if os.path.exists(self.socket_path):
                os.unlink(self.socket_path)
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(self.socket_path)
            listener.listen(8)
            self._listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def unplug(self):
        with self._lock:
            listener, self._listener = self._listener, None
            conns, self._conns = self._conns, set()
            self._lock.notify_all()
        if listener is not None:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
            try:
                os.unlink(self.socket_path)
            except FileNotFoundError:
                pass
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self._closed = True
        self.unplug()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def set_touch(self, policy):
        """"auto" (touched after one keepalive), "never" (only by touch()), or n keepalives."""
        with self._lock:
            self._touch_policy = policy
            self._lock.notify_all()

    def touch(self):
        with self._lock:
            self._touches += 1
            self._lock.notify_all()

    def wait_touch_request(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._lock:
            while self._waiting == 0:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)
            return True

    @property
    def waiting_for_touch(self):
        with self._lock:
            return self._waiting > 0

    def credentials(self):
        with self._lock:
            return list(self._creds)

    def power_cycle(self):
        with self._lock:
            self._wrong_in_a_row = 0
            self._key_agreement = ec.generate_private_key(ec.SECP256R1())
            self._token = os.urandom(32)
            self._token_perms = 0

    def unread(self):
        """The bytes the host has written that the key has not taken yet."""
        with self._lock:
            conns = list(self._conns)
        total = 0
        for conn in conns:
            try:
                total += struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.FIONREAD, b"\0" * 4))[0]
            except OSError:
                pass
        return total

    def _hold(self):
        """Takes no report while the key is stalled (or until it is closed)."""
        while self.fault == "stall" and not self._closed:
            self.stalled = True
            time.sleep(0.02)

    def commands(self, name=None):
        """The logged commands, or those with that name."""
        with self._lock:
            return [e for e in self.log if name is None or e["cmd"] == name]

    # ---- CTAPHID -----------------------------------------------------------------------
    def _accept(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with self._lock:
                if self._listener is not listener:
                    conn.close()
                    return
                self._conns.add(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        link = _Link(conn, self._hold)
        channels = {}
        try:
            while True:
                cid, cmd, payload = link.read_message()
                if cmd == INIT:
                    self._init(link, channels, cid, payload)
                    continue
                if cid == BROADCAST or cid == 0 or cid not in channels:
                    link.send_error(cid, ERR_INVALID_CHANNEL)
                    continue
                if cmd == PING:
                    link.send(cid, PING, payload)
                elif cmd == WINK:
                    link.send(cid, WINK, b"")
                elif cmd == CANCEL:
                    self._log("cancel", None, None)  # nothing waits: nothing to answer
                elif cmd == CBOR:
                    self._cbor(link, channels[cid], payload)
                else:
                    link.send_error(cid, ERR_INVALID_CMD)
        except (Gone, OSError):
            pass
        finally:
            with self._lock:
                self._conns.discard(conn)
            conn.close()

    def _init(self, link, channels, cid, payload):
        if len(payload) != 8:
            link.send_error(cid, ERR_INVALID_LEN)
            return
        if cid == BROADCAST:
            with self._lock:
                new = self._next_cid
                self._next_cid += 1
            channels[new] = Channel(new)
        else:
            new = cid  # a resync keeps the channel and drops what it carried
            channels[new] = Channel(new)
        self._log("init", None, None)
        # protocol 2, device version 1.0.0, capabilities WINK | CBOR | NMSG
        link.send(cid, INIT, payload + struct.pack(">I", new) + bytes([2, 1, 0, 0, 0x01 | 0x04 | 0x08]))

    def _cbor(self, link, channel, payload):
        if not payload:
            link.send(channel.cid, CBOR, bytes([CTAP1_ERR_INVALID_LENGTH]))
            return
        command, body = payload[0], payload[1:]
        name = COMMANDS.get(command, f"0x{command:02x}")
        params = None
        entry = self._log(name, None, None)
        try:
            if body:
                try:
                    params = cbor2.loads(body)
                except Exception:
                    raise CtapError(CTAP2_ERR_INVALID_CBOR)
                if not isinstance(params, dict):
                    raise CtapError(CTAP2_ERR_CBOR_UNEXPECTED_TYPE)
            else:
                params = {}
            entry["params"] = params
            handler = {0x01: self._make_credential, 0x02: self._get_assertion, 0x04: self._get_info,
                       0x06: self._client_pin, 0x08: self._get_next_assertion}.get(command)
            if handler is None:
                raise CtapError(CTAP1_ERR_INVALID_COMMAND)
            if command != 0x08:
                channel.next_assertions = []
            reply = handler(link, channel, params)
            status, out = OK, (cbor(reply) if reply is not None else b"")
        except CtapError as e:
            status, out = e.status, b""
        except Cancelled:
            status, out = CTAP2_ERR_KEEPALIVE_CANCEL, b""
        entry["status"] = status
        fault = self.fault if command in (0x01, 0x02) else None
        cid = channel.cid + 1 if fault == "other_channel" else channel.cid
        link.send(cid, CBOR, bytes([status]) + out, packets=2 if fault == "cut" else None)

    def _log(self, cmd, params, status):
        entry = {"cmd": cmd, "params": params, "status": status}
        with self._lock:
            self.log.append(entry)
        return entry

    # ---- user presence -----------------------------------------------------------------
    def _wait_for_touch(self, link, channel):
        """Keepalives until touched; a cancel on the channel ends the wait."""
        keepalives = 0
        deadline = time.monotonic() + TOUCH_LIMIT
        with self._lock:
            self._waiting += 1
            self._lock.notify_all()
        try:
            while True:
                with self._lock:
                    policy = self._touch_policy
                    if self._touches > 0:
                        self._touches -= 1
                        return
                    if policy == "auto" and keepalives >= 1:
                        return
                    if isinstance(policy, int) and keepalives >= policy:
                        return
                if time.monotonic() > deadline:
                    raise CtapError(CTAP2_ERR_USER_ACTION_TIMEOUT)
                link.send(channel.cid, KEEPALIVE, bytes([STATUS_UPNEEDED]))
                keepalives += 1
                self._wait_or_cancel(link, channel, KEEPALIVE_EVERY)
        finally:
            with self._lock:
                self._waiting -= 1

    def _wait_or_cancel(self, link, channel, seconds):
        """Reads what the host sends for a while: CANCEL on this channel ends the wait, other
        channels are busy, and a touch cuts the wait short."""
        end = time.monotonic() + seconds
        while True:
            with self._lock:
                if self._touches > 0:
                    return
            left = end - time.monotonic()
            if left <= 0:
                return
            pkt = link.poll_packet(min(left, 0.02))
            if pkt is None:
                continue
            cid, cmd, payload = pkt
            if cmd == CANCEL and cid == channel.cid:
                self._log("cancel", None, None)
                if self.fault != "ignore_cancel":
                    raise Cancelled()
            if cmd == INIT and cid == BROADCAST:
                # another open of the same connection: answer, the wait goes on
                continue
            if cid != channel.cid:
                link.send_error(cid, ERR_CHANNEL_BUSY)

    # ---- authenticatorGetInfo ----------------------------------------------------------
    def _get_info(self, link, channel, params):
        options = {"rk": True, "up": True, "plat": False, "pinUvAuthToken": True,
                   "clientPin": self.pin is not None}
        info = {1: ["FIDO_2_0", "FIDO_2_1"], 2: ["hmac-secret"], 3: AAGUID, 4: options,
                5: MAX_MSG, 6: self.pin_protocols, 9: ["usb"]}
        if self.max_list is not None:
            info[7] = self.max_list
        if self.max_id is not None:
            info[8] = self.max_id
        if self.algorithms:
            info[10] = [{"alg": -7, "type": "public-key"}]
        return info

    def _check_list(self, descriptors):
        if self.max_list is not None and len(descriptors or []) > self.max_list:
            raise CtapError(CTAP2_ERR_LIMIT_EXCEEDED)

    # ---- PIN/UV auth ------------------------------------------------------------------
    def _protocol(self, params, key):
        version = params.get(key)
        if version is None:
            raise CtapError(CTAP2_ERR_MISSING_PARAMETER)
        if version not in PROTOCOLS:
            raise CtapError(CTAP1_ERR_INVALID_PARAMETER)
        return PROTOCOLS[version]

    def _shared_secret(self, protocol, peer_cose):
        peer = public_from_cose(peer_cose)
        with self._lock:
            z = self._key_agreement.exchange(ec.ECDH(), peer)
        return protocol.kdf(z)

    def _check_pin_auth(self, link, channel, params, auth_key, proto_key, message, perm, rp_id):
        """Answers whether the request carries user verification; touches and fails on the
        zero-length parameter, as keys do for the host's touch probe."""
        auth = params.get(auth_key)
        if auth is None:
            return False
        protocol = self._protocol(params, proto_key)
        if auth == b"":
            self._wait_for_touch(link, channel)
            raise CtapError(CTAP2_ERR_PIN_INVALID if self.pin is not None else CTAP2_ERR_PIN_NOT_SET)
        if self.pin is None:
            raise CtapError(CTAP2_ERR_PIN_NOT_SET)
        with self._lock:
            token, perms, bound = self._token, self._token_perms, self._token_rp
        if not protocol.verify(token, message, auth):
            raise CtapError(CTAP2_ERR_PIN_AUTH_INVALID)
        if not perms & perm or (bound is not None and bound != rp_id):
            raise CtapError(CTAP2_ERR_PIN_AUTH_INVALID)
        if bound is None:
            with self._lock:
                self._token_rp = rp_id
        return True

    def _client_pin(self, link, channel, params):
        sub = params.get(2)
        if sub == 0x01:  # getPINRetries
            with self._lock:
                return {3: self.retries, 4: False}
        if sub == 0x02:  # getKeyAgreement
            self._protocol(params, 1)
            with self._lock:
                return {1: cose_ec2(self._key_agreement.public_key(), -25)}
        if sub == 0x03:  # setPIN
            protocol = self._protocol(params, 1)
            shared = self._shared_secret(protocol, self._need(params, 3))
            new_pin_enc = self._need(params, 5)
            if not protocol.verify(shared, new_pin_enc, self._need(params, 4)):
                raise CtapError(CTAP2_ERR_PIN_AUTH_INVALID)
            if self.pin is not None:
                raise CtapError(CTAP2_ERR_PIN_AUTH_INVALID)
            pin = self._padded_pin(protocol.decrypt(shared, new_pin_enc))
            with self._lock:
                self.pin, self.retries = pin, MAX_RETRIES
            return None
        if sub == 0x04:  # changePIN
            protocol = self._protocol(params, 1)
            shared = self._shared_secret(protocol, self._need(params, 3))
            new_pin_enc, pin_hash_enc = self._need(params, 5), self._need(params, 6)
            if not protocol.verify(shared, new_pin_enc + pin_hash_enc, self._need(params, 4)):
                raise CtapError(CTAP2_ERR_PIN_AUTH_INVALID)
            self._check_pin_hash(protocol, shared, pin_hash_enc)
            pin = self._padded_pin(protocol.decrypt(shared, new_pin_enc))
            with self._lock:
                self.pin = pin
                self._token = os.urandom(32)
            return None
        if sub in (0x05, 0x09):  # getPinToken, getPinUvAuthTokenUsingPinWithPermissions
            protocol = self._protocol(params, 1)
            perms, rp_id = PERM_MC | PERM_GA, None
            if sub == 0x09:
                perms = self._need(params, 9)
                if not isinstance(perms, int) or perms == 0:
                    raise CtapError(CTAP1_ERR_INVALID_PARAMETER)
                if perms & ~(PERM_MC | PERM_GA):
                    raise CtapError(CTAP2_ERR_UNSUPPORTED_OPTION)
                rp_id = params.get(0x0A)
            shared = self._shared_secret(protocol, self._need(params, 3))
            self._check_pin_hash(protocol, shared, self._need(params, 6))
            with self._lock:
                self._token = os.urandom(32)
                self._token_perms, self._token_rp = perms, rp_id
                token = self._token
            return {2: protocol.encrypt(shared, token)}
        raise CtapError(CTAP2_ERR_INVALID_SUBCOMMAND)

    def _need(self, params, key):
        if key not in params:
            raise CtapError(CTAP2_ERR_MISSING_PARAMETER)
        return params[key]

    def _padded_pin(self, padded):
        if len(padded) < 64:
            raise CtapError(CTAP2_ERR_PIN_POLICY_VIOLATION)
        pin = padded.split(b"\0", 1)[0]
        try:
            text = pin.decode("utf-8")
        except UnicodeDecodeError:
            raise CtapError(CTAP2_ERR_PIN_POLICY_VIOLATION)
        if len(text) < 4 or len(pin) > 63:
            raise CtapError(CTAP2_ERR_PIN_POLICY_VIOLATION)
        return text

    def _check_pin_hash(self, protocol, shared, pin_hash_enc):
        with self._lock:
            if self.pin is None:
                raise CtapError(CTAP2_ERR_PIN_NOT_SET)
            if self.retries == 0:
                raise CtapError(CTAP2_ERR_PIN_BLOCKED)
            if self._wrong_in_a_row >= 3:
                raise CtapError(CTAP2_ERR_PIN_AUTH_BLOCKED)
            self.retries -= 1
            pin = self.pin
        given = protocol.decrypt(shared, pin_hash_enc)
        if hmac.compare_digest(given[:16], hashlib.sha256(pin.encode()).digest()[:16]):
            with self._lock:
                self.retries = MAX_RETRIES
                self._wrong_in_a_row = 0
            return
        with self._lock:
            self._key_agreement = ec.generate_private_key(ec.SECP256R1())
            self._wrong_in_a_row += 1
            if self.retries == 0:
                raise CtapError(CTAP2_ERR_PIN_BLOCKED)
            if self._wrong_in_a_row >= 3:
                raise CtapError(CTAP2_ERR_PIN_AUTH_BLOCKED)
        raise CtapError(CTAP2_ERR_PIN_INVALID)

    # ---- authenticatorMakeCredential ---------------------------------------------------
    def _make_credential(self, link, channel, params):
        cdh = self._need(params, 1)
        rp = self._need(params, 2)
        user = self._need(params, 3)
        algs = self._need(params, 4)
        if not isinstance(cdh, bytes) or not isinstance(rp, dict) or "id" not in rp \
                or not isinstance(user, dict) or not isinstance(algs, list):
            raise CtapError(CTAP2_ERR_CBOR_UNEXPECTED_TYPE)
        rp_id = rp["id"]
        uv = self._check_pin_auth(link, channel, params, 8, 9, cdh, PERM_MC, rp_id)
        if not any(isinstance(a, dict) and a.get("alg") == -7 and a.get("type") == "public-key"
                   for a in algs):
            raise CtapError(CTAP2_ERR_UNSUPPORTED_ALGORITHM)
        options = params.get(7) or {}
        if options.get("up") is False:
            raise CtapError(CTAP2_ERR_INVALID_OPTION)
        if options.get("uv"):
            raise CtapError(CTAP2_ERR_UNSUPPORTED_OPTION)
        if self.pin is not None and not uv:
            raise CtapError(CTAP2_ERR_PIN_REQUIRED)
        self._check_list(params.get(5))
        excluded = {d.get("id") for d in params.get(5) or [] if isinstance(d, dict)}
        if any(c.rp_id == rp_id and c.credential_id in excluded for c in self.credentials()):
            self._wait_for_touch(link, channel)
            raise CtapError(CTAP2_ERR_CREDENTIAL_EXCLUDED)
        extensions = params.get(6) or {}
        hmac_secret = extensions.get("hmac-secret") is True
        resident = options.get("rk") is True
        self._wait_for_touch(link, channel)
        cred = Credential(rp_id, user, resident, hmac_secret, self.uv_secrets)
        with self._lock:
            if resident:
                self._creds = [c for c in self._creds
                               if not (c.resident and c.rp_id == rp_id and c.user_id == cred.user_id)]
            self._creds.append(cred)
        cred.sign_count += 1
        flags = FLAG_UP | FLAG_AT | (FLAG_UV if uv else 0)
        attested = AAGUID + struct.pack(">H", len(cred.credential_id)) + cred.credential_id + cbor(cred.cose_key)
        ext = b""
        if hmac_secret:
            flags |= FLAG_ED
            ext = cbor({"hmac-secret": True})
        auth_data = self._auth_data_head(rp_id, flags, cred.sign_count) + attested + ext
        signature = cred.sign(auth_data + cdh)
        return {1: "packed", 2: auth_data, 3: {"alg": -7, "sig": signature}}

    def _auth_data_head(self, rp_id, flags, count):
        return hashlib.sha256(rp_id.encode()).digest() + bytes([flags]) + struct.pack(">I", count)

    # ---- authenticatorGetAssertion -----------------------------------------------------
    def _get_assertion(self, link, channel, params):
        rp_id = self._need(params, 1)
        cdh = self._need(params, 2)
        if not isinstance(rp_id, str) or not isinstance(cdh, bytes):
            raise CtapError(CTAP2_ERR_CBOR_UNEXPECTED_TYPE)
        uv = self._check_pin_auth(link, channel, params, 6, 7, cdh, PERM_GA, rp_id)
        options = params.get(5) or {}
        if options.get("uv"):
            raise CtapError(CTAP2_ERR_UNSUPPORTED_OPTION)
        up = options.get("up", True) is not False
        allow = params.get(3)
        self._check_list(allow)
        creds = self.credentials()
        if allow:
            ids = [d.get("id") for d in allow if isinstance(d, dict)]
            found = [c for i in ids for c in creds if c.rp_id == rp_id and c.credential_id == i][:1]
        else:
            found = sorted((c for c in creds if c.rp_id == rp_id and c.resident),
                           key=lambda c: c.created, reverse=True)
        if not found:
            raise CtapError(CTAP2_ERR_NO_CREDENTIALS)
        hmac_in = (params.get(4) or {}).get("hmac-secret")
        if hmac_in is not None:
            self._check_hmac_input(hmac_in)
        if up:
            self._wait_for_touch(link, channel)
        flags = (FLAG_UP if up else 0) | (FLAG_UV if uv else 0)
        channel.next_assertions = [(c, cdh, flags, hmac_in, rp_id) for c in found[1:]]
        reply = self._assertion(found[0], cdh, flags, hmac_in, rp_id, not allow)
        if len(found) > 1:
            reply[5] = len(found)
        return reply

    def _get_next_assertion(self, link, channel, params):
        if not channel.next_assertions:
            raise CtapError(CTAP2_ERR_NOT_ALLOWED)
        cred, cdh, flags, hmac_in, rp_id = channel.next_assertions.pop(0)
        return self._assertion(cred, cdh, flags, hmac_in, rp_id, True)

    def _check_hmac_input(self, hmac_in):
        if not isinstance(hmac_in, dict) or any(k not in hmac_in for k in (1, 2, 3)):
            raise CtapError(CTAP2_ERR_MISSING_PARAMETER)
        if hmac_in.get(4, 1) not in PROTOCOLS:
            raise CtapError(CTAP1_ERR_INVALID_PARAMETER)

    def _hmac_secret(self, cred, hmac_in, uv):
        protocol = PROTOCOLS[hmac_in.get(4, 1)]
        shared = self._shared_secret(protocol, hmac_in[1])
        salt_enc, salt_auth = hmac_in[2], hmac_in[3]
        if not protocol.verify(shared, salt_enc, salt_auth):
            raise CtapError(CTAP2_ERR_PIN_AUTH_INVALID)
        salts = protocol.decrypt(shared, salt_enc)
        if len(salts) not in (32, 64):
            raise CtapError(CTAP1_ERR_INVALID_LENGTH)
        secret = cred.prf_secret(uv)
        out = hmac256(secret, salts[:32])
        if len(salts) == 64:
            out += hmac256(secret, salts[32:])
        return protocol.encrypt(shared, out)

    def _assertion(self, cred, cdh, flags, hmac_in, rp_id, discoverable):
        ext = b""
        if hmac_in is not None and cred.cred_random is not None:
            flags |= FLAG_ED
            ext = cbor({"hmac-secret": self._hmac_secret(cred, hmac_in, bool(flags & FLAG_UV))})
        with self._lock:
            cred.sign_count += 1
            count = cred.sign_count
        auth_data = self._auth_data_head(rp_id, flags, count) + ext
        reply = {1: {"id": cred.credential_id, "type": "public-key"}, 2: auth_data,
                 3: cred.sign(auth_data + cdh)}
        if discoverable:
            reply[4] = {"id": cred.user_id}
            if flags & FLAG_UV:
                reply[4] = {k: v for k, v in cred.user.items() if k in ("id", "name", "displayName")}
        return reply


class _Link:
    """Reports over the stream: reassembles messages and writes them back in packets."""

    def __init__(self, conn, hold=lambda: None):
        self.conn = conn
        self.hold = hold  # called before each continuation report is taken
        self.buf = b""
        self.wlock = threading.Lock()

    def _read_report(self, timeout):
        while len(self.buf) < REPORT:
            if timeout is not None:
                ready, _, _ = select.select([self.conn], [], [], timeout)
                if not ready:
                    return None
            chunk = self.conn.recv(4096)
            if not chunk:
                raise Gone()
            self.buf += chunk
        report, self.buf = self.buf[:REPORT], self.buf[REPORT:]
        return report

    def poll_packet(self, timeout):
        """One whole message if one starts within the timeout (short messages only: CANCEL,
        INIT), else None."""
        report = self._read_report(timeout)
        if report is None:
            return None
        return self._assemble(report)

    def read_message(self):
        while True:
            msg = self._assemble(self._read_report(None))
            if msg is not None:
                return msg

    def _assemble(self, report):
        cid = struct.unpack(">I", report[:4])[0]
        if not report[4] & 0x80:
            return None  # a stray continuation: dropped, as keys do when not busy
        cmd = report[4] & 0x7F
        length = struct.unpack(">H", report[5:7])[0]
        if length > 7609:
            self.send_error(cid, ERR_INVALID_LEN)
            return None
        data = report[7:7 + length]
        seq = 0
        while len(data) < length:
            self.hold()
            nxt = self._read_report(3.0)
            if nxt is None:
                self.send_error(cid, 0x05)  # message timeout
                return None
            ncid = struct.unpack(">I", nxt[:4])[0]
            if ncid != cid:
                self.send_error(ncid, ERR_CHANNEL_BUSY)
                continue
            if nxt[4] != seq:
                self.send_error(cid, ERR_INVALID_SEQ)
                return None
            seq += 1
            data += nxt[5:5 + length - len(data)]
        return cid, cmd, data

    def send(self, cid, cmd, data, packets=None):
        """The message in reports; with `packets`, only that many of them (a cut answer)."""
        head = struct.pack(">IBH", cid, 0x80 | cmd, len(data))
        reports = [head + data[:57]]
        rest, seq = data[57:], 0
        while rest:
            reports.append(struct.pack(">IB", cid, seq) + rest[:59])
            rest, seq = rest[59:], seq + 1
        with self.wlock:
            for p in reports[:packets]:
                self.conn.sendall(p.ljust(REPORT, b"\0"))

    def send_error(self, cid, code):
        self.send(cid, ERROR, bytes([code]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--pin")
    parser.add_argument("--retries", type=int, default=MAX_RETRIES)
    parser.add_argument("--touch", default="auto")
    parser.add_argument("--uv-secrets", action="store_true")
    args = parser.parse_args()
    touch = int(args.touch) if args.touch.isdigit() else args.touch
    key = SoftFido(args.socket, pin=args.pin, retries=args.retries, touch=touch, uv_secrets=args.uv_secrets)
    print(json.dumps({"ready": args.socket}), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        req = json.loads(line)
        op = req.get("op")
        if op == "touch":
            key.touch()
            out = {"ok": True}
        elif op == "policy":
            t = req["touch"]
            key.set_touch(int(t) if isinstance(t, str) and t.isdigit() else t)
            out = {"ok": True}
        elif op == "wait_touch":
            out = {"waiting": key.wait_touch_request(float(req.get("timeout", 10)))}
        elif op == "credentials":
            out = {"credentials": [c.as_json() for c in key.credentials()]}
        elif op == "log":
            out = {"log": [{"cmd": e["cmd"], "status": e["status"]} for e in key.commands()]}
        elif op == "pin":
            out = {"pin": key.pin, "retries": key.retries}
        elif op in ("power_cycle", "unplug", "plug"):
            getattr(key, op)()
            out = {"ok": True}
        else:
            out = {"error": f"unknown op {op}"}
        print(json.dumps(out), flush=True)
    key.close()


if __name__ == "__main__":
    main()
