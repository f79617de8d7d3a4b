#!/usr/bin/env python3
"""Whole `certrefresh-cli --dry-run` and `--check` runs on a PFX file against the local
repository.

bench/whole_run.py <certrefresh-cli> <repo_server.py> [runs]

Makes an accepted issuing authority, a user key with its old certificate in a PFX file and
a renewed certificate in the repository's folder, starts the repository server on
127.0.0.1, then times `runs` rounds (default 5) under /usr/bin/time -v, each round a dry
run and a check of the same file, one after the other (in turns first) so that both meet the
same machine load. HOME is an empty folder, so the check finds no other store. Prints one JSON object:
for the dry run the wall seconds of each run, their median and the peak resident set size
(kilobytes) of the largest run, and the median processor time (user + system); the same for
the check under "check_".

CERTREFRESH_BENCH_BASELINE_CLI names another certrefresh-cli (an older build): each round then
also runs its dry run and check, the four runs in a shuffled order, and the same figures come
under "baseline_" and "baseline_check_".
"""
import json
import os
import pathlib
import random
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_runs  # noqa: E402


def run(*args, **kwargs):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)


def make_material(folder):
    d = pathlib.Path(folder)
    conf = d / "ext.cnf"
    conf.write_text("[req]\ndistinguished_name=dn\n[dn]\n[ca]\nbasicConstraints=critical,CA:TRUE\n"
                    "keyUsage=keyCertSign,cRLSign\n[user]\nkeyUsage=critical,nonRepudiation\n")
    run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", d / "ca.key")
    run("openssl", "req", "-new", "-x509", "-key", d / "ca.key", "-subj", "/CN=Ardenta Issuing CA 03",
        "-days", "3650", "-config", conf, "-extensions", "ca", "-out", d / "ca.pem")
    run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", d / "user.key")
    run("openssl", "req", "-new", "-key", d / "user.key", "-subj", "/CN=Bench User", "-config", conf,
        "-out", d / "user.csr")
    renewed = d / "renewed"
    renewed.mkdir()
    for name, days, serial in (("old.pem", 30, 1), (str(renewed / "new.pem"), 700, 2)):
        run("openssl", "x509", "-req", "-in", d / "user.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
            "-set_serial", str(serial), "-days", str(days), "-extfile", conf, "-extensions", "user",
            "-out", d / name)
    run("openssl", "pkcs12", "-export", "-inkey", d / "user.key", "-in", d / "old.pem", "-certfile",
        d / "ca.pem", "-passout", "pass:bench", "-out", d / "user.pfx")
    (d / "password").write_text("bench\n")
    return d


def main():
    cli, server = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with tempfile.TemporaryDirectory() as folder:
        d = make_material(folder)
        with bench_runs.repository(server, d, ["--certs-dir", str(d / "renewed")]) as url:
            env = dict(os.environ,
                       CERTREFRESH_REPOSITORY_URL=url,
                       CERTREFRESH_CA_FILE=str(d / "pki" / "ca.pem"),
                       CERTREFRESH_EVENT_LOG=str(d / "events.log"),
                       LANG="C.UTF-8")
            home = d / "home"
            home.mkdir()
            env["HOME"] = str(home)
            common = ["--pfx", str(d / "user.pfx"), "--password-file", str(d / "password"),
                      "--lang", "en"]
            clis = {"": cli}
            baseline = os.environ.get("CERTREFRESH_BENCH_BASELINE_CLI")
            if baseline:
                clis["baseline_"] = baseline
            figures = {prefix + kind: {"walls": [], "peaks": [], "cpus": []}
                       for prefix in clis for kind in ("", "check_")}
            for round_number in range(runs):
                turns = [(prefix, mode) for prefix in clis for mode in ("--dry-run", "--check")]
                # Each goes first in turn: the one that follows meets the server still
                # finishing the previous exchange.
                if baseline:
                    random.shuffle(turns)
                elif round_number % 2:
                    turns.reverse()
                for prefix, mode in turns:
                    expected = 0 if mode == "--dry-run" else 5
                    figure = figures[prefix + ("" if mode == "--dry-run" else "check_")]
                    started = time.perf_counter()
                    before = resource.getrusage(resource.RUSAGE_CHILDREN)
                    done = subprocess.run(["/usr/bin/time", "-v", clis[prefix], mode] + common,
                                          env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                          text=True)
                    figure["walls"].append(time.perf_counter() - started)
                    after = resource.getrusage(resource.RUSAGE_CHILDREN)
                    if done.returncode != expected or "Bench User" not in done.stdout:
                        sys.exit(f"the {mode} run failed ({done.returncode}):\n{done.stdout}\n"
                                 f"{done.stderr}")
                    figure["peaks"].append(int(re.search(
                        r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1)))
                    # Processor time (user + system) varies less than wall time on a busy
                    # machine; counted in microseconds, where time -v rounds to 10 ms.
                    figure["cpus"].append(after.ru_utime - before.ru_utime +
                                          after.ru_stime - before.ru_stime)
    result = {}
    for name, figure in figures.items():
        result[name + "wall_seconds"] = figure["walls"]
        result[name + "median_seconds"] = statistics.median(figure["walls"])
        result[name + "peak_rss_kb"] = max(figure["peaks"])
        result[name + "cpu_median_seconds"] = statistics.median(figure["cpus"])
    print(json.dumps(result))

if __name__ == "__main__":
    main()
