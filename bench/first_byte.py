#!/usr/bin/env python3
"""Times a command from its start to the first byte on its standard output, and to its end.

usage: bench/first_byte.py RUNS COMMAND [ARG ...] [--- COMMAND [ARG ...] ...]

Runs COMMAND RUNS times after one warm-up run, reading its standard output as it comes, and
prints one line: the median time to the first byte and to the end in milliseconds, and the
largest peak resident set of the command's own process in KiB (from wait4, so only that
process, not this script). A command that writes nothing gets its end time as first byte.
Standard error is dropped. Only Python's standard library is used.

Several commands, separated by "---", take turns run by run (one warm-up each first), so a
machine that slows down for a while slows them all alike; one line each, in their order.
"""

import os
import statistics
import subprocess
import sys
import time


def run_once(argv):
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    first = None
    while True:
        chunk = proc.stdout.read1(1 << 16)
        if not chunk:
            break
        if first is None:
            first = time.perf_counter()
    proc.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)
    end = time.perf_counter()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"first_byte: {argv[0]} exited with {proc.returncode}")
    return ((first or end) - t0) * 1000, (end - t0) * 1000, usage.ru_maxrss


def main():
    if len(sys.argv) < 3 or not sys.argv[1].isdigit() or int(sys.argv[1]) < 1:
        sys.exit("usage: first_byte.py RUNS COMMAND [ARG ...] [--- COMMAND [ARG ...] ...]")
    runs = int(sys.argv[1])
    commands = [[]]
    for arg in sys.argv[2:]:
        if arg == "---":
            commands.append([])
        else:
            commands[-1].append(arg)
    if any(not argv for argv in commands):
        sys.exit("first_byte: an empty command")
    for argv in commands:
        run_once(argv)  # warm-up: page cache, dynamic loader, fonts
    results = [[] for _ in commands]
    for _ in range(runs):
        for argv, kept in zip(commands, results):
            kept.append(run_once(argv))
    for kept in results:
        print(f"{statistics.median(r[0] for r in kept):.1f} {statistics.median(r[1] for r in kept):.1f} "
              f"{max(r[2] for r in kept)}")


if __name__ == "__main__":
    main()
