#!/usr/bin/env python3
"""The real program's start and idle memory with the page at the sign-in gate.

Starts velmor-app (a build with VELMOR_TEST_HOOKS=ON, for its control socket) on a private Xvfb
display with a fresh HOME and no session bus, and prints, for each of --runs starts:
  - the time from exec to the gate shown (the page's `.gate` element present), and
  - the idle memory of the whole process tree (PSS from /proc/PID/smaps_rollup: the program and
    WebKit's web and network processes), read --settle seconds after the gate showed;
then the median of each. The service address is --gateway, by default a closed loopback port
(the gate then shows its connection issue, which is still the gate): the program never reaches
out to the built-in service.

usage: bench/page_memory_start.py BUILD/app/velmor-app [--runs 5] [--settle 5] [--gateway URL]
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_display():
    for number in range(140, 400):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            return number
    raise SystemExit("no free X display number")


def start_xvfb():
    number = free_display()
    xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if subprocess.run(["xdpyinfo", "-display", f":{number}"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return xvfb, f":{number}"
        time.sleep(0.05)
    xvfb.kill()
    raise SystemExit("Xvfb did not start")


class Control:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise SystemExit("the control socket did not open")
                time.sleep(0.005)
        self.buffer = b""

    def request(self, message):
        self.sock.sendall((json.dumps(message) + "\n").encode())
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("the control connection closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)


def children_of():
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            tree.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    return tree


def process_tree(root):
    tree = children_of()
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(tree.get(pid, []))
    return pids


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def name_of(pid):
    with open(f"/proc/{pid}/comm") as comm:
        return comm.read().strip()


def one_run(app, display, settle, gateway):
    home = tempfile.mkdtemp(prefix="velmor-bench-")
    try:
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700)
        control = os.path.join(runtime, "control.sock")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_RUNTIME_DIR": runtime,
            "DISPLAY": display,
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
            "VELMOR_TEST_CONTROL": control,
        }
        env["VELMOR_TEST_DEFAULT_GATEWAY"] = gateway
        started = time.monotonic()
        proc = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = started + 30
            ctl = Control(control, deadline)
            probe = {"op": "eval", "js": "return location.href.startsWith('velmor://app/') && !!document.querySelector('.gate')"}
            while True:
                answer = ctl.request(probe)
                if answer.get("ok") and answer.get("value") is True:
                    gate_ms = (time.monotonic() - started) * 1000
                    break
                if time.monotonic() > deadline:
                    raise SystemExit("the gate did not show")
                time.sleep(0.005)
            time.sleep(settle)  # idle: let start-up work and the first timers finish
            parts = {}
            for pid in process_tree(proc.pid):
                try:
                    parts[f"{name_of(pid)}[{pid}]"] = pss_kib(pid)
                except OSError:
                    pass
            return gate_ms, parts
        finally:
            proc.kill()
            proc.wait()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("app")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=5.0)
    parser.add_argument("--gateway", default="http://127.0.0.1:9")
    args = parser.parse_args()
    xvfb, display = start_xvfb()
    try:
        gates, totals = [], []
        for run in range(args.runs):
            gate_ms, parts = one_run(args.app, display, args.settle, args.gateway)
            total = sum(parts.values()) / 1024
            gates.append(gate_ms)
            totals.append(total)
            detail = ", ".join(f"{name} {kib / 1024:.0f}" for name, kib in sorted(parts.items()))
            print(f"run {run + 1}: gate shown after {gate_ms:.0f} ms; PSS {total:.0f} MiB ({detail})")
        print(f"median: gate shown after {statistics.median(gates):.0f} ms; PSS {statistics.median(totals):.0f} MiB")
    finally:
        xvfb.kill()
        xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
