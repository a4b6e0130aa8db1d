#!/usr/bin/env python3
"""Idle CPU of the server binary: each binary given is started in a scratch folder with the
default configuration (free loopback ports, navigation off, one client-only resource), pinned to
one core, left alone for a settling time, then measured over a window with no player: the
process's CPU time (all its threads) and the main thread's CPU time and context switches (voluntary
and not: its wake-ups) from /proc. The binaries run one after another, round after round, and
the summary gives each binary's median and range.

    idle_cpu.py --cpu 3 --seconds 20 --rounds 3 BINARY [BINARY...]
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_folder(folder):
    ports = set()
    while len(ports) < 5:
        ports.add(free_port(socket.SOCK_DGRAM if len(ports) < 2 else socket.SOCK_STREAM))
    game, voice, http, rcon, metrics = list(ports)
    demo = os.path.join(folder, "resources", "demo")
    os.makedirs(demo)
    with open(os.path.join(demo, "scripts.xml"), "w") as f:
        f.write('<resource>\n  <script src="client.lua" type="client"/>\n</resource>\n')
    with open(os.path.join(demo, "client.lua"), "w") as f:
        f.write("-- demo\n")
    config = os.path.join(folder, "serverconf.cfg")
    with open(config, "w") as f:
        f.write(f"[server]\nname = Idle\nbind = 127.0.0.1\nport = {game}\n[resources]\nautostart = demo\n"
                f"[http]\nbind = 127.0.0.1\nport = {http}\n[voice]\nbind = 127.0.0.1\nport = {voice}\n"
                f"[rcon]\nenabled = false\nport = {rcon}\n[metrics]\nport = {metrics}\n"
                "[navigation]\nenabled = false\n")
    return config


def thread_ns(pid, tid):
    # The scheduler's own count of the time on a CPU, in nanoseconds (the stat file's clock ticks
    # are too coarse for a tenth of a percent).
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            return int(f.read().split()[0])
    except FileNotFoundError:  # a thread that ended meanwhile
        return 0


def process_ns(pid):
    return sum(thread_ns(pid, tid) for tid in os.listdir(f"/proc/{pid}/task"))


def main_thread_switches(pid):
    switches = 0
    with open(f"/proc/{pid}/task/{pid}/status") as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                switches += int(line.split()[1])
    return switches


def measure(binary, cpu, settle, seconds):
    folder = tempfile.mkdtemp(prefix="qelmp-idle-")
    try:
        config = write_folder(folder)
        server = subprocess.Popen(["taskset", "-c", str(cpu), binary, "--config", config], cwd=folder,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True)
        printed = []
        for line in server.stdout:
            printed.append(line)
            if "Administration console ready." in line:
                break
        else:
            raise RuntimeError(f"{binary} did not start:\n" + "".join(printed))
        # The output is left unread from here: an idle server prints nothing.
        time.sleep(settle)
        start = (time.monotonic(), process_ns(server.pid), thread_ns(server.pid, server.pid),
                 main_thread_switches(server.pid))
        time.sleep(seconds)
        end = (time.monotonic(), process_ns(server.pid), thread_ns(server.pid, server.pid),
               main_thread_switches(server.pid))
        server.stdin.write("quit\n")
        server.stdin.flush()
        server.wait(timeout=30)
        elapsed = end[0] - start[0]
        return {
            "cpu": 100.0 * (end[1] - start[1]) / 1e9 / elapsed,
            "main": 100.0 * (end[2] - start[2]) / 1e9 / elapsed,
            "wakes": (end[3] - start[3]) / elapsed,
        }
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cpu", type=int, default=0, help="the core the server is pinned to")
    parser.add_argument("--seconds", type=float, default=20.0, help="the measured window of each run")
    parser.add_argument("--settle", type=float, default=3.0, help="the wait after start-up before it")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    results = {binary: [] for binary in args.binaries}
    for round_number in range(1, args.rounds + 1):
        for binary in args.binaries:
            result = measure(binary, args.cpu, args.settle, args.seconds)
            results[binary].append(result)
            with open("/proc/loadavg") as f:
                load = " ".join(f.read().split()[:3])
            print(f"round {round_number} {binary}: CPU {result['cpu']:.2f} % of a core (main thread "
                  f"{result['main']:.2f} %), main thread wake-ups {result['wakes']:.1f}/s, load {load}", flush=True)
    for binary, runs in results.items():
        def figure(key, digits):
            values = [run[key] for run in runs]
            return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"
        print(f"{binary}: CPU {figure('cpu', 2)} %, main thread {figure('main', 2)} %, "
              f"wake-ups {figure('wakes', 0)}/s")


if __name__ == "__main__":
    main()
