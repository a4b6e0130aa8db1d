#!/usr/bin/env python3
"""A local stand-in of the official server list, for development and LAN play.

It answers the server's heartbeats on a loopback port with a current global player-ban snapshot,
signed the way the server checks it: HMAC-SHA-256 under the sha256 hex of the listing key that
the server sends in the heartbeat ("serverKey"). Nothing is shared beforehand and no key is kept
here, so any server built with this endpoint is admitted as its own master list would admit it.

The bans come from an optional JSON file that the operator edits; a change is read at the next
heartbeat (the server sends one every 20 s), and the main loop then disconnects the joined players
that it bans. Without the file the snapshot is empty: a development server with no global bans.

    {"bans": [{"serial": "<32 hex digits>", "reason": "cheating"},
              {"address": "203.0.113.7", "reason": "", "expiresAt": 1767225600}]}

Each ban names a client serial, an IPv4 address or both; "reason" (at most 320 bytes, no control
characters), "expiresAt" (Unix seconds, 0 = never, at most 2^64 - 1) and "id" (24 lowercase hex
digits) are optional. The file must be a regular file of at most 8 MiB; a file that breaks any
rule is not used and the last good list stays in force, as the server keeps its last good snapshot.
"""
import argparse
import hashlib
import hmac
import ipaddress
import json
import os
import re
import signal
import stat
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PATH = "/lista/"
DEFAULT_PORT = 7790
SNAPSHOT_LIFETIME_SECONDS = 300  # the longest lifetime the server accepts
MAX_BODY_BYTES = 65536
MAX_BANS = 10000
MAX_REASON_BYTES = 320
MAX_BANS_FILE_BYTES = 8 * 1024 * 1024  # 10,000 bans of the longest kind fit with room to spare
MAX_UNIX_SECONDS = 2 ** 64 - 1  # the server reads times as unsigned 64-bit numbers
LISTEN_QUEUE = 128  # connects wait in the kernel, not in SYN retries, while a heartbeat is answered
SERIAL_LABEL = b"identity:"
ADDRESS_LABEL = b"ip:"
HEX_64 = re.compile(r"[0-9a-f]{64}")
HEX_32 = re.compile(r"[0-9a-f]{32}")
HEX_24 = re.compile(r"[0-9a-f]{24}")


def log(text, stream=sys.stdout):
    print("[local-master-list] " + text, file=stream, flush=True)


def hmac_hex(key, message):
    return hmac.new(key, message, hashlib.sha256).hexdigest()


def load_json(data):
    """`data` (bytes) as JSON; raises ValueError for anything else, deep nesting included."""
    try:
        return json.loads(data.decode("utf-8"))
    except RecursionError:
        raise ValueError("JSON nested too deeply") from None


def read_bans_file(path):
    """The file's bytes; only a regular file of bounded size, so a FIFO or a device never blocks
    a heartbeat and a huge file never fills memory."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise ValueError("not a regular file")
        if info.st_size > MAX_BANS_FILE_BYTES:
            raise ValueError("larger than %d bytes" % MAX_BANS_FILE_BYTES)
        with os.fdopen(fd, "rb") as file:
            fd = -1
            data = file.read(MAX_BANS_FILE_BYTES + 1)
    finally:
        if fd >= 0:
            os.close(fd)
    if len(data) > MAX_BANS_FILE_BYTES:
        raise ValueError("larger than %d bytes" % MAX_BANS_FILE_BYTES)
    return data


def read_ban(raw):
    """One ban of the operator's file, checked; raises ValueError with the reason."""
    if not isinstance(raw, dict):
        raise ValueError("a ban must be an object")
    serial = str(raw.get("serial", "")).strip().lower()
    address = str(raw.get("address", "")).strip()
    if not serial and not address:
        raise ValueError("a ban needs a serial or an address")
    if serial and not HEX_32.fullmatch(serial):
        raise ValueError("serial %r is not 32 hexadecimal digits" % serial)
    if address:
        address = str(ipaddress.IPv4Address(address))
    reason = str(raw.get("reason", ""))
    encoded = reason.encode("utf-8")
    if len(encoded) > MAX_REASON_BYTES or any(b < 0x20 or b == 0x7F for b in encoded):
        raise ValueError("reason %r is longer than 320 bytes or holds control characters" % reason)
    expires = raw.get("expiresAt", 0)
    if not isinstance(expires, int) or isinstance(expires, bool) or not 0 <= expires <= MAX_UNIX_SECONDS:
        raise ValueError("expiresAt must be a whole number of Unix seconds from 0 to 2^64 - 1")
    ban_id = str(raw.get("id", "")) or hashlib.sha256(("%s|%s" % (serial, address)).encode()).hexdigest()[:24]
    if not HEX_24.fullmatch(ban_id):
        raise ValueError("id %r is not 24 lowercase hexadecimal digits" % ban_id)
    return {"id": ban_id, "serial": serial, "address": address, "reason": reason, "expiresAt": expires}


class BanList:
    """The operator's bans, read again when the file changes; a bad file keeps the last good list."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.bans = []
        self.stamp = None
        # Unix seconds, so that it keeps rising across restarts: the server refuses a revision
        # lower than the one it holds.
        self.revision = int(time.time())
        self.refresh()

    def refresh(self):
        if not self.path:
            return
        try:
            info = os.stat(self.path)
            stamp = (info.st_mtime_ns, info.st_size)
        except FileNotFoundError:
            stamp = "missing"
        except OSError as error:
            stamp = "unreadable"
            if stamp != self.stamp:
                log("%s not used: %s" % (self.path, error.strerror), sys.stderr)
            self.stamp = stamp
            return
        if stamp == self.stamp:
            return
        self.stamp = stamp
        if stamp == "missing":
            bans = []
        else:
            try:
                document = load_json(read_bans_file(self.path))
                raw = document.get("bans", []) if isinstance(document, dict) else document
                if not isinstance(raw, list) or len(raw) > MAX_BANS:
                    raise ValueError("\"bans\" must be a list of at most %d bans" % MAX_BANS)
                bans = [read_ban(entry) for entry in raw]
            except (OSError, ValueError) as error:
                log("%s not used: %s" % (self.path, str(error)[:300]), sys.stderr)
                return
        if bans != self.bans:
            self.bans = bans
            self.revision = max(self.revision + 1, int(time.time()))
            log("global bans: %d from %s (revision %d)" % (len(bans), self.path, self.revision))

    def snapshot(self):
        with self.lock:
            self.refresh()
            return self.revision, list(self.bans)


def signed_snapshot(server_key, revision, bans, now):
    """The "globalPlayerBans" member of a reply, for the server whose listing key is `server_key`."""
    key = hashlib.sha256(server_key.encode("ascii")).hexdigest().encode("ascii")
    entries = [{
        "id": ban["id"],
        "identityDigest": hmac_hex(key, SERIAL_LABEL + ban["serial"].encode()) if ban["serial"] else "",
        "ipDigest": hmac_hex(key, ADDRESS_LABEL + ban["address"].encode()) if ban["address"] else "",
        "reason": ban["reason"],
        "expiresAt": ban["expiresAt"],
    } for ban in bans]
    payload = json.dumps({
        "schema": "qelmp-global-player-bans", "version": 2, "revision": revision,
        "generatedAt": now, "validUntil": now + SNAPSHOT_LIFETIME_SECONDS, "entries": entries,
    }, separators=(",", ":"))
    return {"payload": payload, "signature": hmac_hex(key, payload.encode("utf-8"))}


class Handler(BaseHTTPRequestHandler):
    server_version = "local-master-list"
    timeout = 10  # seconds a connection may take to send its request
    # A request line that is not HTTP still gets a status line with its 400.
    default_request_version = "HTTP/1.0"

    def log_message(self, *args):  # one line per event below, not per request
        pass

    def answer(self, status, document):
        body = (json.dumps(document, separators=(",", ":")) + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def refuse(self, status, error):
        log("refused %s from %s: %s" % (self.path, self.client_address[0], error), sys.stderr)
        self.answer(status, {"error": error, "ok": False, "schema": "qelmp-master-list", "version": 1})

    def do_POST(self):
        target = urlsplit(self.path)
        action = parse_qs(target.query).get("action", [""])[0]
        if target.path != PATH or action not in ("heartbeat", "unregister"):
            return self.refuse(404, "unknown target")
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = 0
        if length <= 0 or length > MAX_BODY_BYTES:
            return self.refuse(413 if length > 0 else 400, "body missing or too large")
        try:
            body = self.rfile.read(length)
        except OSError:  # the sender stopped within its time: nothing to answer
            self.close_connection = True
            return None
        if len(body) < length:
            return self.refuse(400, "body shorter than its Content-Length")
        try:
            heartbeat = load_json(body)
        except ValueError:
            return self.refuse(400, "body is not JSON")
        if not isinstance(heartbeat, dict) or heartbeat.get("schema") != "qelmp-server-heartbeat":
            return self.refuse(400, "not a heartbeat")
        server_key = heartbeat.get("serverKey")
        if not isinstance(server_key, str) or not HEX_64.fullmatch(server_key):
            return self.refuse(400, "serverKey is malformed")
        server_id = hashlib.sha256(server_key.encode("ascii")).hexdigest()[:24]
        if heartbeat.get("serverId") != server_id:
            return self.refuse(400, "serverId does not belong to serverKey")
        self.server.note(action, server_id, heartbeat)
        revision, bans = self.server.bans.snapshot()
        self.answer(200, {"globalPlayerBans": signed_snapshot(server_key, revision, bans, int(time.time())),
                          "ok": True, "schema": "qelmp-master-list", "version": 1})


    def refuse_method(self):
        self.refuse(405, "only POST is served")

    do_GET = do_HEAD = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = refuse_method


class MasterListServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = LISTEN_QUEUE

    def __init__(self, address, bans):
        super().__init__(address, Handler)
        self.bans = bans
        self.registered = set()
        self.registered_lock = threading.Lock()

    def note(self, action, server_id, heartbeat):
        """Logs a server's first heartbeat and its unregister."""
        with self.registered_lock:
            if action == "heartbeat" and server_id not in self.registered:
                self.registered.add(server_id)
                log("registered %s name=%s port=%s" % (server_id, json.dumps(heartbeat.get("name", "")),
                                                      json.dumps(heartbeat.get("port"))))
            elif action == "unregister" and server_id in self.registered:
                self.registered.discard(server_id)
                log("unregistered %s" % server_id)


def exit_with(pid, server):
    """Ends the stand-in once the process `pid` (the game server) is gone."""
    while True:
        time.sleep(1)
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            server.shutdown()
            return
        except PermissionError:
            pass


def main():
    parser = argparse.ArgumentParser(description="Local stand-in of the official server list (loopback only).")
    parser.add_argument("--bind", default="127.0.0.1", help="loopback address to listen on (127.0.0.1)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="port to listen on (%d); 0 picks a free one" % DEFAULT_PORT)
    parser.add_argument("--bans", default="", help="JSON file of global bans to hand out (none: no bans)")
    parser.add_argument("--exit-with", type=int, metavar="PID", help="stop when the process PID has ended")
    parser.add_argument("--ready-file", metavar="PATH",
                        help="write the port to PATH once listening (a starter waits for it, not for the port)")
    args = parser.parse_args()
    try:
        if not ipaddress.ip_address(args.bind).is_loopback:
            parser.error("--bind must be a loopback address: the stand-in serves the servers of this machine")
    except ValueError:
        parser.error("--bind must be an IP address")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be 0 to 65535")

    bans = BanList(os.path.abspath(args.bans) if args.bans else "")
    try:
        server = MasterListServer((args.bind, args.port), bans)
    except OSError as error:
        log("cannot listen on %s:%d: %s" % (args.bind, args.port, error.strerror), sys.stderr)
        return 1
    host, port = server.server_address[:2]
    log("listening on http://%s:%d%s (global bans: %s)" % (host, port, PATH, bans.path or "none"))
    if args.ready_file:
        with open(args.ready_file, "w", encoding="ascii") as ready:
            ready.write("%d\n" % port)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown, daemon=True).start())
    if args.exit_with:
        threading.Thread(target=exit_with, args=(args.exit_with, server), daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
