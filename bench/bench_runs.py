"""What the whole-run benchmarks share: timing one program run, and the local repository."""
import contextlib
import re
import resource
import subprocess
import sys
import time


def timed(argv, env):
    """Runs argv under /usr/bin/time -v; gives the finished process, its wall seconds, its
    processor seconds (user + system, counted in microseconds where time -v rounds to 10 ms)
    and its peak resident set size in kilobytes."""
    started = time.perf_counter()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run(["/usr/bin/time", "-v"] + argv, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1))
    return done, wall, cpu, peak


@contextlib.contextmanager
def repository(server, folder, answering):
    """Runs repo_server.py on 127.0.0.1 with its authority in folder/pki and the given way of
    answering (["--certs-dir", DIR] or ["--responses", FILE]); yields its base address."""
    port_file = folder / "port"
    process = subprocess.Popen(
        [sys.executable, server, "--make-pki", str(folder / "pki"), "--port-file", str(port_file),
         "--exit-on-stdin-eof"] + answering,
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(300):
            if port_file.exists():
                break
            time.sleep(0.1)
        yield f"https://127.0.0.1:{port_file.read_text().strip()}"
    finally:
        process.stdin.close()
        process.wait(timeout=10)
