#!/usr/bin/env python3
"""Sends one HTTP request to the printer application and prints the status code it answers.

    http_probe.py HOST PORT get PATH           a page
    http_probe.py HOST PORT post PATH          a form with a made-up token
    http_probe.py HOST PORT nest DEPTH         an IPP request whose collections nest DEPTH deep
"""
import select
import socket
import struct
import sys


def attribute(tag, name, value):
    return bytes([tag]) + struct.pack(">H", len(name)) + name + struct.pack(">H", len(value)) + value


def nested_request(depth):
    parts = [bytes([2, 0, 0, 0x0B, 0, 0, 0, 1, 1]),
             attribute(0x47, b"attributes-charset", b"utf-8"),
             attribute(0x48, b"attributes-natural-language", b"en"),
             attribute(0x45, b"printer-uri", b"ipp://localhost/ipp/print")]
    if depth > 0:
        parts.append(attribute(0x34, b"media-col", b"") + attribute(0x4A, b"", b"m"))
        parts.append((attribute(0x34, b"", b"") + attribute(0x4A, b"", b"m")) * (depth - 1))
    parts.append(attribute(0x21, b"", b"\0\0\0\1"))
    parts.append(attribute(0x37, b"", b"") * depth)
    parts.append(bytes([3]))
    return b"".join(parts)


def main():
    host, port, mode, what = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    head = f"Host: {host}:{port}\r\nConnection: close\r\n"
    if mode == "get":
        request = f"GET {what} HTTP/1.1\r\n{head}\r\n".encode()
    elif mode == "post":
        form = b"session=0123456789abcdef&printer_name=intruder&driver_name=sorvane_203dpi&device_uri=file%3A%2F%2F%2Ftmp%2Fx"
        request = (f"POST {what} HTTP/1.1\r\n{head}Content-Type: application/x-www-form-urlencoded\r\n"
                   f"Content-Length: {len(form)}\r\n\r\n").encode() + form
    else:
        body = nested_request(int(what))
        request = (f"POST /ipp/print HTTP/1.1\r\n{head}Content-Type: application/ipp\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    # A server that refuses a request answers before it has read all of it: the answer is
    # read as soon as it comes, and what was not sent by then is not.
    with socket.create_connection((host, port), timeout=30) as connection:
        answer = b""
        while not answer:
            readable, writable, _ = select.select([connection], [connection] if request else [], [], 30)
            if not readable and not writable:
                break
            if readable:
                answer = connection.recv(64) or b"closed"
            elif writable:
                try:
                    request = request[connection.send(request[:65536]):]
                except (BrokenPipeError, ConnectionResetError):
                    request = b""
    status = answer.split(b" ")
    print(status[1].decode() if len(status) > 1 else "none")


if __name__ == "__main__":
    main()
