#!/usr/bin/env python3
"""The central server's side of our documents: Python's strict json reader.

  check_json.py accept ACTUAL          the text is UTF-8 JSON, no repeated names
  check_json.py same ACTUAL EXPECTED   both parse to the same tree
  check_json.py events ACTUAL GOLDEN   ACTUAL's "events" equal the GOLDEN list
Member order carries no meaning; exit status 0 when the check holds.
"""
import json
import sys


def refuse_duplicates(pairs):
    result = {}
    for key, value in pairs:
        if key in result:
            raise ValueError("repeated member name %r" % key)
        result[key] = value
    return result


def refuse_constant(name):
    raise ValueError("not a JSON number: %s" % name)


def load(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")  # strict: invalid UTF-8 fails
    return json.loads(text, object_pairs_hook=refuse_duplicates,
                      parse_constant=refuse_constant)


def difference(a, b, path="$"):
    if type(a) is not type(b):
        return "%s: %r != %r" % (path, a, b)
    if isinstance(a, dict):
        for key in sorted(set(a) | set(b)):
            if key not in a:
                return "%s: missing member %r (expected %r)" % (path, key, b[key])
            if key not in b:
                return "%s: unexpected member %r = %r" % (path, key, a[key])
            d = difference(a[key], b[key], "%s.%s" % (path, key))
            if d:
                return d
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return "%s: %d elements, expected %d" % (path, len(a), len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            d = difference(x, y, "%s[%d]" % (path, i))
            if d:
                return d
        return None
    return None if a == b else "%s: %r != %r" % (path, a, b)


def main(argv):
    try:
        actual = load(argv[2])
        if argv[1] == "accept":
            return 0
        expected = load(argv[3])
        if argv[1] == "events":
            actual = actual["events"]
        d = difference(actual, expected)
    except Exception as e:  # every failure is the check's answer
        print("refused: %s" % e)
        return 1
    if d:
        print(d)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
