#!/usr/bin/env python3
"""Speech through the server and the development worker, against espeak-ng and oggenc alone.

    python3 server/bench/speechworker/speech_worker_bench.py build/server/qelmp-server [--core 2] [--runs 10]

Starts scripts/speech-worker and the server binary (speech on, one resource of its own) in a
scratch folder, and has the resource time, with getTickCount, from its generateTts call to its
onTtsReady event:
  - a 100-character and a 1,000-character line, each run with a new seed (a new cache key; the
    worker ignores the seed, so every run speaks the same line);
  - a memory-cache hit (the 100-character line again) and a disk hit (the same with saveAs);
  - throughput: --batch lines queued on each engine at once, until the last is ready.
Then it speaks the same lines with `espeak-ng --stdout | oggenc --resample 24000` alone. The worker
and the pipeline run pinned to the same core (--core), so the ratio is the worker's and the
server's own cost on top of the synthesis. A tool to run by hand, not a test.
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
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TOKEN = "speech-bench-token-0123456789abcdef0123456789"
SENTENCE = "The gate opens at dawn, so bring a lantern and keep to the old road past the mill. "
LINE_100 = SENTENCE[:100].ljust(100, ".")
LINE_1000 = (SENTENCE * 13)[:1000]
UKRAINIAN = "Брама відчиняється на світанку, тож візьміть ліхтар і тримайтеся старої дороги повз млин."

RESOURCE = r'''
local lines = {short = %s, long = %s, uk = %s}
local started, pending, label = {}, 0, ""
local function request(kind, seed, name)
    if kind == "uk" then
        return {engine = "styletts2_uk", language = "uk", seed = seed, reference = "bench/voice.wav",
                referenceHash = string.rep("b", 64), saveAs = name}
    end
    return {engine = "chatterbox_v3", language = "en", seed = seed, saveAs = name}
end
local function speak(kind, seed, name)
    local job, code = generateTts(lines[kind == "uk" and "uk" or kind], request(kind, seed, name))
    if not job then print("bench error " .. tostring(code)) return end
    started[job] = getTickCount()
    pending = pending + 1
end
addEventHandler("onTtsReady", root, function(job, note)
    pending = pending - 1
    print(string.format("bench %%s %%d %%s %%.3f", label, getTickCount() - started[job], note.source, note.duration))
    releaseTtsJob(job)
    if pending == 0 then print("bench done " .. label) end
end)
addEventHandler("onTtsError", root, function(job, note) print("bench error " .. tostring(note.error)) end)
addCommandHandler("bench", function(player, _, what, seed, count)
    label = what
    seed, count = tonumber(seed), tonumber(count or 1)
    if what == "busy" then
        for i = 1, count do speak("short", seed + i) speak("uk", seed + i) end
    elseif what == "disk" then
        speak("short", seed, "disk" .. seed)
    else
        speak(what, seed)
    end
end)
'''


_handed_out = set()


def free_port(kind=socket.SOCK_STREAM):
    """A free loopback port of that kind, never one handed out before in this run."""
    while True:
        with socket.socket(socket.AF_INET, kind) as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port not in _handed_out:
            _handed_out.add(port)
            return port


class Child:
    """A process whose merged output is collected as it comes."""

    def __init__(self, args, cwd, stdin=False):
        self.process = subprocess.Popen(args, cwd=cwd, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines, self.lock = [], threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                self.lock.notify_all()

    def wait_for(self, test, seconds=120, start=0):
        deadline = time.monotonic() + seconds
        with self.lock:
            while True:
                found = [line for line in self.lines[start:] if test(line)]
                if found:
                    return found
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("timed out; output so far:\n" + "\n".join(self.lines[-30:]))
                self.lock.wait(0.5)

    def say(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()


def pinned(core, args):
    return (["taskset", "-c", str(core)] if core is not None and shutil.which("taskset") else []) + args


def write_folder(folder, worker_ports):
    os.makedirs(os.path.join(folder, "resources", "bench"))
    with open(os.path.join(folder, "resources", "bench", "scripts.xml"), "w") as file:
        file.write('<resource>\n  <script src="server.lua" type="server"/>\n</resource>\n')
    with open(os.path.join(folder, "resources", "bench", "server.lua"), "w") as file:
        file.write(RESOURCE % tuple(json.dumps(line, ensure_ascii=False) for line in (LINE_100, LINE_1000, UKRAINIAN)))
    with open(os.path.join(folder, "worker.token"), "w") as file:
        file.write(TOKEN + "\n")
    with open(os.path.join(folder, "serverconf.cfg"), "w") as file:
        file.write("[server]\nname = Speech Bench\nbind = 127.0.0.1\nport = %d\n" % free_port(socket.SOCK_DGRAM))
        file.write("[resources]\nautostart = bench\n[http]\nbind = 127.0.0.1\nport = %d\n" % free_port())
        file.write("[voice]\nenabled = false\n[rcon]\nenabled = false\n[navigation]\nenabled = false\n")
        file.write("[metrics]\nport = %d\n" % free_port())
        file.write("[tts]\nenabled = true\nchatterboxUrl = http://127.0.0.1:%d\nukrainianUrl = http://127.0.0.1:%d\n"
                   "tokenFile = worker.token\ndataDirectory = tts-data\n" % worker_ports)


def through_server(server, label, seed, count=1):
    """The resource's "bench" lines of one command, up to its "bench done"."""
    with server.lock:
        start = len(server.lines)
    server.say("bench %s %d %d" % (label, seed, count))
    server.wait_for(lambda line: line.endswith("bench done " + label), start=start)
    with server.lock:
        lines = server.lines[start:]
    return [line for line in lines if ("bench %s " % label) in line]


def milliseconds(lines):
    return [int(line.split("bench ", 1)[1].split()[1]) for line in lines]


def raw_pipeline_ms(text, voice, core, runs):
    times = []
    for _ in range(runs):
        started = time.monotonic()
        speak = subprocess.Popen(pinned(core, ["espeak-ng", "-b", "1", "--stdin", "--stdout", "-v", voice, "-s", "175",
                                               "-p", "50"]), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        encode = subprocess.Popen(pinned(core, ["oggenc", "-Q", "--resample", "24000", "-o", "-", "-"]),
                                  stdin=speak.stdout, stdout=subprocess.PIPE)
        speak.stdout.close()
        speak.stdin.write(text.encode("utf-8"))
        speak.stdin.close()
        encode.communicate()
        speak.wait()
        times.append((time.monotonic() - started) * 1000)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("server", help="the server binary")
    parser.add_argument("--core", type=int, default=1, help="the core the worker and the pipeline share")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--batch", type=int, default=8,
                        help="lines per engine in the throughput run (8: the 16 of tts.pendingPerResource)")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="qelmp-speech-bench-")
    worker = server = None
    try:
        with open(os.path.join(folder, "worker.cfg"), "w") as file:
            file.write("[tts]\nenabled = true\ntokenFile = worker.token\n")
        with open(os.path.join(folder, "worker.token"), "w") as file:
            file.write(TOKEN + "\n")
        worker = Child(pinned(args.core, [sys.executable, os.path.join(ROOT, "scripts", "speech-worker"), "--config",
                                          "worker.cfg", "--chatterbox-port", "0", "--ukrainian-port", "0"]), folder)
        ports = []
        for engine in ("chatterbox_v3", "styletts2_uk"):
            line = worker.wait_for(lambda l, e=engine: l.endswith(" for " + e))[0]
            ports.append(int(line.rsplit(":", 1)[1].split()[0]))
        write_folder(folder, tuple(ports))
        server = Child([os.path.abspath(args.server), "--config", "serverconf.cfg"], folder, stdin=True)
        server.wait_for(lambda line: "Administration console ready" in line)

        # Turn by turn, so that the machine's load weighs on both sides alike.
        figures = {"short": [], "long": []}
        raw = {"short": [], "long": []}
        for i in range(args.runs):
            for label, seed, text in (("short", 1000, LINE_100), ("long", 2000, LINE_1000)):
                figures[label] += milliseconds(through_server(server, label, seed + i))
                raw[label] += raw_pipeline_ms(text, "en-us", args.core, 1)
        figures["memory"] = milliseconds(sum((through_server(server, "short", 1000) for _ in range(args.runs)), []))
        figures["disk"] = milliseconds(sum((through_server(server, "disk", 1000 + i) for i in range(args.runs)), []))
        started = time.monotonic()
        busy = through_server(server, "busy", 5000, args.batch)
        busy_seconds = time.monotonic() - started

        print("speech bench, median of %d runs, the worker (with its espeak-ng and oggenc) and the pipeline alone on "
              "core %d" % (args.runs, args.core))
        for label, name in (("short", "100-character line"), ("long", "1,000-character line")):
            through, alone = statistics.median(figures[label]), statistics.median(raw[label])
            print("  %-22s generate-to-ready %7.1f ms   espeak-ng + oggenc alone %7.1f ms   ratio %.2f"
                  % (name, through, alone, through / alone))
        print("  memory-cache hit       generate-to-ready %7.1f ms" % statistics.median(figures["memory"]))
        print("  disk-cache hit         generate-to-ready %7.1f ms" % statistics.median(figures["disk"]))
        print("  both engines busy      %d lines in %.2f s: %.1f generations/s"
              % (len(milliseconds(busy)), busy_seconds, len(milliseconds(busy)) / busy_seconds))
        print("  worker log lines: %d" % sum(1 for line in worker.lines if " 200 " in line))
    finally:
        for child in (server, worker):
            if child:
                child.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
