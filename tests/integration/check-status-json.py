#!/usr/bin/env python3
"""Checks a /status.json document (standard input) against the published schema (argument 1).
Prints what does not fit and exits 1; exits 0 when it fits, 77 when python3-jsonschema is
missing."""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed")
    sys.exit(77)

with open(sys.argv[1], encoding="utf-8") as f:
    schema = json.load(f)
try:
    document = json.loads(sys.stdin.buffer.read().decode("utf-8"))
except (UnicodeDecodeError, json.JSONDecodeError) as e:
    print(f"not JSON: {e}")
    sys.exit(1)
errors = list(jsonschema.Draft7Validator(schema).iter_errors(document))
for error in errors:
    print(f"{'/'.join(str(p) for p in error.absolute_path)}: {error.message}")
sys.exit(1 if errors else 0)
