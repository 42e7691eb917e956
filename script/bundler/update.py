"""Installed Windows copies that update themselves (--update-url, --update-key).

The vendor's update key is an RSA key (3072 bits, made once by
`jarwick --new-update-key FILE`), kept apart from the OpenPGP key that signs the
apt and rpm repositories: Windows' own cryptography (CNG, and Wine's bcrypt)
verifies RSA PKCS#1 v1.5 signatures with SHA-256 from a public key blob, and knows
nothing of OpenPGP. The folder's config.json gets the public half as a
BCRYPT_RSAPUBLIC_BLOB in base64, which the launcher imports as it is; the private
half only ever signs update.json in the release folder.

update.json, beside latest.json, names per Windows target the newest MSI's
version, its URL relative to the folder, its SHA-256 and size; update.json.sig is
its detached signature, raw PKCS#1 v1.5 bytes as BCryptVerifySignature takes them."""

import base64
import hashlib
import json
import os
import re
import struct
import subprocess
import tempfile

from .messages import fail, say
from .tools import require

METADATA = "update.json"
SIGNATURE = METADATA + ".sig"
RSA_OID = bytes.fromhex("2a864886f70d010101")  # rsaEncryption
RSA1 = 0x31415352  # BCRYPT_RSAPUBLIC_MAGIC
KEY_BITS = 3072


def enabled(options):
    """Whether this bundle's folder checks for updates."""
    return options.update_url is not None


def check(options):
    """The update options, before anything is made; sets options.update_url to the
    address the folder checks (the repository's by default) and options.update_key_blob."""
    options.update_key_blob = None
    windows = options.platform.WINDOWS
    if options.update_notify and options.update_url is None and options.update_key is None:
        fail("--update-notify is for a folder that checks for updates: give --update-url and --update-key")
    if options.update_url is None and options.update_key is None:
        return
    if options.update_key is None:
        fail("--update-url needs --update-key, the key the release folder's update metadata is signed with "
             "(make one with jarwick --new-update-key FILE)")
    require("openssl", "openssl")
    options.update_key_blob, private = public_blob(options.update_key, "--update-key")
    if options.repository and not private:
        fail(f"--update-key {options.update_key} is a public key; the release folder's update metadata is "
             "signed with the private key: give that")
    if not windows:
        if options.update_url is not None or options.update_notify or not options.repository:
            fail(f"--update-url, --update-key and --update-notify are for --target windows-x64 or windows-x86 (and "
                 f"--update-key for --repository); a {options.target} program is updated by its package manager")
        return  # a Linux bundle into a release folder: the key only signs the metadata anew
    if options.update_notify and not options.console:
        fail("--update-notify is for the console launcher (--console); the GUI launcher asks in a dialog")
    if options.update_url is None:
        if not options.repository:
            fail("--update-key without --repository needs --update-url, the address of the release folder")
        options.update_url = options.repository_url or stored_url(options.repository)
    if not re.fullmatch(r"https?://[^\s\"'<>]+", options.update_url):
        fail(f"--update-url {options.update_url}: give the http:// or https:// address the release folder is "
             "served at")
    if options.update_url.startswith("http://") and not loopback(options.update_url):
        fail(f"--update-url {options.update_url}: installed copies fetch updates over https only (plain http "
             "only from this machine's own address, 127.0.0.1 or localhost)")
    if options.service:
        fail("--update-url is for programs users start; a Windows service is upgraded by its MSI")


def stored_url(folder):
    try:
        with open(os.path.join(folder, "releases.json")) as f:
            return json.load(f)["url"]
    except (OSError, ValueError, KeyError, TypeError):
        fail("--update-key needs --update-url here: the release folder's address is not known yet")


def loopback(url):
    host = re.match(r"https?://(\[[^\]]*\]|[^/:]*)", url).group(1).lower()
    return host in ("localhost", "[::1]") or host.startswith("127.")


def config(options):
    """config.json's "update": what an installed copy checks, and with which key."""
    from .package import msi

    value = {"url": options.update_url.rstrip("/"), "target": options.target, "name": options.package_name,
             "version": options.app_version, "key": options.update_key_blob,
             "upgradeCode": "{" + msi.upgrade_code(options) + "}"}
    if options.update_notify:
        value["notify"] = True
    return value


def der(data, at):
    """One DER element at `at`: (tag, content, end)."""
    tag, length = data[at], data[at + 1]
    at += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, data[at:at + length], at + length


def rsa_numbers(spki):
    """The modulus and exponent of an RSA SubjectPublicKeyInfo, or None."""
    try:
        _, body, _ = der(spki, 0)
        _, algorithm, at = der(body, 0)
        _, oid, _ = der(algorithm, 0)
        if oid != RSA_OID:
            return None
        _, bits, _ = der(body, at)
        _, key, _ = der(bits[1:], 0)
        _, modulus, at = der(key, 0)
        _, exponent, _ = der(key, at)
        return modulus.lstrip(b"\0"), exponent.lstrip(b"\0")
    except IndexError:
        return None


def public_blob(path, option):
    """The BCRYPT_RSAPUBLIC_BLOB of the key file (private or public PEM) in base64,
    and whether the file holds the private key."""
    if not os.path.isfile(path):
        fail(f"{option} {path}: no such file")
    for private, extra in ((True, []), (False, ["-pubin"])):
        result = subprocess.run(["openssl", "pkey", "-in", path, *extra, "-pubout", "-outform", "DER"],
                                capture_output=True, stdin=subprocess.DEVNULL)
        if result.returncode == 0:
            break
    else:
        fail(f"{option} {path}: openssl reads no key from it (give the PEM file jarwick --new-update-key wrote)")
    numbers = rsa_numbers(result.stdout)
    if numbers is None or len(numbers[0]) * 8 < 2048:
        fail(f"{option} {path}: give an RSA key of 2048 bits or more (jarwick --new-update-key makes one)")
    modulus, exponent = numbers
    header = struct.pack("<6I", RSA1, len(modulus) * 8, len(exponent), len(modulus), 0, 0)
    return base64.b64encode(header + exponent + modulus).decode(), private


def key_id(blob):
    """What the release folder records of the key: the SHA-256 of its blob."""
    return hashlib.sha256(base64.b64decode(blob)).hexdigest()


def new_key(path):
    """`jarwick --new-update-key FILE`: the private key at FILE (0600), the public
    half at FILE.pub, and the public blob printed."""
    require("openssl", "openssl")
    if os.path.lexists(path):
        fail(f"--new-update-key {path} exists: the key is made once; give a new file name")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        fail(f"--new-update-key {path}: no folder {folder}")
    handle, partial = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", dir=folder)
    os.close(handle)
    try:
        os.chmod(partial, 0o600)
        result = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                 f"rsa_keygen_bits:{KEY_BITS}", "-out", partial],
                                capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            fail(f"openssl could not make the key ({result.stderr.strip().splitlines()[-1:]})")
        public = subprocess.run(["openssl", "pkey", "-in", partial, "-pubout"], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL)
        if public.returncode != 0:
            fail("openssl could not write the public key")
        with open(path + ".pub", "x") as f:
            f.write(public.stdout)
        os.link(partial, path)  # never replaces a file made meanwhile
    except FileExistsError as e:
        fail(f"--new-update-key {path}: {e.filename} exists; give a new file name")
    finally:
        os.remove(partial)
    blob, _ = public_blob(path, "--new-update-key")
    say(f"update key: {path} (private, keep it with the release signing key), {path}.pub (public)")
    say(f"public key blob: {blob}")


def metadata(state, compare):
    """update.json's content: per Windows target its newest MSI."""
    targets = {}
    for entry in state["files"]:
        if entry["format"] != "msi":
            continue
        have = targets.get(entry["target"])
        if have is None or compare(entry["version"], have["version"]) > 0:
            targets[entry["target"]] = {"version": entry["version"], "url": entry["path"],
                                        "sha256": entry["sha256"], "size": entry["size"]}
    return {"name": state["name"], "targets": dict(sorted(targets.items()))}


def sign(stage, state, key, compare):
    """Writes update.json and its signature into the release folder being made."""
    path = os.path.join(stage, METADATA)
    with open(path, "w") as f:
        f.write(json.dumps(metadata(state, compare), indent=2) + "\n")
    result = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out", os.path.join(stage, SIGNATURE),
                             path], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        fail(f"openssl could not sign {METADATA} with --update-key {key}")
