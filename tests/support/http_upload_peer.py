#!/ usr / bin / env python3
"""A loopback HTTP peer for multipart file uploads, written from the HTTP and
multipart formats alone. It prints its port, then one JSON line per request: the
method, the path and each part's name, file name and bytes in hex. Every request is
answered with the status given as the first argument."""
import email.parser
import email.policy
import http.server
import json
import sys

STATUS = int(sys.argv[1]) if len(sys.argv) > 1 else 200


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.send_response_only(100)
            self.end_headers()
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        head = ("Content-Type: " + self.headers.get("Content-Type", "") + "\r\n\r\n").encode()
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
        parts = []
        if message.is_multipart():
            for part in message.iter_parts():
                parts.append({
                    "name": part.get_param("name", header="content-disposition"),
                    "file_name": part.get_filename(),
                    "hex": (part.get_payload(decode=True) or b"").hex(),
                })
        print(json.dumps({"method": "POST", "path": self.path, "parts": parts}), flush=True)
        answer = b"URL=http://127.0.0.1/ulog\r\n"
        self.send_response(STATUS)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
