#!/usr/bin/env python3
"""The resident footprint of the real program: memory hidden and shown, the time a second start
takes to show the page, and the requests an idle signed-in client sends to the service.

Starts velmor-app (a build with VELMOR_TEST_HOOKS=ON, for its control socket: the plain build is
-O2 like the release build and differs from it only by the test hooks) on a private Xvfb display
with a fresh HOME and no session bus, the program alone with its web engine, and prints:
  - hidden: the PSS of the whole process tree (/proc/PID/smaps_rollup) --settle seconds after a
    `--background` start, signed out, and the web engine processes in it; with each PSS figure
    also the tree's private dirty memory, which other programs on the machine do not lower;
  - gate: the PSS --settle seconds after a plain start showed the sign-in gate;
  - overview: the PSS --settle seconds after a plain start with a stored sign-in showed the
    signed-in Overview;
  - second start: the time from the exec of a second start to the page's gate shown in the first
    instance's window (started with `--background` --settle seconds before), and from the
    window's show to the gate;
  - requests per hour to the loopback stand-in of the service, signed in and idle, hidden (a
    `--background` start) and shown: counted over --window seconds with the program's real
    timers after --settle seconds of start-up, and extrapolated to an hour.

The stand-in is a Python HTTP server on 127.0.0.1 that answers the account, vault, message,
health and heartbeat routes; the stored sign-in is written with `velmor-harness credentials save`
(the harness of the same build). Each figure is the median of --runs starts.

usage: bench/resident_footprint.py BUILD/app/velmor-app --harness BUILD/tests/velmor-harness
         [--runs 3] [--settle 8] [--window 180] [--only hidden,gate,overview,second,requests]
         [--env NAME=VALUE ...]   (added to the program's environment, to compare engine settings)
"""

import argparse
import base64
import collections
import http.server
import json
import os
import shutil
import socket
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_memory_start import Control, name_of, process_tree, pss_kib, start_xvfb  # noqa: E402

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ed25519  # noqa: E402

VAULT_ID = "vlt_3e6f5d7b-8a9c-4f0e-a1b2-c3d4e5f60718"
EMAIL = "someone@example.test"
GATE = "return location.href.startsWith('velmor://app/') && !!document.querySelector('.gate')"
OVERVIEW = ("return location.href.startsWith('velmor://app/') && "
            "document.getElementById('app')?.dataset.screen === 'shell'")


EXTRA_ENV = {}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(sub, sid, lifetime):
    now = int(time.time())
    claims = {"sub": sub, "sid": sid, "iat": now, "exp": now + lifetime}
    return ".".join([b64url(b'{"alg":"EdDSA","typ":"JWT"}'), b64url(json.dumps(claims).encode()),
                     b64url(os.urandom(16))])


class StandIn:
    """The service's routes that an idle signed-in client uses; every request is counted."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                path = self.path.split("?", 1)[0]
                with stand_in.lock:
                    stand_in.requests.append((time.monotonic(), self.command, path))
                status, body = stand_in.reply(self.command, path)
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type",
                                 "text/plain" if isinstance(body, bytes) else "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = answer
            do_POST = answer
            do_PUT = answer
            do_DELETE = answer

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    @staticmethod
    def reply(method, path):
        vault = {"id": VAULT_ID, "user_vault_id": "primary", "name": "Primary", "active": True,
                 "status": "ready", "locked": False}
        routes = {
            ("GET", "/health"): (200, b"ok"),
            ("GET", "/api/v1/me"): (200, {"id": "usr_bench", "email": EMAIL, "vault_id": VAULT_ID,
                                          "primary_vault_initialized": True,
                                          "entitlement": {"vault_limit": 3}}),
            ("GET", "/api/v1/vaults"): (200, [vault]),
            ("GET", "/api/v1/messages"): (200, []),
            ("GET", "/api/v1/messages/popups"): (200, []),
            ("GET", "/api/v1/vault/status"): (200, {"ok": True}),
            ("POST", "/api/v1/vault/account-unlock"): (200, {}),
            ("POST", "/api/v1/presence/heartbeat"): (200, {"ok": True}),
        }
        return routes.get((method, path), (404, {"error": "not found"}))

    def count_since(self, start):
        with self.lock:
            return [r for r in self.requests if r[0] >= start]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def store_sign_in(harness, env, gateway):
    key = ed25519.Ed25519PrivateKey.generate()
    seed = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    digest = hashes.Hash(hashes.SHA256())
    digest.update(public)
    record = {
        "email": EMAIL, "gateway_url": gateway,
        "access_token": token("usr_bench", "sid_bench", 3600 * 24),
        "refresh_token": token("usr_bench", "sid_bench", 3600 * 24 * 30),
        "account_auth_secret": "", "install_id": "ins_" + digest.finalize().hex(),
        "install_private_key": b64url(seed), "vault_id": VAULT_ID,
        "vault_passphrase": "default vault passphrase", "vault_passphrases": {},
        "primary_vault_setup_required": False,
    }
    saved = subprocess.run([harness, "credentials", "save"], input=json.dumps(record).encode(),
                           env=env, capture_output=True)
    if saved.returncode != 0:
        raise SystemExit("the sign-in could not be stored: " + saved.stderr.decode())


class Start:
    """One start of the program in a fresh HOME."""

    def __init__(self, app, display, args, gateway, harness=None, signed_in=False):
        self.home = tempfile.mkdtemp(prefix="velmor-bench-")
        runtime = os.path.join(self.home, "run")
        os.makedirs(runtime, mode=0o700)
        self.control_path = os.path.join(runtime, "control.sock")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"), "XDG_RUNTIME_DIR": runtime,
            "DISPLAY": display, "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11",
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
            "VELMOR_TEST_CONTROL": self.control_path, "VELMOR_TEST_DEFAULT_GATEWAY": gateway,
        }
        self.env.update(EXTRA_ENV)
        if signed_in:
            store_sign_in(harness, self.env, gateway)
        self.app = app
        self.started = time.monotonic()
        self.proc = subprocess.Popen([app] + args, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.control = Control(self.control_path, self.started + 30)

    def wait_for(self, js, timeout=60):
        deadline = time.monotonic() + timeout
        probe = {"op": "eval", "js": js}
        while True:
            answer = self.control.request(probe)
            if answer.get("ok") and answer.get("value") is True:
                return time.monotonic()
            if time.monotonic() > deadline:
                raise SystemExit("the page did not come to: " + js)
            time.sleep(0.005)

    def memory(self):
        parts, private = {}, 0
        for pid in process_tree(self.proc.pid):
            try:
                parts[f"{name_of(pid)}[{pid}]"] = pss_kib(pid)
                private += private_kib(pid)
            except OSError:
                pass
        self.private_mib = private / 1024
        return sum(parts.values()) / 1024, parts

    def second_start(self):
        return subprocess.Popen([self.app], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def end(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def private_kib(pid):
    # Pages the process wrote and shares with no other process: unlike PSS (and clean private
    # pages), not lowered when other programs on the machine map the same libraries, as another
    # WebKit program running at the same time does.
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def detail(parts):
    return ", ".join(f"{name} {kib / 1024:.0f}" for name, kib in sorted(parts.items()))


def engine_processes(parts):
    return sum(1 for name in parts if name.startswith("WebKit"))


def run_memory(args, display, label, start_args, probe, signed_in, stand_in):
    totals, privates = [], []
    for run in range(args.runs):
        start = Start(args.app, display, start_args, stand_in.url(), args.harness, signed_in)
        try:
            if probe:
                start.wait_for(probe)
            time.sleep(args.settle)  # idle: start-up work and the first timers are over
            total, parts = start.memory()
        finally:
            start.end()
        totals.append(total)
        privates.append(start.private_mib)
        print(f"{label} run {run + 1}: PSS {total:.0f} MiB, private dirty {start.private_mib:.0f} MiB, "
              f"{engine_processes(parts)} web engine processes ({detail(parts)})", flush=True)
    print(f"{label} median: PSS {statistics.median(totals):.0f} MiB, private dirty "
          f"{statistics.median(privates):.0f} MiB", flush=True)


def run_second_start(args, display, stand_in):
    execs, shows = [], []
    for run in range(args.runs):
        start = Start(args.app, display, ["--background"], stand_in.url())
        try:
            time.sleep(args.settle)
            launched = time.monotonic()
            second = start.second_start()
            while not start.control.request({"op": "window"}).get("visible"):
                if time.monotonic() > launched + 60:
                    raise SystemExit("the window did not show")
                time.sleep(0.005)
            visible = time.monotonic()
            shown = start.wait_for(GATE)
            second.wait()
            execs.append((shown - launched) * 1000)
            shows.append((shown - visible) * 1000)
        finally:
            start.end()
        print(f"second start run {run + 1}: gate shown {execs[-1]:.0f} ms after the exec, "
              f"{shows[-1]:.0f} ms after the window showed", flush=True)
    print(f"second start median: gate shown {statistics.median(execs):.0f} ms after the exec, "
          f"{statistics.median(shows):.0f} ms after the window showed", flush=True)


def run_requests(args, display, stand_in, label, start_args):
    start = Start(args.app, display, start_args, stand_in.url(), args.harness, signed_in=True)
    try:
        if not start_args:
            start.wait_for(OVERVIEW)
        time.sleep(args.settle)
        begin = time.monotonic()
        time.sleep(args.window)  # the measured window: real timers run
        seen = stand_in.count_since(begin)
        _, parts = start.memory()
    finally:
        start.end()
    per_route = collections.Counter(f"{m} {p}" for _, m, p in seen)
    hourly = len(seen) * 3600 / args.window
    routes = ", ".join(f"{route} {n}" for route, n in sorted(per_route.items()))
    print(f"requests {label}: {len(seen)} in {args.window:.0f} s, {hourly:.0f} an hour "
          f"(extrapolated); {engine_processes(parts)} web engine processes ({routes})", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("app")
    parser.add_argument("--harness", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--settle", type=float, default=8.0)
    parser.add_argument("--window", type=float, default=180.0)
    parser.add_argument("--only", default="hidden,gate,overview,second,requests")
    parser.add_argument("--env", action="append", default=[])
    args = parser.parse_args()
    for setting in args.env:
        name, _, value = setting.partition("=")
        EXTRA_ENV[name] = value
    only = set(args.only.split(","))
    xvfb, display = start_xvfb()
    stand_in = StandIn()
    try:
        if "hidden" in only:
            run_memory(args, display, "hidden after --background", ["--background"], None, False,
                       stand_in)
        if "gate" in only:
            # Signed out against the stand-in, the gate shows the service as reachable.
            run_memory(args, display, "shown at the gate", [], GATE, False, stand_in)
        if "overview" in only:
            run_memory(args, display, "shown on the Overview", [], OVERVIEW, True, stand_in)
        if "second" in only:
            run_second_start(args, display, stand_in)
        if "requests" in only:
            run_requests(args, display, stand_in, "hidden, signed in", ["--background"])
            run_requests(args, display, stand_in, "shown, signed in", [])
    finally:
        stand_in.close()
        xvfb.kill()
        xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
