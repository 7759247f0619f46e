#!/usr/bin/env python3
"""The forwarder's rate beside the engine's own, on a local three-node cluster.

Each round runs the engine's own publishing (engine_publish_bench: the NATS
C client alone) and `quorvel forward --once` over a queue holding the same
messages, windowed (256 in flight) and then one at a time, each into a fresh
three-replica stream; the two runs of each ratio go back to back, the engine
first in odd rounds and the forwarder first in even ones. The ratios are
taken within a round and their medians printed. Both sides are timed alike: each stream is
made before its run, since making a three-replica stream takes most of a
second and is not a cost per message, and each run is timed from outside as
a whole process (start, connection, the look at the stream, every message
published with its id and acknowledged, and for the forwarder each commit in
the queue after its acknowledgement). Then a double failure: two of the
three nodes are killed while a forwarder works and started again, and the
time from their return until the stream grows beyond what any node held is
measured.

Usage: bench/forward_bench.py BUILD_DIR [--quick]
QUORVEL_BENCH_FORWARD_N (default 50000) messages of 1000 bytes per windowed
run, a tenth of them one at a time; QUORVEL_CLUSTER_PORT (default 15222).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

build = sys.argv[1]
quick = "--quick" in sys.argv[2:]
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tool = os.path.join(build, "tools", "quorvel", "quorvel")
engine = os.path.join(build, "bench", "engine_publish_bench")
script = os.path.join(root, "scripts", "jetstream-cluster.sh")
port = int(os.environ.setdefault("QUORVEL_CLUSTER_PORT", "15222"))
urls = ",".join("nats://127.0.0.1:%d" % (port + i) for i in range(3))
n = 500 if quick else int(os.environ.get("QUORVEL_BENCH_FORWARD_N", "50000"))
rounds = 1 if quick else 5
size = 1000
work = tempfile.mkdtemp(prefix="quorvel-forward-bench-")
cluster_dir = os.path.join(work, "cluster")
env = dict(os.environ, QUORVEL_CONSOLE="off")
counter = [0]


def run(*args, **kw):
    return subprocess.run(list(args), check=True, env=env, capture_output=True, **kw)


def stream_name(kind):
    counter[0] += 1
    return "%s_%d_%d" % (kind, os.getpid(), counter[0])


def stream_messages(stream):
    """The most messages any node holds of the stream, or -1: a node started
    again tells what it has caught up with so far, which grows without any
    new publication."""
    most = -1
    for node in range(3):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/jsz?streams=true&accounts=true" %
                                        (port + 6 + node), timeout=2) as answer:
                data = json.load(answer)
        except (OSError, ValueError):
            continue
        for account in data.get("account_details") or []:
            for info in account.get("stream_detail") or []:
                if info["name"] == stream:
                    most = max(most, info["state"]["messages"])
    return most


def make_stream(stream):
    # The engine's publishing with no messages makes the stream and stops.
    run(engine, urls, stream, stream, "0", str(size), "sync", "1")


def timed(*args):
    start = time.monotonic()
    run(*args)
    return time.monotonic() - start


def queue_with(count):
    path = os.path.join(work, "q%d" % counter[0] + "queue")
    counter[0] += 1
    run(tool, "init", path)
    body = "x" * (size - 1)
    run(tool, "send", path, input="".join(body + "\n" for _ in range(count)).encode())
    return path


def engine_rate(mode, window, count):
    stream = stream_name("E")
    make_stream(stream)
    return count / timed(engine, urls, stream, stream, str(count), str(size), mode, str(window))


def forward_rate(window, count):
    queue = queue_with(count)
    stream = stream_name("F")
    make_stream(stream)
    seconds = timed(tool, "forward", queue, "--to", urls, "--stream", stream, "--replicas", "3",
                    "--window", str(window), "--once")
    held = stream_messages(stream)
    if held != count:
        print("  warning: the stream holds %d of %d" % (held, count))
    return count / seconds


run("bash", script, "start", cluster_dir)
try:
    rows = []
    for r in range(rounds):
        # The two runs of a ratio go back to back, in the other order every
        # round, so that a change in the machine's load between them is as
        # short as it can be and favours neither side.
        engine_first = r % 2 == 0
        figures = {}
        for mode, window, count, engine_key, forward_key in [
                ("async", 256, n, "engine_async", "forward_window"),
                ("sync", 1, max(n // 10, 100), "engine_sync", "forward_single")]:
            for who in (["engine", "forward"] if engine_first else ["forward", "engine"]):
                if who == "engine":
                    figures[engine_key] = engine_rate(mode, window, count)
                else:
                    figures[forward_key] = forward_rate(window, count)
        figures["ratio_window"] = figures["forward_window"] / figures["engine_async"]
        figures["ratio_single"] = figures["forward_single"] / figures["engine_sync"]
        rows.append(figures)
        print("round %d: engine async %.0f/s, forward --window 256 %.0f/s (%.2f); engine sync "
              "%.0f/s, forward --window 1 %.0f/s (%.2f)" %
              (r + 1, figures["engine_async"], figures["forward_window"], figures["ratio_window"],
               figures["engine_sync"], figures["forward_single"], figures["ratio_single"]),
              flush=True)
    median = {key: statistics.median(row[key] for row in rows) for key in rows[0]}
    low = {key: min(row[key] for row in rows) for key in rows[0]}
    high = {key: max(row[key] for row in rows) for key in rows[0]}
    print("median of %d rounds, %d messages of %d bytes: windowed %.2f (%.2f-%.2f) of the engine's "
          "async rate (%.0f against %.0f/s); one at a time %.2f (%.2f-%.2f) of its sync rate "
          "(%.0f against %.0f/s)" %
          (rounds, n, size, median["ratio_window"], low["ratio_window"], high["ratio_window"],
           median["forward_window"], median["engine_async"], median["ratio_single"],
           low["ratio_single"], high["ratio_single"], median["forward_single"],
           median["engine_sync"]))
    print("load average: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))

    # A double failure: two nodes killed during a run and started again.
    queue = queue_with(n * 2 if not quick else 2000)
    stream = stream_name("D")
    forwarder = subprocess.Popen([tool, "forward", queue, "--to", urls, "--stream", stream,
                                  "--replicas", "3", "--once"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while stream_messages(stream) <= 0:
        time.sleep(0.05)
    run("bash", script, "kill", "1,2", cluster_dir)
    time.sleep(5)
    # What the survivor holds: nothing is stored without a quorum.
    before = stream_messages(stream)
    started = time.monotonic()
    run("bash", script, "restart", "1,2", cluster_dir)
    back = time.monotonic()
    while forwarder.poll() is None and stream_messages(stream) <= before:
        time.sleep(0.05)
    resumed = time.monotonic()
    # The restart returns once both nodes say they are healthy, which they
    # do only after joining the cluster; forwarding may resume before that.
    print("double failure: forwarding resumed %.1f s after both nodes were back (healthy), "
          "%.1f s after they were started (%s)" %
          (max(0.0, resumed - back), resumed - started,
           "finished" if forwarder.poll() is not None else "running"))
    forwarder.wait(timeout=600)
finally:
    subprocess.run(["bash", script, "stop", cluster_dir], env=env)
    subprocess.run(["rm", "-rf", work])
