#!/usr/bin/python3
"""Checks that the platform runs the suite the way the gate does: the
cc_test module is in general-tests and asks for root, TEST_MAPPING parses and
runs fingerprint_timer_tests whole in postsubmit and, in presubmit, without
exactly the groups tests/groups.txt leaves out of presubmit; and every group
names at least one suite of the built executable.

    check-test-conventions.py TEST_MAPPING ANDROID_BP GROUPS SUITE_LIST

SUITE_LIST holds the executable's suite names, one a line.
"""
import fnmatch
import json
import sys
from pathlib import Path

from mini_soong.model import Module
from mini_soong.parser import soong

MODULE = "fingerprint_timer_tests"
errors = []


def groups(path):
    """(name, pattern, left out of, needs) for each line of the groups file."""
    rows = []
    for line in Path(path).read_text().splitlines():
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        if len(fields) != 4:
            sys.exit(f"{path}: not four columns: {line!r}")
        rows.append((fields[0], fields[1], fields[2].split(","), fields[3].split(",")))
    return rows


def exclude_filters(entry):
    return sorted(o["exclude-filter"] for o in entry.get("options", []) if "exclude-filter" in o)


def main():
    mapping_path, bp_path, groups_path, suites_path = sys.argv[1:5]
    try:
        mapping = json.loads(Path(mapping_path).read_text())
    except ValueError as error:
        sys.exit(f"{mapping_path}: not JSON: {error}")
    rows = groups(groups_path)

    presubmit_out = sorted(f"{pattern}.*" for _, pattern, left_out, _ in rows if "presubmit" in left_out)
    for run, expected in (("presubmit", presubmit_out), ("postsubmit", [])):
        entries = [e for e in mapping.get(run, []) if e.get("name") == MODULE]
        if len(entries) != 1:
            errors.append(f"{mapping_path}: {run} does not run {MODULE} once")
        elif exclude_filters(entries[0]) != expected:
            errors.append(f"{mapping_path}: {run} excludes {exclude_filters(entries[0])}, "
                          f"{groups_path} says {expected}")

    tests = [n.arguments for n in soong.parseString(Path(bp_path).read_text())
             if isinstance(n, Module) and n.name == "cc_test" and n.arguments.get("name") == MODULE]
    if len(tests) != 1:
        sys.exit(f"{bp_path}: expected one cc_test named {MODULE}")
    if "general-tests" not in tests[0].get("test_suites", []):
        errors.append(f"{bp_path}: {MODULE} is not in test_suites general-tests")
    if tests[0].get("require_root") is not True:
        errors.append(f"{bp_path}: {MODULE} lacks require_root: true (the alarm tests need CAP_WAKE_ALARM)")

    suites = [s for s in Path(suites_path).read_text().split() if s]
    for name, pattern, _, _ in rows:
        if not any(fnmatch.fnmatchcase(suite, pattern) for suite in suites):
            errors.append(f"{groups_path}: group {name} ({pattern}) names no suite")

    for error in errors:
        print(error, file=sys.stderr)
    sys.exit(1 if errors else 0)


main()
