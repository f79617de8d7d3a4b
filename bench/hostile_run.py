#!/usr/bin/env python3
"""Whole `certrefresh-cli --dry-run` runs on hostile input: the worst repository answers just
under the 64 MiB size cap, and a PFX file at the iteration limit.

bench/hostile_run.py <certrefresh-cli> <repo_server.py>

Uses the material of bench/whole_run.py. Each case runs once under /usr/bin/time -v; prints
one JSON list of {"case", "seconds", "peak_rss_kb", "exit_code", "events"}.
"""
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from whole_run import make_material, run  # noqa: E402

CAP = 64 * 1024 * 1024
ITERATION_LIMIT = 10_000_000


def flood(element):
    """{"certificates":[element,element,...]} just under the cap."""
    head, tail = b'{"certificates":[', b"]}"
    count = (CAP - len(head) - len(tail) - 64) // (len(element) + 1)
    return head + b",".join([element] * count) + tail


ANSWERS = [
    ("64 MiB answer of empty objects {}", lambda: flood(b"{}")),
    ("64 MiB answer of numbers 0", lambda: flood(b"0")),
    ("64 MiB answer of PEM texts without a certificate", lambda: flood(b'{"PEM":"x"}')),
    ("64 MiB answer of empty PEM armour",
     lambda: flood(b'{"PEM":"-----BEGIN CERTIFICATE-----\\n-----END CERTIFICATE-----\\n"}')),
    ("64 MiB answer of nested arrays", lambda: b"[" * (CAP - 64)),
]


def timed(cli, arguments, env):
    started = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-v", cli, *arguments], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    seconds = time.perf_counter() - started
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1))
    return seconds, peak, done.returncode


def serve(server, d, name, body):
    answer = d / f"{name}.json"
    answer.write_bytes(body)
    responses = d / f"{name}.responses.json"
    responses.write_text(json.dumps({"status": 200, "content_type": "application/json",
                                     "body_file": str(answer)}))
    port_file = d / f"{name}.port"
    process = subprocess.Popen(
        [sys.executable, server, "--make-pki", str(d / "pki"), "--port-file", str(port_file),
         "--responses", str(responses), "--exit-on-stdin-eof"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        if port_file.exists():
            break
        time.sleep(0.1)
    return process, port_file.read_text().strip()


def main():
    cli, server = sys.argv[1], sys.argv[2]
    results = []
    with tempfile.TemporaryDirectory() as folder:
        d = make_material(folder)
        base_env = dict(os.environ, CERTREFRESH_CA_FILE=str(d / "pki" / "ca.pem"), LANG="C.UTF-8")
        for index, (label, make) in enumerate(ANSWERS):
            process, port = serve(server, d, f"answer{index}", make())
            events = d / f"events{index}.log"
            env = dict(base_env, CERTREFRESH_REPOSITORY_URL=f"https://127.0.0.1:{port}",
                       CERTREFRESH_EVENT_LOG=str(events))
            try:
                seconds, peak, code = timed(cli, ["--pfx", str(d / "user.pfx"), "--password-file",
                                                  str(d / "password"), "--dry-run", "--lang", "en"], env)
            finally:
                process.stdin.close()
                process.wait(timeout=10)
            (d / f"answer{index}.json").unlink()
            results.append({"case": label, "seconds": seconds, "peak_rss_kb": peak, "exit_code": code,
                            "events": len(events.read_text().splitlines()) if events.exists() else 0})

        # A PFX file whose MAC and encryptions all use the largest accepted count, opened
        # with a typed password (the absent and empty passwords are tried first).
        run("openssl", "pkcs12", "-export", "-inkey", d / "user.key", "-in", d / "old.pem",
            "-passout", "pass:bench", "-iter", str(ITERATION_LIMIT), "-out", d / "limit.pfx")
        run("openssl", "x509", "-in", d / "renewed" / "new.pem", "-outform", "DER", "-out", d / "new.der")
        with zipfile.ZipFile(d / "renewed.zip", "w") as archive:
            archive.write(d / "new.der", "new.cer")
        env = dict(base_env, CERTREFRESH_EVENT_LOG=str(d / "limit-events.log"))
        seconds, peak, code = timed(cli, ["--pfx", str(d / "limit.pfx"), "--password-file",
                                          str(d / "password"), "--zip", str(d / "renewed.zip"),
                                          "--dry-run", "--lang", "en"], env)
        results.append({"case": "PFX at the iteration limit (10,000,000), typed password",
                        "seconds": seconds, "peak_rss_kb": peak, "exit_code": code, "events": 0})
    print(json.dumps(results))


if __name__ == "__main__":
    main()
