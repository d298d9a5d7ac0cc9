#!/usr/bin/env python3
"""How sorvane-printer-app follows its printers' state, measured on loopback.

usage: bench/printer_app_status.py [BUILD_DIR]    (default: build-bench under the repository)
  INTERVAL=5   the server's -o status-interval, in seconds

Three printers on one server: a sorvane-virtual-printer whose state this script changes
(through its --state-file), a listener that never answers, and one that answers something no
printer says. While the states change, a client asks the server for every printer's
printer-state-reasons (Get-Printer-Attributes) one request after the other, and the table says:
- for each state, the seconds from the change to the reasons showing it (within the status
  interval, plus the server's one-second beat, is the aim);
- how long the requests took meanwhile (the aim: every one under 100 ms, whatever the
  printers do);
- a job sent while the paper is out: held with its reason, nothing printed, then printed and
  completed once the printer is ready.

Every server it starts listens on 127.0.0.1 only and is stopped by its PID; its folder under
the temporary folder is removed at the end. The build is made if missing (Release).
"""

import http.client
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build-bench")
INTERVAL = int(os.environ.get("INTERVAL", "5"))


# --- IPP, as little of it as the questions need ------------------------------------------

def attribute(tag, name, value):
    data = value.encode() if isinstance(value, str) else value
    return struct.pack(">BH", tag, len(name)) + name.encode() + struct.pack(">H", len(data)) + data


def ipp_request(port, path, operation, attributes, document=b""):
    """Sends one IPP request; returns ({name: [values]}, seconds taken)."""
    body = struct.pack(">BBHI", 2, 0, operation, 1) + b"\x01"
    body += attribute(0x47, "attributes-charset", "utf-8")
    body += attribute(0x48, "attributes-natural-language", "en")
    for tag, name, value in attributes:
        body += attribute(tag, name, value)
    body += b"\x03" + document
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", path, body, {"Content-Type": "application/ipp"})
        payload = conn.getresponse().read()
    finally:
        conn.close()
    took = time.monotonic() - start
    return parse_attributes(payload[8:]), took


def parse_attributes(data):
    values, name, at = {}, None, 0
    while at < len(data):
        tag = data[at]
        at += 1
        if tag <= 0x0F:  # a group's start, or the end
            if tag == 0x03:
                break
            continue
        (name_length,) = struct.unpack(">H", data[at:at + 2])
        at += 2
        if name_length:
            name = data[at:at + name_length].decode()
        at += name_length
        (value_length,) = struct.unpack(">H", data[at:at + 2])
        at += 2
        raw = data[at:at + value_length]
        at += value_length
        value = struct.unpack(">i", raw)[0] if tag in (0x21, 0x23) and value_length == 4 else raw.decode("utf-8", "replace")
        values.setdefault(name, []).append(value)
    return values


# --- the peers ----------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listener(answer):
    """A TCP listener on 127.0.0.1 that reads what comes and answers `answer` (None: never)."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)

    def serve(conn):
        with conn:
            try:
                while conn.recv(4096):
                    if answer:
                        conn.sendall(answer)
            except OSError:
                pass

    def accept():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return server, f"socket://127.0.0.1:{server.getsockname()[1]}"


def wait_for(check, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.02)
    sys.exit(f"printer_app_status: {what} did not happen within {seconds} s")


def main():
    app = os.path.join(BUILD, "printer-app", "sorvane-printer-app")
    vprinter = os.path.join(BUILD, "vprinter", "sorvane-virtual-printer")
    if not (os.path.exists(app) and os.path.exists(vprinter)):
        if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
            subprocess.run(["cmake", "-S", REPO, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                           check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD, "--target", "sorvane-printer-app", "sorvane-virtual-printer"],
                       check=True, stdout=subprocess.DEVNULL)

    tmp = tempfile.mkdtemp(prefix="sorvane-status-bench-")
    children = []
    try:
        state_file = os.path.join(tmp, "state")
        with open(state_file, "w") as f:
            f.write("ready\n")
        os.mkdir(os.path.join(tmp, "labels"))
        printer_out = open(os.path.join(tmp, "vprinter.out"), "w+")
        children.append(subprocess.Popen([vprinter, "--listen", "127.0.0.1:0", "--out", os.path.join(tmp, "labels"),
                                          "--state-file", state_file], stdout=printer_out, stderr=subprocess.STDOUT))
        lines = lambda: open(printer_out.name).read().splitlines()
        wait_for(lambda: any(l.startswith("Listening on ") for l in lines()), 10, "the virtual printer's start")
        zebra_uri = "socket://" + lines()[0].split()[-1]
        silent, silent_uri = listener(None)
        garbage, garbage_uri = listener(b"HELLO, I AM A TOASTER\r\n")

        port = free_port()
        env = dict(os.environ, HOME=tmp, SNAP_COMMON=tmp)
        log = open(os.path.join(tmp, "app.log"), "w")
        children.append(subprocess.Popen(
            [app, "server", "-o", f"server-port={port}", "-o", f"state={tmp}/app.state",
             "-o", f"spool-directory={tmp}/spool", "-o", f"status-interval={INTERVAL}", "-o", "log-level=info"],
            env=env, stdout=log, stderr=subprocess.STDOUT))
        wait_for(lambda: "Starting system" in open(log.name).read(), 30, "the server's start")
        added = {}
        for name, uri in (("zebra", zebra_uri), ("silent", silent_uri), ("garbage", garbage_uri)):
            subprocess.run([app, "add", "-u", f"ipp://127.0.0.1:{port}/ipp/system", "-d", name, "-m",
                            "sorvane_203dpi", "-v", uri], env=env, check=True, stdout=subprocess.DEVNULL)
            added[name] = time.monotonic()

        # The client: the three printers' reasons, asked again and again.
        seen, took, stop = {}, [], threading.Event()

        def ask():
            while not stop.is_set():
                for name in ("zebra", "silent", "garbage"):
                    values, seconds = ipp_request(
                        port, f"/ipp/print/{name}", 0x000B,
                        [(0x45, "printer-uri", f"ipp://127.0.0.1:{port}/ipp/print/{name}"),
                         (0x44, "requested-attributes", "printer-state-reasons")])
                    took.append(seconds)
                    reasons = ",".join(values.get("printer-state-reasons", ["(none given)"]))
                    seen[name] = reasons

        def shown_since(name, reasons, since):
            wait_for(lambda: seen.get(name) == reasons, 3 * INTERVAL + 10, f"{name}'s reasons {reasons}")
            return time.monotonic() - since

        client = threading.Thread(target=ask, daemon=True)
        client.start()
        rows = []
        for name in ("silent", "garbage"):
            rows.append((f"{name} listener", "offline", shown_since(name, "offline", added[name])))
        shown_since("zebra", "none", added["zebra"])
        for state, reasons in (("paper-out", "media-empty"), ("ready", "none"), ("head-open", "cover-open"),
                               ("ribbon-out", "marker-supply-empty"), ("paused", "offline"), ("ready", "none")):
            with open(state_file, "w") as f:
                f.write(state + "\n")
            rows.append((state, reasons, shown_since("zebra", reasons, time.monotonic())))

        # A job while the paper is out: held, then printed once the paper is back.
        with open(state_file, "w") as f:
            f.write("paper-out\n")
        shown_since("zebra", "media-empty", time.monotonic())
        before = len(lines())
        zpl = b"^XA^PW406^LL203^FO0,0^GFA,4,4,1,F0F0F0F0^FS^XZ\n"
        job_uri = f"ipp://127.0.0.1:{port}/ipp/print/zebra"
        reply, _ = ipp_request(port, "/ipp/print/zebra", 0x0002,
                               [(0x45, "printer-uri", job_uri), (0x42, "requesting-user-name", "bench"),
                                (0x49, "document-format", "application/vnd.zebra-zpl")], zpl)
        job_id = reply["job-id"][0]

        def job():
            values, _ = ipp_request(port, "/ipp/print/zebra", 0x0009,
                                    [(0x45, "printer-uri", job_uri), (0x21, "job-id", struct.pack(">i", job_id)),
                                     (0x42, "requesting-user-name", "bench")])
            return values.get("job-state", [0])[0], values.get("job-state-message", [""])[0]

        wait_for(lambda: job()[0] == 5 and job()[1].startswith("Held"), 3 * INTERVAL + 10, "the job's hold")
        held = job()
        time.sleep(INTERVAL)
        printed_while_held = len(lines()) - before
        ready_at = time.monotonic()
        with open(state_file, "w") as f:
            f.write("ready\n")
        wait_for(lambda: len(lines()) > before, 3 * INTERVAL + 10, "the held label")
        printed_after = time.monotonic() - ready_at
        wait_for(lambda: job()[0] == 9, 30, "the job's completion")
        finished = job()
        stop.set()
        client.join(30)

        print(f"sorvane-printer-app, status interval {INTERVAL} s, on loopback")
        print(f"{'printer state':<18} {'printer-state-reasons':<22} {'shown after':>11}")
        for state, reasons, seconds in rows:
            print(f"{state:<18} {reasons:<22} {seconds:>9.2f} s")
        ms = sorted(t * 1000 for t in took)
        print(f"Get-Printer-Attributes meanwhile: {len(ms)} requests, median {statistics.median(ms):.1f} ms, "
              f"99th percentile {ms[int(len(ms) * 0.99) - 1]:.1f} ms, slowest {ms[-1]:.1f} ms, "
              f"{sum(1 for t in ms if t >= 100)} at 100 ms or more")
        print(f"job while paper out: state {held[0]} \"{held[1]}\", {printed_while_held} label(s) printed while "
              f"held; label printed {printed_after:.2f} s after ready; then state {finished[0]} \"{finished[1]}\"")
    finally:
        for child in children:
            child.terminate()
        for child in children:
            try:
                child.wait(30)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
