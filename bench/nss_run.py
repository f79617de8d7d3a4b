#!/usr/bin/env python3
"""Whole `certrefresh-cli --dry-run` runs on NSS databases of growing size, beside
`certutil -L` listing the same database.

bench/nss_run.py <certrefresh-cli> [runs] [sizes...]

For each size (default 100, 1000 and 2000 certificates) makes one shared NSS database
(sql:) holding a user's key with its old certificate from an accepted issuing authority and
further certificates of other people without a key there (as a mail or browser profile
collects them), and a ZIP archive with the user's renewed certificate. Each round (default
5) runs the dry run and `certutil -L` on every database, in a shuffled order, so that all
meet the same machine load. Prints one JSON object: per size, the median processor time
(user + system) and wall time of each, and the peak resident set size of the dry run.

CERTREFRESH_BENCH_BASELINE_CLI names another certrefresh-cli (an older build): its dry runs
join each round's shuffle and come under "baseline".
"""
import datetime
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import zipfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import NameOID

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_runs import timed  # noqa: E402

OTHER_KEYS = 40  # the other people's certificates share these keys


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def certificate(subject, key, issuer, issuer_key, serial, days_back, days_ahead, ca=False):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
               .public_key(key.public_key()).serial_number(serial)
               .not_valid_before(now - datetime.timedelta(days=days_back))
               .not_valid_after(now + datetime.timedelta(days=days_ahead))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    return builder.sign(issuer_key, hashes.SHA256())


def make_database(folder, size):
    d = pathlib.Path(folder) / f"db{size}"
    d.mkdir()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = "Ardenta Issuing CA 03"
    ca = certificate(ca_name, ca_key, ca_name, ca_key, 1, 10, 3650, ca=True)
    user_key = ec.generate_private_key(ec.SECP256R1())
    old = certificate("Bench User", user_key, ca_name, ca_key, 2, 300, 20)
    new = certificate("Bench User", user_key, ca_name, ca_key, 3, 1, 700)
    keys = [ec.generate_private_key(ec.SECP256R1()) for _ in range(OTHER_KEYS)]
    others = [certificate(f"Correspondent {i}", keys[i % OTHER_KEYS], ca_name, ca_key, 100 + i, 30, 365)
              for i in range(size - 2)]
    subprocess.run(["certutil", "-N", "-d", f"sql:{d}", "--empty-password"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The user's key and certificate with the authority, then the others in one file.
    bundles = [("user.p12", pkcs12.serialize_key_and_certificates(
        b"Bench User", user_key, old, [ca], serialization.BestAvailableEncryption(b"bench")))]
    if others:
        bundles.append(("others.p12", pkcs12.serialize_key_and_certificates(
            None, None, None, others, serialization.BestAvailableEncryption(b"bench"))))
    for file_name, data in bundles:
        (d.parent / f"{size}-{file_name}").write_bytes(data)
        subprocess.run(["pk12util", "-i", str(d.parent / f"{size}-{file_name}"), "-d", f"sql:{d}",
                        "-W", "bench"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    listed = subprocess.run(["certutil", "-L", "-d", f"sql:{d}"], check=True, capture_output=True,
                            text=True).stdout
    count = len(listed.strip().splitlines()) - 3
    if count != size:
        sys.exit(f"the database of {size} certificates holds {count}")
    archive = d.parent / f"renewals{size}.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("new.der", new.public_bytes(serialization.Encoding.DER))
    return d, archive


def main():
    cli = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    sizes = [int(s) for s in sys.argv[3:]] or [100, 1000, 2000]
    clis = {"ours": cli}
    if os.environ.get("CERTREFRESH_BENCH_BASELINE_CLI"):
        clis["baseline"] = os.environ["CERTREFRESH_BENCH_BASELINE_CLI"]
    with tempfile.TemporaryDirectory() as folder:
        home = pathlib.Path(folder) / "home"
        home.mkdir()
        env = dict(os.environ, HOME=str(home), LANG="C.UTF-8",
                   CERTREFRESH_EVENT_LOG=str(pathlib.Path(folder) / "events.log"))
        material = {size: make_database(folder, size) for size in sizes}
        figures = {(size, who): {"walls": [], "cpus": [], "peaks": []}
                   for size in sizes for who in list(clis) + ["certutil"]}
        for _ in range(runs):
            turns = [(size, who) for size in sizes for who in list(clis) + ["certutil"]]
            random.shuffle(turns)
            for size, who in turns:
                database, archive = material[size]
                if who == "certutil":
                    argv = ["certutil", "-L", "-d", f"sql:{database}"]
                else:
                    argv = [clis[who], "--nssdb", str(database), "--zip", str(archive), "--dry-run",
                            "--lang", "en"]
                done, wall, cpu, peak = timed(argv, env)
                if who != "certutil" and "Bench User" not in done.stdout:
                    sys.exit(f"the dry run of {size} failed ({done.returncode}):\n{done.stdout}\n"
                             f"{done.stderr}")
                figure = figures[(size, who)]
                figure["walls"].append(wall)
                figure["cpus"].append(cpu)
                figure["peaks"].append(peak)
    result = {}
    for (size, who), figure in figures.items():
        result.setdefault(str(size), {})[who] = {
            "cpu_median_seconds": statistics.median(figure["cpus"]),
            "wall_median_seconds": statistics.median(figure["walls"]),
            "peak_rss_kb": max(figure["peaks"]),
        }
    print(json.dumps(result))


if __name__ == "__main__":
    main()
