"""Names the tests that could not run here, and why: read from ctest's JUnit
report (ctest --output-junit). Used by scripts/test.

A test skipped as a whole (ctest "Skipped") and a test that passed with some
of its cases skipped (a pytest file run with -rs) are both listed, grouped by
the reason the test gave: a line "skipped: REASON" from a script, pytest's
"SKIPPED [n] FILE:LINE: REASON", or the text after Google Test's "Skipped".
"""
import re
import sys
import xml.etree.ElementTree as ET
from collections import defaultdict

PYTEST = re.compile(r"^SKIPPED \[\d+\] [^:]+:\d+: (.*)$")
SCRIPT = re.compile(r"^skipped: (.*)$")
GTEST = re.compile(r"^\S+:\d+: Skipped$")


def reasons_in(output):
    lines = output.splitlines()
    found = []
    for i, line in enumerate(lines):
        for pattern in (PYTEST, SCRIPT):
            m = pattern.match(line)
            if m:
                found.append(m.group(1).strip())
        if GTEST.match(line) and i + 1 < len(lines) and lines[i + 1].strip():
            found.append(lines[i + 1].strip())
    return found


def main(report):
    whole = defaultdict(list)   # reason -> tests skipped as a whole
    partly = defaultdict(list)  # reason -> tests that ran with cases skipped
    total = 0
    for case in ET.parse(report).getroot().iter("testcase"):
        total += 1
        name = case.get("name")
        out = case.findtext("system-out") or ""
        if case.find("skipped") is not None:
            for reason in dict.fromkeys(reasons_in(out) or ["no reason given"]):
                whole[reason].append(name)
        elif case.get("status") == "run" and case.find("failure") is None:
            for reason in dict.fromkeys(reasons_in(out)):
                partly[reason].append(name)
    skipped = len({t for tests in whole.values() for t in tests})
    if skipped == 0 and not partly:
        print(f"quorvel: all {total} tests ran")
    for heading, groups in ((f"quorvel: {skipped} of {total} tests skipped here, and why:", whole),
                            ("quorvel: cases skipped inside tests that ran, and why:", partly)):
        if groups:
            print(heading)
        for reason, tests in sorted(groups.items()):
            print(f"  {reason}:")
            for test in tests:
                print(f"      {test}")

if __name__ == "__main__":
    main(sys.argv[1])
