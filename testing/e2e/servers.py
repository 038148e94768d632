#!/usr/bin/env python3
"""The outside world of one end-to-end run, on 127.0.0.1: the release server and package
repository (files of one folder, also under /slow/ at a trickle that waits for the suite), a stand-in Headscale, a
stand-in cloud that knows nobody, and an analytics sink. Every request is logged as one JSON line
so the suite can check what the application asked for."""

import http.server
import json
import os
import socketserver
import sys
import threading
import time

SLOW_BYTES_PER_SECOND = 1_000_000
# Past its first MiB a file under /slow/ all but stops (16 KiB a second, never a stall the
# client would end) until the suite has seen the download and lets it go on: however busy the
# machine, the download is still running when the suite looks.
SLOW_HEAD_BYTES = 1 << 20
HELD_CHUNK = 16 * 1024
HEADSCALE_API_KEY = "hskey-api-e2e0123456789"
MINTED_KEY = "hskey-auth-minted-e2e"
# While the suite holds the key ("held-mint" beside the folder), a key request waits for it to be
# let go, so a Cancel always lands while the key is being made, however busy the machine. The limit
# only ends a run that never lets go.
MINT_HOLD_LIMIT = 900
# While "trickle-releases" or "trickle-checksums" lies beside the folder, those answers come at
# once and then send their body a little at a time, never ending: the client must give up or be
# cancelled. The release lists trickle below the client's floor (a byte every 2 s), the checksums
# above it (100 bytes a second), so that only their deadline or Cancel ends them.
TRICKLES = {"trickle-releases": (b"{", 2.0), "trickle-checksums": (b" " * 100, 1.0)}

log_lock = threading.Lock()


def record(log, entry):
    with log_lock, open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def trickling(self, marker):
        return os.path.exists(os.path.join(self.server.root, "..", marker))

    def trickle(self, marker):
        """A chunked body of the marker's pieces for ever; the time the client hung up is logged."""
        piece, every = TRICKLES[marker]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        started = time.monotonic()
        try:
            while True:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                time.sleep(every)
        except (BrokenPipeError, ConnectionResetError):
            record(self.server.log, {"event": "trickle-closed", "path": self.path,
                                     "after": round(time.monotonic() - started, 1), "at": time.time()})
            self.close_connection = True

    def serve_file(self, rel, slow):
        root = os.path.realpath(self.server.root)
        path = os.path.realpath(os.path.join(root, rel))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            self.reply(404, {"error": "not found"})
            return
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        release = os.path.join(self.server.root, "..", "slow-release")
        sent = 0
        with open(path, "rb") as f:
            while True:
                held = slow and sent >= SLOW_HEAD_BYTES and not os.path.exists(release)
                chunk = f.read(HELD_CHUNK if held else 64 * 1024 if slow else 1 << 20)
                if not chunk:
                    break
                try:
                    self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    return
                sent += len(chunk)
                if held:
                    time.sleep(1.0)
                elif slow:
                    time.sleep(len(chunk) / SLOW_BYTES_PER_SECOND)

    def do_GET(self):
        record(self.server.log, {"method": "GET", "path": self.path})
        path = self.path.split("?", 1)[0]
        if path.endswith(".sha256") and self.trickling("trickle-checksums"):
            self.trickle("trickle-checksums")
        elif path.endswith("/releases.json") and self.trickling("trickle-releases"):
            self.trickle("trickle-releases")
        elif path.startswith("/files/"):
            self.serve_file(path[len("/files/"):], slow=False)
        elif path.startswith("/slow/"):
            self.serve_file(path[len("/slow/"):], slow=True)
        elif path == "/hs/api/v1/user":
            if self.headers.get("Authorization") != f"Bearer {HEADSCALE_API_KEY}":
                self.reply(401, {"message": "Unauthorized"})
            else:
                self.reply(200, {"users": [{"id": "7", "name": "pilot"}]})
        elif path.startswith("/cloud/"):
            self.reply(401, {"error": "not signed in"})
        elif path.endswith("/releases.json") and path.count("/") == 2:
            # The release server is a scheme and host only: "<base>/<board>/releases.json".
            self.serve_file(path[1:], slow=False)
        else:
            self.reply(404, {"error": "not found"})

    def do_POST(self):
        body = self.body()
        record(self.server.log, {"method": "POST", "path": self.path, "body": body.decode("utf-8", "replace")})
        path = self.path.split("?", 1)[0]
        if path == "/hs/api/v1/preauthkey":
            held = os.path.join(self.server.root, "..", "held-mint")
            deadline = time.monotonic() + MINT_HOLD_LIMIT
            while os.path.exists(held) and time.monotonic() < deadline:
                time.sleep(0.1)
            if self.headers.get("Authorization") != f"Bearer {HEADSCALE_API_KEY}":
                self.reply(401, {"message": "Unauthorized"})
            else:
                self.reply(200, {"preAuthKey": {"key": MINTED_KEY, "user": "pilot"}})
        elif path.startswith("/telemetry/"):
            self.reply(200, {"status": "Ok"})
        elif path.startswith("/cloud/"):
            self.reply(401, {"error": "not signed in"})
        elif path.endswith("/releases.json") and path.count("/") == 2:
            # The release server is a scheme and host only: "<base>/<board>/releases.json".
            self.serve_file(path[1:], slow=False)
        else:
            self.reply(404, {"error": "not found"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    server = Server(("127.0.0.1", int(sys.argv[2])), Handler)
    server.root, server.log = sys.argv[1], sys.argv[3]
    server.serve_forever()
