#!/usr/bin/env python3
"""Sends each argument after the queue directory as one message, or each
line of standard input when there are none.

    python3 producer.py /tmp/orders "first order" "second order"
    python3 producer.py /tmp/orders --attach invoice.pdf "order 3, invoice attached"
"""

import argparse
import sys

import quorvel


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("queue", help="the queue directory (quorvel init makes one)")
    parser.add_argument("--attach", help="a file to send with the first message")
    parser.add_argument("texts", nargs="*", help="the messages; standard input when none")
    args = parser.parse_args()
    texts = args.texts or [line.rstrip("\n") for line in sys.stdin]
    try:
        with quorvel.Producer(args.queue) as producer:
            for number, text in enumerate(texts):
                producer.send(text, attachment=args.attach if number == 0 else None)
    except quorvel.QueueError as error:
        print("producer: %s (code %d)" % (error.reason, error.code), file=sys.stderr)
        return 1
    except ValueError as error:
        print("producer: %s" % error, file=sys.stderr)
        return 2
    print("sent %d message%s" % (len(texts), "" if len(texts) == 1 else "s"), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
