#!/usr/bin/python3
"""Calls any method of a generated service by name, from the service's own description, with no
interface file (docs/python.md):

    python3 call.py NAME METHOD [ARGUMENT...]

Each ARGUMENT is a Python literal (7, "text", b"bytes", [1, 2], None).
"""

import ast
import sys

import velorin
import velorin.dynamic


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    proxy = velorin.dynamic.connect(sys.argv[1])
    arguments = [ast.literal_eval(text) for text in sys.argv[3:]]
    try:
        print(getattr(proxy, sys.argv[2])(*arguments))
    except velorin.Error as error:
        print(f"{sys.argv[2]}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
