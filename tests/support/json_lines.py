#!/usr/bin/env python3
"""Reads JSON Lines from the file named first and prints every member of every object as
LINE<TAB>EVENT<TAB>MEMBER<TAB>TYPE<TAB>VALUE, VALUE as JSON text, for the tests to compare.

Fails (status 1, the reason on standard error) on anything that is not one JSON object per line:
an empty line, text after the object, NaN or Infinity, a member given twice, an object without a
text "event", or an object that does not come back the same through dumps and loads."""

import json
import sys


def unique(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise ValueError("member given twice: " + key)
        seen[key] = value
    return seen


def refuse(constant):
    raise ValueError("not JSON: " + constant)


def kind(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "int"
    if isinstance(value, float):
        return "float"
    if isinstance(value, str):
        return "str"
    if isinstance(value, list):
        return "list"
    return "object"


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    text = data.decode("utf-8")
    if text and not text.endswith("\n"):
        raise ValueError("the last line has no end")
    for number, line in enumerate(text.split("\n")[:-1], 1):
        obj = json.loads(line, object_pairs_hook=unique, parse_constant=refuse)
        if not isinstance(obj, dict):
            raise ValueError("line %d is no object" % number)
        if not isinstance(obj.get("event"), str):
            raise ValueError("line %d has no event" % number)
        if json.loads(json.dumps(obj)) != obj:
            raise ValueError("line %d does not round-trip" % number)
        for key, value in obj.items():
            print("%d\t%s\t%s\t%s\t%s" % (number, obj["event"], key, kind(value), json.dumps(value)))


if __name__ == "__main__":
    try:
        main()
    except (ValueError, UnicodeDecodeError) as e:
        print(e, file=sys.stderr)
        sys.exit(1)
