#!/usr/bin/env python3
"""Prints each message of a queue directory as it arrives, until Ctrl+C.

Each message is looked at first, printed and flushed, and only then
consumed: when the output cannot be written the message stays in the queue.

    python3 consumer.py /tmp/orders
"""

import argparse
import sys
import time

import quorvel


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("queue", help="the queue directory")
    args = parser.parse_args()
    try:
        with quorvel.Consumer(args.queue) as consumer:
            while True:
                message = consumer.peek()
                if message is None:
                    time.sleep(0.1)
                    continue
                line = message.data.decode("utf-8", "backslashreplace")
                if message.attachment_path:
                    line += "\t[attachment %s]" % message.attachment_path
                print(line, flush=True)
                consumer.commit()
    except KeyboardInterrupt:
        return 0
    except BrokenPipeError:
        return 1
    except quorvel.QueueError as error:
        print("consumer: %s (code %d)" % (error.reason, error.code), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
