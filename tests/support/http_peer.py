#!/usr/bin/env python3
"""A scripted HTTP peer for the transfer tests.

Listens on 127.0.0.1 at a port the kernel picks and prints "PORT <n>". Every request
outside /__ is recorded (method, path, whether it asked for 100-continue, its multipart
parts in order: name, file name, type, SHA-256 and size of the content, the content in
hex) and answered with the next scripted answer. Control requests:
  POST /__script  one answer per line, fields split by tabs:
                  url <address>         200 with "URL=<address>\r\n"
                  hex <status> <bytes>  the status with these bytes as the body
                  bytes <status> <n>    the status with n patterned bytes
                  slow <seconds>        200, then a byte every 20 ms until the client hangs up
                  cut <n>               announces 2n bytes, sends n and closes
  POST /__reset   forgets the script and the record
  GET  /__wait?n=<k>&ms=<t>  the record once k requests have been answered (or t ms passed);
                  with begun=1, once k have arrived
Without a script entry a request gets 404 "no script". Ended by its pid.
"""
import hashlib
import http.server
import sys
import threading
import time
import urllib.parse
from email import policy
from email.parser import BytesParser

lock = threading.Condition()
PATTERN = bytes(range(251))
script = []
record = []


def parts_of(content_type, body):
    if not content_type or not content_type.startswith("multipart/"):
        return []
    message = BytesParser(policy=policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    out = []
    for part in message.iter_parts():
        payload = part.get_payload(decode=True) or b""
        out.append((part.get_param("name", header="content-disposition") or "",
                    part.get_filename() or "", part.get_content_type(),
                    hashlib.sha256(payload).hexdigest(), len(payload), payload.hex()))
    return out


class Peer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def send(self, status, body, length=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def control(self, body):
        path = urllib.parse.urlparse(self.path)
        if path.path == "/__script":
            with lock:
                script.extend(line.split("\t") for line in body.decode().splitlines() if line)
            self.send(200, b"ok")
        elif path.path == "/__reset":
            with lock:
                script.clear()
                record.clear()
            self.send(200, b"ok")
        elif path.path == "/__wait":
            query = urllib.parse.parse_qs(path.query)
            wanted = int(query.get("n", ["0"])[0])
            begun = query.get("begun", ["0"])[0] == "1"
            limit = int(query.get("ms", ["20000"])[0]) / 1000.0
            with lock:
                lock.wait_for(lambda: sum(1 for r in record if r["end"] or begun) >= wanted, limit)
                lines = []
                for r in record:
                    lines.append("REQ\t%s\t%s\t%d\t%s" % (r["method"], r["path"], r["expect"],
                                                          r["end"] or "open"))
                    lines.extend("PART\t%s\t%s\t%s\t%s\t%d\t%s" % p for p in r["parts"])
            self.send(200, ("\n".join(lines) + "\n").encode())
        else:
            self.send(404, b"unknown control")

    def answer(self, entry):
        kind = entry[0] if entry else ""
        if kind == "url":
            self.send(200, b"URL=" + entry[1].encode() + b"\r\n")
        elif kind == "hex":
            self.send(int(entry[1]), bytes.fromhex(entry[2] if len(entry) > 2 else ""))
        elif kind == "bytes":
            n = int(entry[2])
            self.send(int(entry[1]), (PATTERN * (n // len(PATTERN) + 1))[:n])
        elif kind == "cut":
            n = int(entry[1])
            self.send(200, b"c" * n, length=2 * n)
            self.close_connection = True
        elif kind == "slow":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            until = time.monotonic() + float(entry[1])
            while time.monotonic() < until:
                self.wfile.write(b"s")
                self.wfile.flush()
                time.sleep(0.02)
            self.close_connection = True
        else:
            self.send(404, b"no script")

    def handle_any(self):
        body = self.read_body()
        if self.path.startswith("/__"):
            self.control(body)
            return
        entry = {"method": self.command, "path": self.path,
                 "expect": 1 if self.headers.get("Expect", "").lower() == "100-continue" else 0,
                 "parts": parts_of(self.headers.get("Content-Type", ""), body), "end": ""}
        with lock:
            record.append(entry)
            answer = script.pop(0) if script else []
            lock.notify_all()
        end = "done"
        try:
            self.answer(answer)
        except (BrokenPipeError, ConnectionResetError):
            end = "hangup"
            self.close_connection = True
        with lock:
            entry["end"] = end
            lock.notify_all()

    do_GET = handle_any
    do_POST = handle_any


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Peer)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
