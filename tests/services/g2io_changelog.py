#!/usr/bin/python3
"""A reader of IO-point change logs, written from the line format alone.

  g2io_changelog.py FILE

Each line of the file is "SECONDS,OLD,NEW,WRITER,TIME\\r\\n": the epoch seconds
of the write, the old and the new value as TYPE(value) texts, the writer's
uuid and the override time in ms (0 without). Prints one JSON array per line,
[seconds, old, new, writer, time], and exits 1 at the first line that does
not have this form.
"""

import json
import re
import sys

TYPES = "UI8|UI16|UI32|UI64|I8|I16|I32|I64|BOOL|FLOAT|DOUBLE|STRING|BUFFER|UUID|E48ID|MAC|IP"
LINE = re.compile(r"^(\d+),((?:%s)\(.*\)),((?:%s)\(.*\)),([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}),(\d+)$"
                  % (TYPES, TYPES))


def main(path):
    data = open(path, "rb").read().decode("utf-8")
    if data and not data.endswith("\r\n"):
        print("the last line has no CR LF")
        return 1
    for number, line in enumerate(data.split("\r\n")[:-1], 1):
        m = LINE.match(line)
        if m is None:
            print("line %d does not read: %r" % (number, line))
            return 1
        print(json.dumps([int(m.group(1)), m.group(2), m.group(3), m.group(4), int(m.group(5))]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
