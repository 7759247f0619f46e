"""The Python package against the real library: real queue directories,
real second processes, a real kill."""

from __future__ import annotations

import os
import re
import signal
import sys
import time
from pathlib import Path

import pytest

import quorvel
from conftest import SOURCE_ROOT, build_dir, environment, lines, run_python, start_python


# A producer in its own process: sends argv[2] messages "message N" to the
# queue argv[1] and says "done".
PRODUCER = """
    import sys, quorvel
    with quorvel.Producer(sys.argv[1]) as producer:
        for number in range(1, int(sys.argv[2]) + 1):
            producer.send("message %d" % number)
    print("done", flush=True)
"""

# A consumer in its own process that looks at each message, writes it to its
# standard output and only then consumes it, slowly, until it is killed.
SLOW_CONSUMER = """
    import sys, time, quorvel
    consumer = quorvel.Consumer(sys.argv[1])
    while True:
        message = consumer.peek()
        if message is None:
            time.sleep(0.01)
            continue
        sys.stdout.write(message.data.decode() + "\\n")
        sys.stdout.flush()
        consumer.commit()
        time.sleep(0.005)
"""


def test_a_producer_and_a_consumer_in_two_processes(queue_dir: Path) -> None:
    producer = start_python(PRODUCER, str(queue_dir), "500")
    got = []
    with quorvel.Consumer(queue_dir) as consumer:
        deadline = time.monotonic() + 60
        while len(got) < 500 and time.monotonic() < deadline:
            message = consumer.receive(timeout=1)
            if message is not None:
                got.append(message.data.decode())
        assert consumer.receive(timeout=0) is None
    out, err = producer.communicate(timeout=60)
    assert producer.returncode == 0, err
    assert got == ["message %d" % n for n in range(1, 501)]


def test_bodies_are_bytes_as_sent_and_str_is_utf8(queue_dir: Path) -> None:
    bodies = [
        b"\x00",
        b"nul\x00inside\x00",
        b"cr lf\r\nin the middle\r\n",
        bytes(range(256)) * 10,
        b"x" * quorvel.MAX_BODY,
    ]
    with quorvel.Producer(queue_dir) as producer:
        for body in bodies:
            producer.send(body)
        producer.send("é ü 中")
        producer.send(bytearray(b"from a bytearray"))
    with quorvel.Consumer(queue_dir) as consumer:
        for body in bodies:
            message = consumer.receive(timeout=5)
            assert message is not None and message.data == body
            assert message.attachment is None and message.attachment_path is None
        assert consumer.receive(timeout=5).data == "é ü 中".encode("utf-8")
        assert consumer.receive(timeout=5).data == b"from a bytearray"


def test_attachments_arrive_as_copies_named_without_blanks(queue_dir: Path, tmp_path: Path) -> None:
    source = tmp_path / "invoice.pdf"
    source.write_bytes(b"%PDF\x00\r\n" * 1000)
    with quorvel.Producer(str(queue_dir) + os.sep) as producer:
        producer.send(b"with file", attachment=source)
        producer.send(b"without")
    with quorvel.Consumer(queue_dir) as consumer:
        message = consumer.receive(timeout=5)
        assert message.attachment == "invoice.pdf"
        assert message.attachment_path == str(queue_dir / "Attachment" / "invoice.pdf")
        assert Path(message.attachment_path).read_bytes() == source.read_bytes()
        assert consumer.receive(timeout=5).attachment is None


def test_peek_leaves_the_message_and_commit_consumes_it(queue_dir: Path) -> None:
    with quorvel.Producer(queue_dir) as producer:
        producer.send(b"a")
        producer.send(b"b")
    with quorvel.Consumer(queue_dir) as consumer:
        assert consumer.peek().data == b"a"
        assert consumer.peek().data == b"a"
        assert consumer.commit().data == b"a"
        with pytest.raises(ValueError, match="peek"):
            consumer.commit()
        assert consumer.peek().data == b"b"
        assert consumer.receive(timeout=1).data == b"b"
        assert consumer.peek() is None
    # What was committed stays consumed for the next consumer.
    with quorvel.Consumer(queue_dir) as consumer:
        assert consumer.receive(timeout=0) is None


def test_rollover_and_iteration_across_file_sets(queue_dir: Path) -> None:
    with quorvel.Producer(queue_dir) as producer:
        for number in range(30):
            producer.send(b"%d" % number)
            if number % 10 == 9:
                producer.rollover()
    assert len(list(queue_dir.glob("PTRIN*.DAT"))) == 4
    got = []
    with quorvel.Consumer(queue_dir) as consumer:
        for message in consumer:
            got.append(int(message.data))
            if len(got) == 30:
                break
    assert got == list(range(30))


def test_a_killed_consumer_is_resumed_without_losing_a_message(queue_dir: Path) -> None:
    total = 300
    assert run_python(PRODUCER, str(queue_dir), str(total)).returncode == 0
    consumer = start_python(SLOW_CONSUMER, str(queue_dir))
    seen = []
    deadline = time.monotonic() + 30
    assert consumer.stdout is not None
    while len(seen) < 50 and time.monotonic() < deadline:
        seen.append(consumer.stdout.readline().decode().strip())
    consumer.send_signal(signal.SIGKILL if hasattr(signal, "SIGKILL") else signal.SIGTERM)
    consumer.wait(timeout=30)
    rest, _ = consumer.communicate()
    seen += [line for line in lines(rest) if line]
    with quorvel.Consumer(queue_dir) as again:
        while True:
            message = again.receive(timeout=1)
            if message is None:
                break
            seen.append(message.data.decode())
    expected = ["message %d" % n for n in range(1, total + 1)]
    # Every message arrives, in order; the one that was written out but not
    # yet consumed when the kill came may arrive twice, one after the other.
    deduplicated = [m for i, m in enumerate(seen) if i == 0 or seen[i - 1] != m]
    assert deduplicated == expected
    assert len(seen) - len(deduplicated) <= 1


def test_threads_share_one_consumer_and_get_every_message_once(queue_dir: Path) -> None:
    import threading

    with quorvel.Producer(queue_dir) as producer:
        for number in range(400):
            producer.send(b"%d" % number)
    got = []
    lock = threading.Lock()
    with quorvel.Consumer(queue_dir) as consumer:

        def drain() -> None:
            while True:
                message = consumer.receive(timeout=0.5)
                if message is None:
                    return
                with lock:
                    got.append(int(message.data))

        threads = [threading.Thread(target=drain) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert sorted(got) == list(range(400))


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda p: p.send(b""), ValueError, "1 to 19934 bytes, not 0"),
        (lambda p: p.send(b"x" * 19935), ValueError, "1 to 19934 bytes, not 19935"),
        (lambda p: p.send(12), TypeError, "bytes or str, not int"),
        (lambda p: p.send(b"x", attachment="/no/such/file"), ValueError, "not an existing"),
        (lambda p: p.send(b"x", attachment=12), TypeError, "a path, not int"),
    ],
    ids=["empty", "too long", "not bytes", "missing attachment", "attachment not a path"],
)
def test_bad_arguments_are_refused_before_any_call(queue_dir: Path, call, error, text) -> None:
    with quorvel.Producer(queue_dir) as producer:
        with pytest.raises(error, match=re.escape(text)):
            call(producer)
        producer.send(b"after")
    with quorvel.Consumer(queue_dir) as consumer:
        assert consumer.receive(timeout=1).data == b"after"
        assert consumer.receive(timeout=0) is None


def test_bad_attachment_names_and_directories(queue_dir: Path, tmp_path: Path) -> None:
    blank = tmp_path / " lead.txt"
    blank.write_text("lead")
    long_name = tmp_path / ("n" * 55)
    long_name.write_text("long")
    deep = tmp_path / ("d" * 120)
    deep.mkdir()
    (deep / "f.txt").write_text("deep")
    with quorvel.Producer(queue_dir) as producer:
        with pytest.raises(ValueError, match="begins or ends with a blank"):
            producer.send(b"x", attachment=blank)
        with pytest.raises(ValueError, match="longer than 54"):
            producer.send(b"x", attachment=long_name)
        with pytest.raises(ValueError, match="shorter than 128"):
            producer.send(b"x", attachment=deep / "f.txt")
    with pytest.raises(ValueError, match="shorter than four"):
        quorvel.Producer(tmp_path / "abc")
    with pytest.raises(TypeError):
        quorvel.Producer(b"/tmp/queue")  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="closed"):
        producer.send(b"x")


def test_failures_of_the_library_carry_its_code_and_reason(queue_dir: Path, tmp_path: Path) -> None:
    missing = tmp_path / "gone-away"
    with pytest.raises(quorvel.QueueError) as caught:
        quorvel.Producer(missing)
    assert caught.value.code == quorvel.E_DIRECTORY
    assert caught.value.reason == (
        "OpenQueue: the queue directory %s%s does not exist or is not a directory" % (missing, os.sep)
    )

    (queue_dir / "Archive").rmdir()
    with pytest.raises(quorvel.QueueError) as caught:
        quorvel.Consumer(queue_dir)
    assert caught.value.code == quorvel.E_DIRECTORY
    assert "has no Archive folder" in str(caught.value)
    assert not (queue_dir / "NOIN.DAT").exists()
    (queue_dir / "Archive").mkdir()

    # Another process holds the output side.
    holder = start_python(
        """
        import sys, time, quorvel
        with quorvel.Consumer(sys.argv[1]):
            print("holding", flush=True)
            time.sleep(60)
        """,
        str(queue_dir),
    )
    try:
        assert holder.stdout.readline().strip() == b"holding"
        with pytest.raises(quorvel.QueueError) as caught:
            quorvel.Consumer(queue_dir)
        assert caught.value.code == quorvel.E_CONSUMER
        assert caught.value.reason == "OpenQueue: the output side is held by another consumer"
    finally:
        holder.kill()
        holder.wait(timeout=30)
    with quorvel.Consumer(queue_dir) as consumer:
        assert consumer.receive(timeout=0) is None


def test_one_side_per_process_and_directory(queue_dir: Path, tmp_path: Path) -> None:
    other = tmp_path / "other-queue"
    (other / "Attachment").mkdir(parents=True)
    (other / "Archive").mkdir()
    with quorvel.Producer(queue_dir) as first:
        # The same directory shares the side.
        with quorvel.Producer(queue_dir) as second:
            second.send(b"from the second")
        first.send(b"from the first")
        with pytest.raises(quorvel.QueueError, match="close that Producer before opening"):
            quorvel.Producer(other)
        first.send(b"still the first directory")
    with quorvel.Producer(other) as moved:
        moved.send(b"now the other")
    with quorvel.Consumer(queue_dir) as consumer:
        assert [consumer.receive(timeout=1).data for _ in range(3)] == [
            b"from the second",
            b"from the first",
            b"still the first directory",
        ]


def test_console_lines_are_off_unless_asked_for(queue_dir: Path) -> None:
    code = """
        import sys, quorvel
        quorvel.load_library(console=sys.argv[2] == "on" or None)
        with quorvel.Producer(sys.argv[1]) as producer:
            producer.send(b"x")
        try:
            quorvel.load_library(console="stderr")
        except ValueError as error:
            print("refused:", error)
    """
    quiet = run_python(code, str(queue_dir), "off", env=environment(QUORVEL_CONSOLE=None))
    assert quiet.returncode == 0, quiet.stderr
    assert "初始化输入队列".encode() not in quiet.stdout + quiet.stderr
    assert b"refused:" in quiet.stdout
    loud = run_python(code, str(queue_dir), "on", env=environment(QUORVEL_CONSOLE=None))
    assert "初始化输入队列".encode() in loud.stdout


def test_the_package_version_is_the_projects() -> None:
    cmake = (SOURCE_ROOT / "CMakeLists.txt").read_text()
    pyproject = (SOURCE_ROOT / "python" / "pyproject.toml").read_text()
    version = re.search(r"project\(quorvel VERSION ([0-9.]+)", cmake).group(1)
    assert re.search(r'^version = "%s"$' % re.escape(version), pyproject, re.M)
    assert quorvel.__version__ == version


WHERE = """
    import sys, quorvel
    quorvel.load_library(*sys.argv[1:])
    print(quorvel.library_path())
"""


def _library_file() -> Path:
    for name in ("libquorvel.so.1", "libquorvel.so"):
        if (build_dir() / name).is_file():
            return build_dir() / name
    pytest.skip("no Linux build of the library at %s" % build_dir())


@pytest.mark.skipif(sys.platform == "win32", reason="the search is tried with the Linux build")
def test_the_library_is_found_each_of_the_three_ways(tmp_path: Path) -> None:
    library = _library_file()
    # An explicit path, and the QUORVEL_LIBRARY setting.
    copy = tmp_path / "libquorvel-copy.so"
    copy.write_bytes(library.read_bytes())
    explicit = run_python(WHERE, str(copy), env=environment(QUORVEL_LIBRARY=str(library)))
    assert explicit.stdout.decode().strip() == str(copy), explicit.stderr
    setting = run_python(WHERE, env=environment(QUORVEL_LIBRARY=str(copy)))
    assert setting.stdout.decode().strip() == str(copy), setting.stderr

    # The copy that cmake --install put in this environment's prefix, where
    # scripts/test.sh installs it.
    installed = [Path(sys.prefix) / "lib" / name for name in ("libquorvel.so.1", "libquorvel.so")]
    if any(path.is_file() for path in installed):
        found = run_python(WHERE, env=environment(QUORVEL_LIBRARY=None))
        assert Path(found.stdout.decode().strip()) in installed, found.stderr

    # The build tree, for the package used from the source tree by an
    # interpreter that has neither the package nor the library installed.
    tree = run_python(
        WHERE,
        python="/usr/bin/python3" if Path("/usr/bin/python3").is_file() else sys.executable,
        env=environment(
            QUORVEL_LIBRARY=None,
            PYTHONPATH=str(SOURCE_ROOT / "python"),
            HOME=str(tmp_path),
        ),
    )
    where = tree.stdout.decode().strip()
    if where.startswith("/usr/local/"):
        pytest.skip("a copy installed in /usr/local comes before the build tree")
    assert where.startswith(str(SOURCE_ROOT / "build")), tree.stderr

    nowhere = run_python(WHERE, "/no/such/libquorvel.so", env=environment(QUORVEL_LIBRARY=None))
    assert nowhere.returncode != 0 and b"OSError" in nowhere.stderr


def test_the_example_pair(queue_dir: Path) -> None:
    examples = SOURCE_ROOT / "python" / "examples"
    sent = run_python(
        (examples / "producer.py").read_text(), str(queue_dir), "first order", "second order"
    )
    assert sent.returncode == 0, sent.stderr
    consumer = start_python((examples / "consumer.py").read_text(), str(queue_dir))
    try:
        assert consumer.stdout is not None
        assert consumer.stdout.readline() == b"first order\n"
        assert consumer.stdout.readline() == b"second order\n"
    finally:
        consumer.send_signal(signal.SIGINT)
        assert consumer.wait(timeout=30) == 0


def test_commit_after_another_thread_consumed_hands_out_what_it_took(queue_dir: Path) -> None:
    import threading

    with quorvel.Producer(queue_dir) as producer:
        producer.send(b"first")
        producer.send(b"second")
    with quorvel.Consumer(queue_dir) as consumer:
        assert consumer.peek().data == b"first"
        taken = []
        # Another thread of the process takes the message looked at.
        other = threading.Thread(target=lambda: taken.append(consumer.receive(timeout=1)))
        other.start()
        other.join()
        assert taken[0].data == b"first"
        with pytest.raises(quorvel.QueueError) as caught:
            consumer.commit()
        # Nothing is lost: the message the commit consumed comes with the error.
        assert caught.value.message is not None and caught.value.message.data == b"second"
        assert consumer.receive(timeout=0) is None


def test_the_failure_codes_are_the_headers_everywhere() -> None:
    header = (SOURCE_ROOT / "include" / "quorvel.h").read_text()
    codes = {name: int(value) for name, value in re.findall(r"#define QUORVEL_E_(\w+) (\d+)", header)}
    assert codes and codes["NONE"] == 0
    assert {name: getattr(quorvel, "E_" + name) for name in codes} == codes
    operations = (SOURCE_ROOT / "docs" / "operations.md").read_text()
    table = dict(re.findall(r"^\| `QUORVEL_E_(\w+)` \| (\d+) \|", operations, re.M))
    assert {name: int(value) for name, value in table.items()} == codes
    manual = (SOURCE_ROOT / "docs" / "man" / "quorvel.3").read_text()
    listed = dict(re.findall(r'^\.BR QUORVEL_E_(\w+) " \((\d+)\)"$', manual, re.M))
    assert {name: int(value) for name, value in listed.items()} == codes
