"""Minisign keys and signatures made by the real `minisign` program."""

import base64
import os
import subprocess


def make_key(folder, name="release"):
    """A password-less key pair: returns (public key file, secret key file)."""
    os.makedirs(folder, exist_ok=True)
    pub = os.path.join(folder, name + ".pub")
    sec = os.path.join(folder, name + ".key")
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", sec], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return pub, sec


def make_release_key(folder, name="release"):
    """A key pair whose public-key file has the form a release key must have (its key id written
    in 16 hex digits, 152 Base64 characters in all): minisign writes the id without leading
    zeros, so about one key in sixteen is shorter."""
    while True:
        pub, sec = make_key(folder, name)
        with open(pub, "rb") as f:
            comment = f.read().split(b"\n", 1)[0]
        if len(comment.rsplit(b" ", 1)[-1]) == 16:
            return pub, sec


def sign(path, secret_key, trusted_comment=None, legacy=False, signature=None):
    """Signs path (prehashed unless legacy); returns the signature file's path."""
    signature = signature or path + ".minisig"
    args = ["minisign", "-S", "-s", secret_key, "-m", path, "-x", signature]
    if trusted_comment is not None:
        args += ["-t", trusted_comment]
    if legacy:
        args.append("-l")
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    return signature


def release_key(public_key_file):
    """The settings' "releaseKey": standard Base64 of the whole public-key file."""
    with open(public_key_file, "rb") as f:
        return base64.b64encode(f.read()).decode("ascii")
