#!/usr/bin/env python3
"""Times sorvane-virtual-printer drawing a 50-label Z64 job, next to the filter making it.

usage: bench/vprinter_bench.py [BUILD_DIR]     (default: build-bench under the repository)
  RUNS=5   timed runs of each (median reported)

Builds sorvane-filter and sorvane-virtual-printer in BUILD_DIR (configured Release when new), writes 50 distinct
4x6 shipping labels with bench/make_labels.py, and times
  filter   sorvane-filter on that PDF at 203 dpi with its defaults (Z64): PDF to ZPL;
  printer  one connection to a virtual printer on 127.0.0.1 (a free port) carrying that ZPL,
           from connecting until its 50th label line is out: every label cut, decoded
           (CRC, base64, zlib), drawn and written as a PNG.
The printer is started once and stopped by its PID; its PNGs go to a private folder.
Only Python's standard library is used.
"""

import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repo, "build-bench")
runs = int(os.environ.get("RUNS", "5"))
labels = 50

# A build folder that exists keeps its own configuration (a test build times as well).
if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
    subprocess.run(["cmake", "-S", repo, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
subprocess.run(["cmake", "--build", build, "--target", "sorvane-filter", "sorvane-virtual-printer"],
               check=True, stdout=subprocess.DEVNULL)
filter_path = os.path.join(build, "filter", "sorvane-filter")
printer_path = os.path.join(build, "vprinter", "sorvane-virtual-printer")

with tempfile.TemporaryDirectory() as tmp:
    pdf = os.path.join(tmp, "labels.pdf")
    subprocess.run([sys.executable, os.path.join(repo, "bench", "make_labels.py"), str(labels), pdf], check=True)

    filter_times = []
    zpl = b""
    for _ in range(runs):
        start = time.perf_counter()
        zpl = subprocess.run([filter_path, "1", "u", "t", "1", "", pdf], check=True,
                             stdout=subprocess.PIPE, env=dict(os.environ, TMPDIR=tmp)).stdout
        filter_times.append(time.perf_counter() - start)
    assert zpl.count(b"^XZ") == labels and b":Z64:" in zpl

    out = os.path.join(tmp, "labels")
    printer = subprocess.Popen([printer_path, "--listen", "127.0.0.1:0", "--out", out],
                               stdout=subprocess.PIPE, text=True)
    try:
        port = int(printer.stdout.readline().strip().rsplit(":", 1)[1])
        printer_times = []
        for _ in range(runs):
            start = time.perf_counter()
            with socket.create_connection(("127.0.0.1", port)) as conn:
                conn.sendall(zpl)
            for _ in range(labels):
                line = printer.stdout.readline()
                assert " z64 " in line, line
            printer_times.append(time.perf_counter() - start)
    finally:
        printer.terminate()  # by its PID: the one this script started
        printer.wait()

    f = statistics.median(filter_times)
    p = statistics.median(printer_times)
    print(f"{labels} labels, 4x6 at 203 dpi, Z64 ({len(zpl) // 1024} KiB of ZPL), median of {runs} runs:")
    print(f"  filter  (PDF to ZPL)        {f * 1000:8.1f} ms  {f * 1000 / labels:6.1f} ms a label")
    print(f"  printer (ZPL to 50 PNGs)    {p * 1000:8.1f} ms  {p * 1000 / labels:6.1f} ms a label")
    print(f"  the printer takes {p / f:.1%} of the filter's time")
