#!/usr/bin/env python3
"""A small HTTPS server on the loopback address that stands in for the certificate repository.

Usage:
  repo_server.py (--cert SERVER.pem --key SERVER.key | --make-pki DIR | --plain)
                 [--host 127.0.0.1] [--port 0] [--port-file FILE]
                 [--responses FILE | --certs-dir DIR]
                 [--record FILE] [--stall-handshake] [--exit-on-stdin-eof] [--verbose]

  --cert, --key        the server's certificate (PEM, may be followed by its chain) and key.
  --make-pki DIR       instead of --cert/--key: uses DIR/server.pem and DIR/server.key,
                       first making them with the openssl command when they are missing,
                       together with the test authority DIR/ca.pem that issued them (the
                       server certificate is for 127.0.0.1 and localhost). Clients trust the
                       server through DIR/ca.pem (CERTREFRESH_CA_FILE).
  --plain              plain HTTP without TLS (an issuer's published certificates are
                       usually fetched over http).
  --host, --port       where to listen; port 0 (the default) lets the system pick a free one.
  --port-file FILE     once listening, the port number is written to FILE (atomically, so a
                       reader sees either no file or the whole number); it is also printed
                       to stdout as "PORT <n>".
  --record FILE        every request is appended to FILE as one JSON line, before it is
                       answered: {"request_line", "method", "path", "version",
                       "headers": [[name, value], ...] in the order received,
                       "body": the body as Latin-1 text, "body_base64"}.
  --stall-handshake    connections are accepted but the TLS handshake (with --plain: the
                       request) is never answered: a server that holds its clients.
  --exit-on-stdin-eof  the server exits when its standard input is closed, so a test that
                       holds the write end of a pipe cannot leave it running behind.
  --verbose            log requests and connection errors to stderr.

Two ways of answering (the scripted one is the default, with a single 200 empty JSON answer):

  --responses FILE     scripted answers: a JSON object (the answer to every request) or a
                       list of objects (used in turn for successive requests; the last one
                       repeats). Members of an answer, all optional:
                         "status": 200             status code
                         "reason": "OK"            reason phrase (default: the standard one)
                         "content_type": "application/json"   null leaves the header out
                         "headers": [["Name", "value"], ...]  further header lines
                         "body": "text"            body as UTF-8 text (default: empty)
                         "body_base64": "..."      body as base64 (wins over "body")
                         "body_file": "path"       body read from a file (wins over both)
                         "pad_to": N               spaces appended up to N bytes in all
                         "cut_after": N            Content-Length announces the whole body,
                                                   but the connection is dropped after N
                                                   bytes of it
                         "content_length": true    false leaves Content-Length out
                         "trickle": [N, S]         the body is sent N bytes at a time with
                                                   S seconds between, for as long as the
                                                   client stays

  --certs-dir DIR      the repository itself: a POST to
                       /razavevozedtar/certsearch_json.php?func=search with the form body
                       revocationStatus=VALID&subjectKeyIdentifier[]=<hex>&... is answered
                       200, "application/json", {"certificates": [{"PEM": "<pem>"}, ...]}
                       with every certificate in DIR whose key identifier (SHA-1 of the
                       subject public key bits, lowercase hex) was asked for. DIR holds
                       PEM files (one or more certificates each) or DER files, any names;
                       it is read again for every request, so files may change between
                       requests. Other paths or methods get 404.

Example (a repository for a demo, on a fixed port):
  repo_server.py --make-pki pki/ --port 8443 --certs-dir renewed/
  CERTREFRESH_REPOSITORY_URL=https://127.0.0.1:8443 CERTREFRESH_CA_FILE=pki/ca.pem certrefresh
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

REPOSITORY_PATH = "/razavevozedtar/certsearch_json.php?func=search"
PEM_BLOCK = re.compile(
    rb"-----BEGIN CERTIFICATE-----\s*(.*?)\s*-----END CERTIFICATE-----", re.DOTALL)


# --- certificates -------------------------------------------------------------------------

def _read_tlv(data, pos):
    """One DER element at pos: (tag, start of content, end of element)."""
    tag = data[pos]
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    return tag, pos, pos + length


def key_identifier(der):
    """SHA-1 of the subjectPublicKey bits of a DER certificate, lowercase hex."""
    _, certificate, _ = _read_tlv(der, 0)
    _, pos, _ = _read_tlv(der, certificate)  # tbsCertificate content
    tag, _, end = _read_tlv(der, pos)
    if tag == 0xA0:  # [0] version
        pos = end
    for _ in range(5):  # serialNumber, signature, issuer, validity, subject
        _, _, pos = _read_tlv(der, pos)
    _, spki, _ = _read_tlv(der, pos)
    _, _, algorithm_end = _read_tlv(der, spki)
    tag, bits, bits_end = _read_tlv(der, algorithm_end)
    if tag != 0x03:
        raise ValueError("no subjectPublicKey bit string")
    return hashlib.sha1(der[bits + 1:bits_end]).hexdigest()  # after the unused-bits byte


def certificates_in_file(path):
    """The DER certificates of a PEM or DER file."""
    with open(path, "rb") as f:
        data = f.read()
    blocks = PEM_BLOCK.findall(data)
    if blocks:
        return [base64.b64decode(b"".join(block.split())) for block in blocks]
    if data.startswith(b"\x30"):
        return [data]
    return []


def repository_answer(certs_dir, body):
    form = urllib.parse.parse_qs(body.decode("latin-1"), keep_blank_values=True)
    wanted = {value.lower() for value in form.get("subjectKeyIdentifier[]", [])}
    found = []
    for name in sorted(os.listdir(certs_dir)):
        path = os.path.join(certs_dir, name)
        if not os.path.isfile(path):
            continue
        for der in certificates_in_file(path):
            try:
                if key_identifier(der) in wanted:
                    found.append({"PEM": ssl.DER_cert_to_PEM_cert(der)})
            except (IndexError, ValueError):
                pass
    return json.dumps({"certificates": found}).encode()


# --- scripted answers ---------------------------------------------------------------------

class Script:
    def __init__(self, answers):
        self._answers = answers if isinstance(answers, list) else [answers]
        self._next = 0
        self._lock = threading.Lock()

    def take(self):
        with self._lock:
            answer = self._answers[min(self._next, len(self._answers) - 1)]
            self._next += 1
            return answer


def scripted_body(answer):
    if "body_file" in answer:
        with open(answer["body_file"], "rb") as f:
            body = f.read()
    elif "body_base64" in answer:
        body = base64.b64decode(answer["body_base64"])
    else:
        body = answer.get("body", "").encode("utf-8")
    pad_to = answer.get("pad_to", 0)
    if pad_to > len(body):
        body += b" " * (pad_to - len(body))
    return body


# --- server -------------------------------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "RepoServer/1.0"
    sys_version = ""

    def setup(self):
        if self.server.options.stall_handshake:
            # Read the client's hello and never answer, until the client gives up.
            while self.request.recv(4096):
                pass
            raise ConnectionAbortedError("handshake stalled on purpose")
        if not self.server.options.plain:
            self.request.do_handshake()
        super().setup()

    def handle(self):
        try:
            super().handle()
        except OSError:
            pass

    def log_message(self, format, *args):
        if self.server.options.verbose:
            super().log_message(format, *args)

    def do_POST(self):
        self._serve()

    def do_GET(self):
        self._serve()

    def _serve(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        self._record(body)
        options = self.server.options
        if options.certs_dir:
            if self.command == "POST" and self.path == REPOSITORY_PATH:
                self._answer({"status": 200, "content_type": "application/json"},
                             repository_answer(options.certs_dir, body))
            else:
                self._answer({"status": 404, "content_type": "text/plain"}, b"not found\n")
            return
        answer = self.server.script.take()
        self._answer(answer, scripted_body(answer))

    def _record(self, body):
        path = self.server.options.record
        if not path:
            return
        entry = {
            "request_line": self.requestline,
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("latin-1"),
            "body_base64": base64.b64encode(body).decode(),
        }
        with self.server.record_lock, open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def _answer(self, answer, body):
        status = answer.get("status", 200)
        if "reason" in answer:
            self.send_response(status, answer["reason"])
        else:
            self.send_response(status)
        content_type = answer.get("content_type", "application/json")
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        if answer.get("content_length", True):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        trickle = answer.get("trickle")
        if trickle is not None:
            count, pause = trickle
            for start in range(0, len(body), count):
                self.wfile.write(body[start:start + count])
                self.wfile.flush()
                time.sleep(pause)
            return
        cut_after = answer.get("cut_after")
        if cut_after is None:
            self.wfile.write(body)
            return
        self.wfile.write(body[:cut_after])
        self.wfile.flush()
        # Drop the connection without the TLS closing message: a transfer broken off.
        self.close_connection = True
        self.connection.shutdown(socket.SHUT_RDWR)

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, options, context):
        self.options = options
        self.context = context
        self.record_lock = threading.Lock()
        self.script = None
        if not options.certs_dir:
            answers = {"status": 200, "content_type": "application/json", "body": ""}
            if options.responses:
                with open(options.responses, encoding="utf-8") as f:
                    answers = json.load(f)
            self.script = Script(answers)
        super().__init__((options.host, options.port), Handler)

    def get_request(self):
        connection, address = self.socket.accept()
        if self.options.stall_handshake or self.options.plain:
            return connection, address  # plain TCP: TLS never starts
        # The handshake runs in the connection's own thread (Handler.setup), so a client
        # that rejects the certificate or stalls cannot hold up the others.
        wrapped = self.context.wrap_socket(connection, server_side=True,
                                           do_handshake_on_connect=False)
        return wrapped, address

    def handle_error(self, request, client_address):
        if self.options.verbose:
            super().handle_error(request, client_address)


def make_pki(folder):
    """A test authority and a server certificate for the loopback address, made once."""
    os.makedirs(folder, exist_ok=True)
    files = {name: os.path.join(folder, name)
             for name in ("ca.pem", "ca.key", "server.pem", "server.key", "server.csr",
                          "server.ext")}
    if os.path.exists(files["server.pem"]) and os.path.exists(files["server.key"]):
        return files["server.pem"], files["server.key"]
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run = lambda *arguments: subprocess.run(["openssl", *arguments], check=True,
                                            stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE)
    run("req", "-x509", *ec, "-subj", "/CN=CertRefresh Test Repository CA", "-days", "365",
        "-keyout", files["ca.key"], "-out", files["ca.pem"])
    run("req", "-new", *ec, "-subj", "/CN=localhost", "-keyout", files["server.key"],
        "-out", files["server.csr"])
    with open(files["server.ext"], "w", encoding="ascii") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", files["server.csr"], "-CA", files["ca.pem"], "-CAkey",
        files["ca.key"], "-set_serial", "1", "-days", "365", "-extfile", files["server.ext"],
        "-out", files["server.pem"])
    return files["server.pem"], files["server.key"]


def write_port_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="ascii") as f:
        f.write("%d\n" % port)
    os.replace(temporary, path)


def exit_when_stdin_closes():
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--make-pki")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--responses")
    mode.add_argument("--certs-dir")
    parser.add_argument("--record")
    parser.add_argument("--stall-handshake", action="store_true")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    options = parser.parse_args()
    context = None
    if options.plain:
        pass
    elif options.make_pki:
        options.cert, options.key = make_pki(options.make_pki)
    elif not (options.cert and options.key):
        parser.error("give --cert and --key, --make-pki, or --plain")
    if not options.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
    server = Server(options, context)
    port = server.server_address[1]
    if options.port_file:
        write_port_file(options.port_file, port)
    print("PORT %d" % port, flush=True)
    if options.exit_on_stdin_eof:
        threading.Thread(target=exit_when_stdin_closes, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
