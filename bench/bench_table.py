#!/usr/bin/env python3
"""Runs the benchmarks and prints one table with the peers and the ratio ours/peer.

bench/bench_table.py <build folder> [--json FILE]

Each Google Benchmark executable runs with --benchmark_format=json and a filter for the
cases of the table; the whole-run case is bench/whole_run.py. Times are real (wall)
times per operation in milliseconds.
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent

# (row label, executable, benchmark name, peer benchmark name or None)
ROWS = [
    ("Proposal model, store, 1k old x 5k new", "bench_proposals_bench", "BM_BuildStoreModel/1000", None),
    ("Proposal model, store, 5k old x 5k new", "bench_proposals_bench", "BM_BuildStoreModel/5000", None),
    ("Proposal model, card, 1k old x 5k new", "bench_proposals_bench", "BM_BuildCardModel/1000", None),
    ("Proposal model, card, 5k old x 5k new", "bench_proposals_bench", "BM_BuildCardModel/5000", None),
    ("Repository answer, 10,000 certificates (vs OpenSSL PEM decoding + public key of the same)",
     "bench_repo_bench", "BM_RepositoryAnswerOf10000PemCertificates",
     "BM_OpensslPemDecodeOf10000Certificates"),
    ("ZIP archive, 10,000 certificates", "bench_repo_bench", "BM_ZipOf10000DerCertificates", None),
    ("ReadTokenContent, 700-object SoftHSM2 token (vs pkcs11-tool --list-objects)", "bench_pkcs11_bench",
     "BM_ReadTokenContent", "BM_Pkcs11ToolListObjects"),
    ("PKCS#12 rewrite (vs openssl pkcs12 parse + export)", "bench_stores_bench",
     "BM_RewritePkcs12File", "BM_OpensslCommandRebuild"),
    ("Whole certrefresh-cli --dry-run of a 700-object SoftHSM2 token, ZIP of 64 renewals "
     "(vs pkcs11-tool --login --list-objects)", "bench_card_bench", "BM_CardDryRun/current",
     "BM_Pkcs11ToolListObjects"),
    ("The same dry run (vs bench_card_floor: one session reading every object once)",
     "bench_card_bench", "BM_CardDryRun/current", "BM_CardFloorRead"),
    ("Whole certrefresh-cli renewal of 64 keys on the same token (vs bench_card_floor writing "
     "the same renewals)", "bench_card_bench", "BM_CardRenewal/current", "BM_CardFloorRenewal"),
    ("Whole certrefresh-cli --check of the same token (vs that --dry-run)", "bench_card_bench",
     "BM_CardCheck/current", "BM_CardDryRun/current"),
]


def milliseconds(entry):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry.get("time_unit", "ns")]
    return entry["real_time"] * scale


# The whole-run cases meet a shared machine: their runs are interleaved in a random order
# (one run each per repetition) and the medians are taken.
INTERLEAVED = {"bench_card_bench": ["--benchmark_repetitions=7", "--benchmark_min_time=0.000001",
                                    "--benchmark_enable_random_interleaving=true"]}


def run_benchmarks(build, executable, names):
    path = build / "bench" / executable
    pattern = "^(" + "|".join(names) + ")(/real_time)?$"
    extra = INTERLEAVED.get(executable, [])
    # The JSON goes to a file: some executables print their preparation on stdout.
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([str(path), "--benchmark_format=json", f"--benchmark_filter={pattern}",
                        f"--benchmark_out={out.name}", "--benchmark_out_format=json"] + extra,
                       check=True, stdout=subprocess.DEVNULL)
        report = json.loads(pathlib.Path(out.name).read_text())
    results = {}
    for entry in report["benchmarks"]:
        if entry.get("error_occurred"):
            sys.exit(f"{executable}: {entry['name']}: {entry.get('error_message')}")
        if extra and entry.get("aggregate_name") != "median":
            continue
        name = entry.get("run_name", entry["name"]).removesuffix("/real_time")
        results[name] = milliseconds(entry)
        # The whole-run cases also count the processor time of the program they run.
        if "cpu_ms" in entry:
            results[name + " cpu_ms"] = entry["cpu_ms"]
    return results


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    json_out = sys.argv[sys.argv.index("--json") + 1] if "--json" in sys.argv else None
    wanted = {}
    for _, executable, ours, peer in ROWS:
        wanted.setdefault(executable, []).extend([n for n in (ours, peer) if n])
    measured = {}
    for executable, names in wanted.items():
        print(f"running {executable} ...", file=sys.stderr, flush=True)
        measured[executable] = run_benchmarks(build, executable, names)

    print("running the whole certrefresh-cli --dry-run and --check cases ...", file=sys.stderr, flush=True)
    whole = json.loads(subprocess.run(
        [sys.executable, str(HERE / "whole_run.py"), str(build / "cli" / "certrefresh-cli"),
         str(SOURCE / "tests" / "support" / "repo_server.py"), "9"],
        check=True, capture_output=True, text=True).stdout)

    print("running the hostile input cases ...", file=sys.stderr, flush=True)
    hostile = json.loads(subprocess.run(
        [sys.executable, str(HERE / "hostile_run.py"), str(build / "cli" / "certrefresh-cli"),
         str(SOURCE / "tests" / "support" / "repo_server.py")],
        check=True, capture_output=True, text=True).stdout)

    print("running the NSS database and large answer cases ...", file=sys.stderr, flush=True)
    nss = json.loads(subprocess.run(
        [sys.executable, str(HERE / "nss_run.py"), str(build / "cli" / "certrefresh-cli"), "5"],
        check=True, capture_output=True, text=True).stdout)
    answer = json.loads(subprocess.run(
        [sys.executable, str(HERE / "answer_run.py"), str(build / "cli" / "certrefresh-cli"),
         str(SOURCE / "tests" / "support" / "repo_server.py"), str(build / "bench" / "bench_answer_floor"),
         "5"], check=True, capture_output=True, text=True).stdout)

    table = []
    for label, executable, ours, peer in ROWS:
        mine = measured[executable][ours]
        theirs = measured[executable][peer] if peer else None
        table.append((label, mine, theirs))
    table.append(("Whole certrefresh-cli --dry-run on a PFX, local repository",
                  whole["median_seconds"] * 1000.0, None))
    table.append(("Whole certrefresh-cli --check on the same PFX (vs that --dry-run)",
                  whole["check_median_seconds"] * 1000.0, whole["median_seconds"] * 1000.0))

    width = max(len(row[0]) for row in table)
    print(f"{'Case':<{width}}  {'ours ms':>10}  {'peer ms':>10}  {'ours/peer':>9}")
    print("-" * (width + 35))
    for label, mine, theirs in table:
        peer_text = f"{theirs:10.2f}" if theirs is not None else f"{'-':>10}"
        ratio = f"{mine / theirs:9.3f}" if theirs else f"{'-':>9}"
        print(f"{label:<{width}}  {mine:10.2f}  {peer_text}  {ratio}")
    for size, figures in nss.items():
        print(f"Whole --dry-run of an NSS database of {size} certificates (vs certutil -L), processor ms: "
              f"{figures['ours']['cpu_median_seconds'] * 1000:.0f} vs "
              f"{figures['certutil']['cpu_median_seconds'] * 1000:.0f}, ratio "
              f"{figures['ours']['cpu_median_seconds'] / figures['certutil']['cpu_median_seconds']:.2f}")
    print(f"Whole --dry-run with a repository answer of 10,000 certificates (vs the floor): peak "
          f"{answer['ours']['peak_rss_kb'] / 1024:.1f} vs {answer['floor']['peak_rss_kb'] / 1024:.1f} MiB, "
          f"processor {answer['ours']['cpu_median_seconds'] * 1000:.0f} vs "
          f"{answer['floor']['cpu_median_seconds'] * 1000:.0f} ms")
    print(f"Peak memory of the whole run: {whole['peak_rss_kb'] / 1024:.1f} MiB (maximum resident set); "
          f"of the check: {whole['check_peak_rss_kb'] / 1024:.1f} MiB")
    print(f"Processor time (user + system), median: dry run {whole['cpu_median_seconds'] * 1000:.1f} ms, "
          f"check {whole['check_cpu_median_seconds'] * 1000:.1f} ms")
    card = measured["bench_card_bench"]
    print("Processor time (user + system) of the whole card runs, medians per run: "
          + ", ".join(f"{what} {card[name + ' cpu_ms']:.0f} ms"
                      for what, name in (("dry run", "BM_CardDryRun/current"),
                                         ("renewal", "BM_CardRenewal/current"),
                                         ("check", "BM_CardCheck/current"),
                                         ("pkcs11-tool --list-objects", "BM_Pkcs11ToolListObjects"),
                                         ("floor read", "BM_CardFloorRead"),
                                         ("floor renewal", "BM_CardFloorRenewal"))
                      if name + " cpu_ms" in card))
    for what, ours, peer in (("dry run / pkcs11-tool", "BM_CardDryRun/current", "BM_Pkcs11ToolListObjects"),
                             ("dry run / floor", "BM_CardDryRun/current", "BM_CardFloorRead"),
                             ("renewal / floor", "BM_CardRenewal/current", "BM_CardFloorRenewal")):
        if ours + " cpu_ms" in card and peer + " cpu_ms" in card:
            print(f"Card processor-time ratio, {what}: "
                  f"{card[ours + ' cpu_ms'] / card[peer + ' cpu_ms']:.2f}")
    print(f"Load average: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print()
    hostile_width = max(len(row["case"]) for row in hostile)
    print(f"{'Hostile input, whole certrefresh-cli run':<{hostile_width}}  {'seconds':>8}  "
          f"{'peak MiB':>8}  {'exit':>4}  {'events':>6}")
    print("-" * (hostile_width + 36))
    for row in hostile:
        print(f"{row['case']:<{hostile_width}}  {row['seconds']:8.2f}  {row['peak_rss_kb'] / 1024:8.1f}  "
              f"{row['exit_code']:4d}  {row['events']:6d}")
    print(f"Machine: {os.cpu_count()} CPUs, {cpu_model()}")
    if json_out:
        pathlib.Path(json_out).write_text(json.dumps(
            {"rows": [{"case": l, "ours_ms": m, "peer_ms": t} for l, m, t in table],
             "whole_run": whole, "hostile": hostile}, indent=2))


def cpu_model():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return "unknown CPU"


if __name__ == "__main__":
    main()
