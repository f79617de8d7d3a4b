#!/usr/bin/env python3
"""A whole `certrefresh-cli --dry-run` whose repository answers with 10,000 certificates,
beside the floor for the same exchange (bench_answer_floor: libcurl and OpenSSL alone).

bench/answer_run.py <certrefresh-cli> <repo_server.py> <bench_answer_floor> [runs]

The PFX file and its renewal are those of bench/whole_run.py; the answer holds the renewal
among 9,999 certificates for other keys (about 7 MB of JSON). Each round (default 5) runs
the dry run and the floor in a shuffled order. Prints one JSON object: for each, the median
processor time (user + system), the median wall time and the peak resident set size.

CERTREFRESH_BENCH_BASELINE_CLI names another certrefresh-cli (an older build): its dry runs
join each round's shuffle and come under "baseline".
"""
import datetime
import json
import os
import pathlib
import random
import statistics
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import whole_run  # noqa: E402
from bench_runs import repository, timed  # noqa: E402

CERTIFICATES = 10000


def answer_text(renewal_pem):
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Ardenta Issuing CA 01")])
    keys = [ec.generate_private_key(ec.SECP256R1()) for _ in range(4)]
    now = datetime.datetime.now(datetime.timezone.utc)
    pems = []
    for i in range(CERTIFICATES - 1):
        pems.append(x509.CertificateBuilder()
                    .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"Other User {i}")]))
                    .issuer_name(ca_name).public_key(keys[i % 4].public_key())
                    .serial_number(1000 + i).not_valid_before(now - datetime.timedelta(days=1))
                    .not_valid_after(now + datetime.timedelta(days=365))
                    .sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM).decode())
    pems.insert(len(pems) // 2, renewal_pem)
    return json.dumps({"certificates": [{"PEM": pem} for pem in pems]})


def main():
    cli, server, floor = sys.argv[1], sys.argv[2], sys.argv[3]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    clis = {"ours": cli}
    if os.environ.get("CERTREFRESH_BENCH_BASELINE_CLI"):
        clis["baseline"] = os.environ["CERTREFRESH_BENCH_BASELINE_CLI"]
    with tempfile.TemporaryDirectory() as folder:
        d = whole_run.make_material(folder)
        renewal = x509.load_pem_x509_certificate((d / "renewed" / "new.pem").read_bytes())
        key_id = x509.SubjectKeyIdentifier.from_public_key(renewal.public_key()).digest.hex()
        (d / "answer.json").write_text(answer_text(renewal.public_bytes(serialization.Encoding.PEM).decode()))
        (d / "responses.json").write_text(json.dumps(
            {"content_type": "application/json", "body_file": str(d / "answer.json")}))
        with repository(server, d, ["--responses", str(d / "responses.json")]) as url:
            home = d / "home"
            home.mkdir()
            env = dict(os.environ, CERTREFRESH_REPOSITORY_URL=url,
                       CERTREFRESH_CA_FILE=str(d / "pki" / "ca.pem"),
                       CERTREFRESH_EVENT_LOG=str(d / "events.log"), LANG="C.UTF-8", HOME=str(home))
            commands = {who: [path, "--dry-run", "--pfx", str(d / "user.pfx"), "--password-file",
                              str(d / "password"), "--lang", "en"] for who, path in clis.items()}
            commands["floor"] = [floor, url + "/razavevozedtar/certsearch_json.php?func=search",
                                 str(d / "pki" / "ca.pem"), key_id]
            figures = {who: {"walls": [], "cpus": [], "peaks": []} for who in commands}
            for _ in range(runs):
                turns = list(commands)
                random.shuffle(turns)
                for who in turns:
                    done, wall, cpu, peak = timed(commands[who], env)
                    expected = "kept 1" if who == "floor" else "Bench User"
                    if expected not in done.stdout:
                        sys.exit(f"{who} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
                    figures[who]["walls"].append(wall)
                    figures[who]["cpus"].append(cpu)
                    figures[who]["peaks"].append(peak)
        answer_bytes = (d / "answer.json").stat().st_size
    result = {"answer_bytes": answer_bytes}
    for who, figure in figures.items():
        result[who] = {"cpu_median_seconds": statistics.median(figure["cpus"]),
                       "wall_median_seconds": statistics.median(figure["walls"]),
                       "peak_rss_kb": max(figure["peaks"])}
    print(json.dumps(result))


if __name__ == "__main__":
    main()
