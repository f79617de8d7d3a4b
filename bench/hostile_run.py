#!/usr/bin/env python3
"""Whole `certrefresh-cli --dry-run` runs on hostile input: the worst repository answers just
under the 64 MiB size cap, a PFX file at the iteration limit, ZIP archives made to multiply
the work (tests/support/hostile_zip.py), and a check of the card with a crashing and a hanging
module registered with p11-kit beside a good one (as "nobody" when run as root: p11-kit
reads no user registry for root).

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


HOSTILE_ZIP = pathlib.Path(__file__).resolve().parent.parent / "tests" / "support" / "hostile_zip.py"


def zip_cases(cli, d, base_env):
    results = []
    for label, kind, count in (("ZIP of 20,000 entries sharing one 1 MiB member", "overlap", 20_000),
                               ("ZIP of 1,000,000 one-byte members", "tiny", 1_000_000)):
        archive = d / f"{kind}.zip"
        run(sys.executable, HOSTILE_ZIP, kind, archive, str(count))
        events = d / f"{kind}-events.log"
        env = dict(base_env, CERTREFRESH_EVENT_LOG=str(events))
        seconds, peak, code = timed(cli, ["--pfx", str(d / "user.pfx"), "--password-file",
                                          str(d / "password"), "--zip", str(archive),
                                          "--dry-run", "--lang", "en"], env)
        archive.unlink()
        results.append({"case": label, "seconds": seconds, "peak_rss_kb": peak, "exit_code": code,
                        "events": len(events.read_text().splitlines()) if events.exists() else 0})
    return results


def module_cases(cli, d, base_env):
    """The check of the card through p11-kit's registry: SoftHSM2 alone, then beside the
    fault-injecting module made to crash in C_GetSlotList, then to hang in C_Initialize
    (each module has CERTREFRESH_MODULE_TIMEOUT, 10 s by default, to answer)."""
    fault = pathlib.Path(cli).resolve().parent.parent / "tests" / "pkcs11" / "libcertrefresh_fault_pkcs11.so"
    if not fault.exists():
        return []
    home = d / "module-home"
    (home / ".config" / "pkcs11" / "modules").mkdir(parents=True)
    (home / "tokens").mkdir()
    (home / "softhsm2.conf").write_text(f"directories.tokendir = {home / 'tokens'}\n")
    launcher = []
    if os.geteuid() == 0:
        run("chown", "-R", "nobody:nogroup", home)
        os.chmod(d, 0o755)
        launcher = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    env = dict(base_env, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               SOFTHSM2_CONF=str(home / "softhsm2.conf"), CERTREFRESH_PKCS11_MODULE="",
               CERTREFRESH_EVENT_LOG=str(home / "events.log"))
    subprocess.run([*launcher, "softhsm2-util", "--init-token", "--free", "--label", "Bench Card",
                    "--pin", "123456", "--so-pin", "12345678"], env=env, check=True, capture_output=True)
    results = []
    for label, action in (("Card check through p11-kit's registry, good module only", None),
                          ("The same beside a module that crashes in C_GetSlotList", "crash:C_GetSlotList"),
                          ("The same beside a module that hangs in C_Initialize", "hang:C_Initialize")):
        registered = home / ".config" / "pkcs11" / "modules" / "faulty.module"
        if action:
            registered.write_text(f"module: {fault}\n")
        case_env = dict(env, **({"CERTREFRESH_FAULT_ACTION": action} if action else {}))
        started = time.perf_counter()
        done = subprocess.run([*launcher, "/usr/bin/time", "-v", cli, "--check", "--store", "card",
                               "--zip", str(d / "renewed.zip"), "--lang", "en"],
                              env=case_env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        seconds = time.perf_counter() - started
        peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1))
        results.append({"case": label, "seconds": seconds, "peak_rss_kb": peak,
                        "exit_code": done.returncode, "events": 0})
    return results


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
        results.extend(zip_cases(cli, d, base_env))
        results.extend(module_cases(cli, d, base_env))
    print(json.dumps(results))


if __name__ == "__main__":
    main()
