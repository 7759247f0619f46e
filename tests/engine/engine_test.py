#!/usr/bin/env python3
"""forward and collect against a real three-node JetStream cluster.

Real processes and real kills: the forwarder and the collector are the
quorvel tool, killed with SIGKILL at random moments; engine nodes are killed
and started again with scripts/jetstream-cluster.sh. What the stream holds is
read back through collect and `quorvel receive`, and its message count from
the engine's monitoring endpoint.

Usage: engine_test.py TOOL CLUSTER_SCRIPT CLUSTER_DIR CASE
Cases: kills, control, round-trip, engine-down, errors, stall.
The number of messages of the kill run is QUORVEL_ENGINE_TEST_MESSAGES
(default 60000).
"""
import base64
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

TOOL, SCRIPT, CLUSTER_DIR, CASE = sys.argv[1:5]
PORT = int(os.environ.get("QUORVEL_CLUSTER_PORT", "14222"))
URLS = ",".join("nats://127.0.0.1:%d" % (PORT + i) for i in range(3))
# Bounds every wait of this test, so that a fault shows as a failure, not a hang.
DEADLINE = time.monotonic() + 420
rng = random.Random(int(os.environ.get("QUORVEL_ENGINE_TEST_SEED", str(int(time.time())))))


# Every run makes streams of its own, so that a stream or a durable consumer
# left by an earlier run on the same cluster plays no part.
TAG = "%06x" % random.SystemRandom().randrange(1 << 24)


def tagged(stream):
    return stream + "_" + TAG


def fail(text):
    print("FAILED: " + text, flush=True)
    sys.exit(1)


def log(text):
    print("[%7.1f s] %s" % (time.monotonic() - START, text), flush=True)


def check(condition, text):
    if not condition:
        fail(text)


def tool(*args, input=None, timeout=120):
    env = dict(os.environ, QUORVEL_CONSOLE="off")
    return subprocess.run([TOOL] + list(args), input=input, capture_output=True,
                          timeout=timeout, env=env)


def spawn(*args):
    env = dict(os.environ, QUORVEL_CONSOLE="off")
    return subprocess.Popen([TOOL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env)


def cluster(*args):
    subprocess.run(["bash", SCRIPT] + list(args) + [CLUSTER_DIR], check=True, timeout=90,
                   stdout=subprocess.DEVNULL)


def leader(stream):
    result = subprocess.run(["bash", SCRIPT, "leader", stream, CLUSTER_DIR], capture_output=True,
                            text=True, timeout=30)
    return int(result.stdout.strip()) if result.returncode == 0 and result.stdout.strip() else 0


def node_streams(node, consumers=False):
    """The streams that a node (1 to 3) tells of on its monitoring endpoint,
    with their consumers if asked; none when the node does not answer."""
    url = "http://127.0.0.1:%d/jsz?streams=true&accounts=true%s" % (
        PORT + 5 + node, "&consumers=true" if consumers else "")
    try:
        with urllib.request.urlopen(url, timeout=2) as answer:
            data = json.load(answer)
    except OSError:
        return []
    return [info for account in data.get("account_details") or []
            for info in account.get("stream_detail") or []]


def node_counts(stream):
    """The stream's message count as each node that answers tells it, by node
    number (1 to 3)."""
    counts = {}
    for node in (1, 2, 3):
        for info in node_streams(node):
            if info.get("name") == stream:
                counts[node] = info["state"]["messages"]
    return counts


def stream_messages(stream):
    """The stream's message count: the largest any node tells, since a node
    started again may still be catching up with the others."""
    for attempt in range(100):
        counts = node_counts(stream)
        if counts:
            return max(counts.values())
        time.sleep(0.2)
    fail("no node tells the size of the stream " + stream)


def wait_for_replicas(stream, count):
    """Waits until every node holds `count` messages of the stream. After
    nodes were killed and started again, a replica now and then stays behind
    the others for minutes, and a consumer whose leader sits on it delivers
    only what that replica has. Remedies, in the order an operator would try
    them, each given 30 s: the node still behind is started again, which
    usually makes it catch up with the stream's leader; the stream's leader
    steps down, so that another up-to-date node leads and sends the replica
    what it lacks; the node is started once more with its store emptied, so
    that it copies the whole stream from the others."""
    remedies = ["restart", "leader step-down", "fresh store"]
    for attempt in range(len(remedies) + 1):
        until = time.monotonic() + 30
        while time.monotonic() < until:
            counts = node_counts(stream)
            if len(counts) == 3 and all(c == count for c in counts.values()):
                return
            time.sleep(0.5)
        if attempt == len(remedies):
            break
        behind = sorted(n for n, c in node_counts(stream).items() if c < count)
        log("replicas still behind: %s (%s); remedy: %s" %
            (behind, node_counts(stream), remedies[attempt]))
        if remedies[attempt] == "leader step-down":
            answer = engine_request("$JS.API.STREAM.LEADER.STEPDOWN." + stream,
                                    node=leader(stream) or 1)
            log("step-down: %s" % answer.get("success", answer.get("error")))
            continue
        for node in behind:
            cluster("kill", str(node))
            if remedies[attempt] == "fresh store":
                shutil.rmtree(os.path.join(CLUSTER_DIR, "node%d" % node, "store"),
                              ignore_errors=True)
            cluster("restart", str(node))
    fail("the replicas of %s did not catch up: %s" % (stream, node_counts(stream)))


def engine_request(subject, node=1):
    """One request of the JetStream API through a node, in the NATS protocol
    itself (the tests have no client library): the answer as a dict."""
    until = time.monotonic() + 20
    with socket.create_connection(("127.0.0.1", PORT + node - 1), timeout=10) as conn:
        reader = conn.makefile("rb")
        reader.readline()
        conn.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\nSUB _INBOX.test 1\r\n'
                     b"PUB %s _INBOX.test 0\r\n\r\nPING\r\n" % subject.encode())
        while True:
            check(time.monotonic() < until, "node %d did not answer %s" % (node, subject))
            line = reader.readline()
            check(line, "node %d closed the connection during %s" % (node, subject))
            if line.startswith(b"PING"):
                conn.sendall(b"PONG\r\n")
            elif line.startswith(b"MSG"):
                return json.loads(reader.read(int(line.split()[-1]) + 2)[:-2])


def stream_bodies(stream, count):
    """The bodies of the stream's messages 1 to `count` as its leader holds
    them, read with the JetStream API's message get, a batch of requests at a
    time over one connection: what the stream itself holds, whatever a
    replica left behind by node kills holds."""
    node = leader(stream) or 1
    subject = ("$JS.API.STREAM.MSG.GET." + stream).encode()
    bodies = {}
    until = time.monotonic() + 180
    with socket.create_connection(("127.0.0.1", PORT + node - 1), timeout=10) as conn:
        reader = conn.makefile("rb")
        reader.readline()
        conn.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\nSUB _INBOX.get.* 1\r\n')
        for first in range(1, count + 1, 200):
            batch = range(first, min(first + 200, count + 1))
            conn.sendall(b"".join(b"PUB %s _INBOX.get.%d %d\r\n%s\r\n" %
                                  (subject, seq, len(b'{"seq":%d}' % seq), b'{"seq":%d}' % seq)
                                  for seq in batch))
            waiting = len(batch)
            while waiting:
                check(time.monotonic() < until, "node %d did not give the stream's messages" % node)
                line = reader.readline()
                check(line, "node %d closed the connection while giving messages" % node)
                if line.startswith(b"PING"):
                    conn.sendall(b"PONG\r\n")
                elif line.startswith(b"-ERR"):
                    fail("node %d: %s" % (node, line.decode().strip()))
                elif line.startswith(b"MSG"):
                    words = line.split()
                    seq = int(words[1].rsplit(b".", 1)[1])
                    answer = json.loads(reader.read(int(words[-1]) + 2)[:-2])
                    message = answer.get("message")
                    check(message, "message %d of %s: %s" % (seq, stream, answer.get("error")))
                    bodies[seq] = base64.b64decode(message.get("data") or "")
                    waiting -= 1
    return [bodies[seq] for seq in range(1, count + 1)]


def consumer_leader(stream, durable):
    """The node (1 to 3) leading the durable consumer, or 0."""
    for node in (1, 2, 3):
        for info in node_streams(node, consumers=True):
            for consumer in info.get("consumer_detail") or []:
                if info.get("name") == stream and consumer.get("name") == durable:
                    name = (consumer.get("cluster") or {}).get("leader") or ""
                    if name:
                        return int(name.rsplit("-", 1)[-1])
    return 0


def make_queue(root, name):
    path = os.path.join(root, name)
    check(tool("init", path).returncode == 0, "init " + path)
    return path


def send_numbered(queue, count, first=1):
    text = "".join("m%06d\n" % i for i in range(first, first + count))
    result = tool("send", queue, input=text.encode(), timeout=300)
    check(result.returncode == 0, "send: " + result.stderr.decode())


def waiting(queue):
    status = json.loads(tool("status", queue, "--json").stdout)
    return status["waiting"]["messages"]


def wait_for(process, seconds, what):
    try:
        return process.wait(timeout=max(1, min(seconds, DEADLINE - time.monotonic())))
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        fail(what + " did not finish in time; its errors: " + err.decode()[-2000:])


def collect_all(queue_out, stream, durable, kills=0):
    """Everything in the stream into queue_out, with `kills` SIGKILLs of collect
    on the way; returns the number of kills made."""
    made = 0
    while made < kills:
        collector = spawn("collect", "--from", URLS, "--stream", stream, "--durable", durable,
                          "--batch", "16", queue_out)
        time.sleep(rng.uniform(0.3, 1.2))
        if collector.poll() is not None:
            fail("collect ended early: " + collector.stderr.read().decode())
        collector.send_signal(signal.SIGKILL)
        collector.wait()
        made += 1
    collector = spawn("collect", "--from", URLS, "--stream", stream, "--durable", durable,
                      "--once", "--json", queue_out)
    check(wait_for(collector, 300, "collect --once") == 0, "collect --once failed: " +
          collector.stderr.read().decode())
    return made


def received(queue):
    result = tool("receive", queue, "-0", timeout=300)
    check(result.returncode == 0, "receive: " + result.stderr.decode())
    return result.stdout.split(b"\0")[:-1]


def forward_args(queue, stream, *extra):
    return ("forward", queue, "--to", URLS, "--stream", stream, "--replicas", "3") + extra


def kill_run(root, stream, count, forwarder_kills, node_kills, extra=()):
    """Forwards `count` numbered messages, sent in as many rounds as there are
    kills so that every kill meets a forwarder at work; returns what the
    stream holds."""
    queue = make_queue(root, "source-" + stream)
    rounds = forwarder_kills
    per_round = count // rounds
    node_kill_at = set(rng.sample(range(rounds), node_kills))
    for kill in range(rounds):
        first = kill * per_round + 1
        send_numbered(queue, per_round if kill < rounds - 1 else count - first + 1, first)
        before = max(node_counts(stream).values() or [0])
        forwarder = spawn(*forward_args(queue, stream, *extra))
        # The kill is to meet the forwarder at work: making the stream alone
        # can take most of a second, and a fast machine forwards a round in
        # a few hundredths of one. So the moment is drawn from when the
        # stream starts to grow.
        until = time.monotonic() + 30
        while (max(node_counts(stream).values() or [0]) <= before and forwarder.poll() is None and
               time.monotonic() < until):
            time.sleep(0.01)
        time.sleep(rng.uniform(0.0, 0.1))
        if kill in node_kill_at:
            # The stream's leader the first time, any node afterwards.
            node = leader(stream) if kill == min(node_kill_at) else rng.randint(1, 3)
            node = node or rng.randint(1, 3)
            log("round %d: kill engine node %d (the leader is %d)" % (kill + 1, node, leader(stream)))
            cluster("kill", str(node))
            time.sleep(rng.uniform(0.2, 1.0))
        if forwarder.poll() is not None:
            fail("the forwarder ended on its own: " + forwarder.stderr.read().decode())
        forwarder.send_signal(signal.SIGKILL)
        forwarder.wait()
        log("round %d: forwarder killed, %d waiting" % (kill + 1, waiting(queue)))
        if kill in node_kill_at:
            cluster("restart", str(node))
    forwarder = spawn(*forward_args(queue, stream, "--once", "--json", *extra))
    check(wait_for(forwarder, 300, "forward --once") == 0,
          "forward --once failed: " + forwarder.stderr.read().decode())
    check(waiting(queue) == 0, "the queue still holds messages after forward --once")
    return stream_messages(stream)


def case_kills(root):
    count = int(os.environ.get("QUORVEL_ENGINE_TEST_MESSAGES", "60000"))
    held = kill_run(root, tagged("KILLS"), count, forwarder_kills=20, node_kills=5)
    log("the stream holds %d messages for %d sent" % (held, count))
    check(held == count, "the stream holds %d messages, not %d" % (held, count))
    # The stream as its leader holds it, message by message: node kills now
    # and then leave a replica behind (or holding other messages under the
    # same sequences) for good, which is the engine's matter, and a consumer
    # led from it would show that replica, not what the forwarder stored.
    # Collecting after kills is the round trip's part.
    log("the nodes hold %s" % node_counts(tagged("KILLS")))
    bodies = stream_bodies(tagged("KILLS"), count)
    expected = [b"m%06d" % i for i in range(1, count + 1)]
    for i, (have, want) in enumerate(zip(bodies, expected)):
        check(have == want, "message %d of the stream is %r, expected %r" % (i + 1, have, want))


def case_control(root):
    # The same kills with a new id for every publication: repeats must reach
    # the stream, or the kill run above could not fail. A round holds 5000
    # messages, which take a few tenths of a second, so that each kill meets
    # publications in flight.
    count = 40000
    held = kill_run(root, tagged("CONTROL"), count, forwarder_kills=8, node_kills=0,
                    extra=("--test-fresh-ids",))
    log("with fresh ids the stream holds %d messages for %d sent" % (held, count))
    check(held > count, "the control run shows no repeats (%d for %d)" % (held, count))


def case_round_trip(root):
    queue = make_queue(root, "source-ROUND")
    files = os.path.join(root, "files")
    os.mkdir(files)
    expected = []
    attachments = {}
    for i in range(400):
        length = rng.choice([1, 2, 100, 1000, 19934]) if i % 7 else rng.randint(1, 19934)
        body = bytes(rng.randrange(1, 256) for _ in range(length))
        args = ["send", queue]
        if i % 50 == 3:
            # Distinct names, small and large: a large one goes in chunks.
            name = "att-%03d.bin" % i
            size = 3 * 1024 * 1024 + 17 if i % 100 == 3 else rng.randint(0, 5000)
            data = os.urandom(size)
            with open(os.path.join(files, name), "wb") as handle:
                handle.write(data)
            attachments[name] = data
            args += ["--attach", os.path.join(files, name)]
        args += ["-0"]
        check(tool(*args, input=body).returncode == 0, "send message %d" % i)
        expected.append(body)
    forwarder = spawn(*forward_args(queue, tagged("ROUND"), "--once"))
    check(wait_for(forwarder, 120, "forward") == 0, "forward: " + forwarder.stderr.read().decode())
    check(waiting(queue) == 0, "the queue still holds messages after forward --once")
    log("the stream holds %d messages" % stream_messages(tagged("ROUND")))
    out = make_queue(root, "copy-ROUND")
    kills = collect_all(out, tagged("ROUND"), "roundtrip", kills=5)
    bodies = received(out)
    # At least once: a kill between storing a message and noting its
    # sequence stores it twice, in place. Nothing else may differ.
    # (Two short random bodies may also be equal by chance: a list equal to
    # what was sent needs no removal.)
    deduplicated = bodies if bodies == expected else [
        b for i, b in enumerate(bodies) if i == 0 or b != bodies[i - 1]]
    check(len(bodies) - len(deduplicated) <= kills,
          "%d repeats for %d kills of collect" % (len(bodies) - len(deduplicated), kills))
    if deduplicated != expected:
        for i, (a, b) in enumerate(zip(deduplicated, expected)):
            if a != b:
                log("first difference at %d: %d bytes collected, %d sent" % (i, len(a), len(b)))
                break
        fail("the collected messages differ from those sent (%d collected, %d after removing "
             "repeats, %d sent)" % (len(bodies), len(deduplicated), len(expected)))
    for name, data in attachments.items():
        with open(os.path.join(out, "Attachment", name), "rb") as handle:
            check(handle.read() == data, "the attachment %s differs" % name)
    log("%d messages and %d attachments came back byte for byte (%d repeats, %d kills)" %
        (len(expected), len(attachments), len(bodies) - len(deduplicated), kills))


def case_engine_down(root):
    queue = make_queue(root, "source-DOWN")
    send_numbered(queue, 3000)
    cluster("kill", "1,2,3")
    forwarder = spawn(*forward_args(queue, tagged("DOWN"), "--once", "--json"))
    time.sleep(3)
    check(forwarder.poll() is None, "the forwarder did not wait for the engine")
    check(waiting(queue) == 3000, "messages left the queue while the engine was down")
    cluster("restart", "1,2,3")
    check(wait_for(forwarder, 120, "forward after the engine came back") == 0,
          "forward: " + forwarder.stderr.read().decode())
    check(stream_messages(tagged("DOWN")) == 3000, "the stream does not hold the 3000 messages")
    # Down in the middle of a run: every node killed and started again.
    send_numbered(queue, 20000, first=3001)
    forwarder = spawn(*forward_args(queue, tagged("DOWN"), "--once", "--window", "64"))
    time.sleep(0.5)
    cluster("kill", "1,2,3")
    time.sleep(3)
    check(forwarder.poll() is None, "the forwarder did not wait for the engine")
    left = waiting(queue)
    cluster("restart", "1,2,3")
    check(wait_for(forwarder, 200, "forward after the engine came back") == 0,
          "forward: " + forwarder.stderr.read().decode())
    held = stream_messages(tagged("DOWN"))
    log("%d waiting while the engine was down; the stream holds %d" % (left, held))
    check(held == 23000, "the stream holds %d messages, not 23000" % held)
    wait_for_replicas(tagged("DOWN"), 23000)
    out = make_queue(root, "copy-DOWN")
    collect_all(out, tagged("DOWN"), "down")
    check(received(out) == [b"m%06d" % i for i in range(1, 23001)], "order or content differ")


def leave_replica_behind(stream, node, marker):
    """Kills the node and starts it again without its copy of the stream's
    messages, in its store and in the log of the stream's replication group
    (found by a message body, `marker`): the node then takes itself for up to
    date at its last snapshot and stays behind the others for good, as a
    replica left behind by kills does for minutes."""
    store = os.path.join(CLUSTER_DIR, "node%d" % node, "store", "jetstream")
    cluster("kill", str(node))
    removed = 0
    groups = os.path.join(store, "$SYS", "_js_")
    for group in os.listdir(groups):
        messages = os.path.join(groups, group, "msgs")
        blocks = [os.path.join(messages, name) for name in os.listdir(messages)] if \
            os.path.isdir(messages) else []
        if any(open(block, "rb").read().find(marker) >= 0 for block in blocks):
            for block in blocks:
                os.remove(block)
                removed += 1
    messages = os.path.join(store, "$G", "streams", stream, "msgs")
    for name in os.listdir(messages):
        os.remove(os.path.join(messages, name))
        removed += 1
    check(removed > 0, "node %d holds no files of the stream %s" % (node, stream))
    cluster("restart", str(node))


def case_stall(root):
    # A consumer whose leader sits on a replica that stays behind delivers
    # nothing although the stream holds more: collect must see that and move
    # the consumer on, with every message stored once and in order.
    stream = tagged("STALL")
    count = 2000
    queue = make_queue(root, "source-STALL")
    bodies = [b"s%06d-%s" % (i, TAG.encode()) for i in range(1, count + 1)]
    check(tool("send", queue, input=b"\n".join(bodies) + b"\n").returncode == 0, "send")
    forwarder = spawn(*forward_args(queue, stream, "--once"))
    check(wait_for(forwarder, 120, "forward") == 0, "forward: " + forwarder.stderr.read().decode())
    lead = leader(stream)
    node = 1 if lead != 1 else 2
    for attempt in range(3):
        # A restart first, after which the node keeps a snapshot of the
        # stream to start from.
        cluster("kill", str(node))
        cluster("restart", str(node))
        until = time.monotonic() + 30
        while node_counts(stream).get(node) != count and time.monotonic() < until:
            time.sleep(0.2)
        leave_replica_behind(stream, node, bodies[-1])
        time.sleep(2)
        counts = node_counts(stream)
        log("node %d left behind: the nodes hold %s" % (node, counts))
        if counts.get(node, count) < count:
            break
    check(counts.get(node, count) < count, "node %d caught up every time: %s" % (node, counts))
    out = make_queue(root, "copy-STALL")
    collector = spawn("collect", "--from", URLS, "--stream", stream, "--durable", "stall",
                      "--batch", "1", "--once", out)
    # The consumer's leader is put on the node left behind, by the engine's
    # own request to move it, as often as it takes.
    placed = False
    for attempt in range(40):
        if collector.poll() is not None:
            break
        where = consumer_leader(stream, "stall")
        if where == node:
            placed = True
            break
        if where:
            engine_request("$JS.API.CONSUMER.LEADER.STEPDOWN.%s.stall" % stream, node=where)
        time.sleep(0.5)
    log("the consumer's leader %s on node %d" % ("put" if placed else "not put", node))
    code = wait_for(collector, 120, "collect --once with a consumer stalled")
    err = collector.stderr.read().decode()
    check(code == 0, "collect --once failed: " + err)
    log("collect: " + err.strip().replace("\n", " | "))
    check(not placed or "made afresh" in err, "collect did not say it found a stall")
    check(received(out) == bodies, "the collected messages differ from those sent")
    check(placed, "the consumer's leader never went to the node left behind")
    # The damaged replica goes with its stream, so that no later case meets it.
    answer = engine_request("$JS.API.STREAM.DELETE." + stream, node=lead or 3)
    check(answer.get("success"), "the stream %s was not removed: %s" % (stream, answer))


def case_errors(root):
    queue = make_queue(root, "source-ERRORS")
    send_numbered(queue, 5)
    # Usage errors change nothing and exit 2.
    for args, text in [
        (("forward", queue, "--stream", "S"), "--to URL"),
        (("forward", queue, "--to", URLS), "--stream NAME"),
        (("forward", queue, "--to", "http://127.0.0.1:1", "--stream", "S"), "nats://HOST:PORT"),
        (("forward", queue, "--to", URLS + ",", "--stream", "S"), "empty entry"),
        (("forward", queue, "--to", URLS, "--stream", "a.b"), "letters, digits"),
        (("forward", queue, "--to", URLS, "--stream", "S", "--subject", "a b"), "not a subject"),
        (("forward", queue, "--to", URLS, "--stream", "S", "--window", "0"), "--window"),
        (("collect", "--from", URLS, "--stream", "S", queue), "--durable D"),
        (("collect", "--from", URLS, "--stream", "S", "--durable", "../x", queue), "letters"),
    ]:
        result = tool(*args)
        check(result.returncode == 2, "%s: exit %d" % (args, result.returncode))
        check(text in result.stderr.decode(), "%s: %s" % (args, result.stderr.decode()))
    check(waiting(queue) == 5, "a usage error changed the queue")
    # A missing stream is an error for collect (forward makes it).
    out = make_queue(root, "copy-ERRORS")
    result = tool("collect", "--from", URLS, "--stream", tagged("NOSUCH"), "--durable", "d", out)
    check(result.returncode == 1 and b"does not exist" in result.stderr, result.stderr.decode())
    # An engine that does not answer: the forwarder waits and says so, and
    # SIGTERM stops it cleanly with everything still in the queue.
    forwarder = spawn("forward", queue, "--to", "nats://127.0.0.1:%d" % (PORT + 9), "--stream",
                      tagged("NOWHERE"), "--once")
    time.sleep(2)
    check(forwarder.poll() is None, "the forwarder gave up on an engine that does not answer")
    forwarder.send_signal(signal.SIGTERM)
    check(wait_for(forwarder, 20, "forward after SIGTERM") == 1, "SIGTERM: not exit code 1")
    err = forwarder.stderr.read().decode()
    check("does not answer" in err and "stopped by SIGTERM" in err, err)
    check(waiting(queue) == 5, "messages left the queue without an engine")
    # SIGTERM in the middle of a run: what the engine acknowledged is
    # consumed, the rest stays; together they are every message once.
    send_numbered(queue, 30000, first=6)
    forwarder = spawn(*forward_args(queue, tagged("TERM")))
    # The signal goes once messages are on their way: making a stream of
    # three replicas alone can take most of a second, and a forwarder
    # stopped before it has made the stream leaves none to look at.
    until = time.monotonic() + 60
    while (max(node_counts(tagged("TERM")).values() or [0]) == 0 and
           forwarder.poll() is None and time.monotonic() < until):
        time.sleep(0.05)
    if forwarder.poll() is not None:
        fail("the forwarder ended on its own: " + forwarder.stderr.read().decode())
    check(stream_messages(tagged("TERM")) > 0, "nothing reached the stream within a minute")
    forwarder.send_signal(signal.SIGTERM)
    check(wait_for(forwarder, 30, "forward after SIGTERM") == 1, "SIGTERM: not exit code 1")
    left = waiting(queue)
    held = stream_messages(tagged("TERM"))
    log("SIGTERM: %d in the stream, %d left in the queue" % (held, left))
    check(held + left == 30005, "%d in the stream and %d in the queue" % (held, left))
    forwarder = spawn(*forward_args(queue, tagged("TERM"), "--once"))
    check(wait_for(forwarder, 60, "forward --once") == 0, forwarder.stderr.read().decode())
    check(stream_messages(tagged("TERM")) == 30005, "not every message reached the stream once")


START = time.monotonic()
root = tempfile.mkdtemp(prefix="quorvel-engine-")
try:
    {"kills": case_kills, "control": case_control, "round-trip": case_round_trip,
     "engine-down": case_engine_down, "errors": case_errors, "stall": case_stall}[CASE](root)
    log("passed")
finally:
    shutil.rmtree(root, ignore_errors=True)
    # Every node up again for the next case.
    subprocess.run(["bash", SCRIPT, "restart", "1,2,3", CLUSTER_DIR], timeout=90,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
