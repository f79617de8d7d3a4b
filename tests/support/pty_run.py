#!/usr/bin/python3
"""Runs a command on a new pseudo-terminal, as a person at a terminal would.

Usage: pty_run.py PROMPT KEYS [PROMPT KEYS...] -- COMMAND [ARG...]

Waits until the command's output holds PROMPT, then types KEYS (Python escapes such as
\\x03 for Ctrl-C); each further pair waits for its PROMPT after the previous one. Then
waits for the command to end (at most 20 seconds). Prints one JSON
object: "status" (exit status, or 128 + the signal that ended it), "echo" (whether the
terminal echoes again afterwards), "output" (everything the command wrote).
"""
import fcntl
import json
import os
import select
import subprocess
import sys
import termios
import time


def main():
    separator = sys.argv.index("--")
    pairs = sys.argv[1:separator]
    steps = [(pairs[i].encode(),
              pairs[i + 1].encode().decode("unicode_escape").encode("latin-1"))
             for i in range(0, len(pairs) - 1, 2)]
    command = sys.argv[separator + 1:]
    master, slave = os.openpty()

    def controlling_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    child = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave,
                             preexec_fn=controlling_terminal, close_fds=True)
    output = b""
    seen = 0  # where the next prompt is looked for
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                data = b""
            output += data
        if steps and steps[0][0] in output[seen:]:
            prompt, keys = steps.pop(0)
            seen = output.index(prompt, seen) + len(prompt)
            time.sleep(0.2)  # the prompt is out; the read has started or is about to
            os.write(master, keys)
        if child.poll() is not None and not ready:
            break
    if child.poll() is None:
        child.kill()
    status = child.wait()
    if status < 0:
        status = 128 - status
    echo = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
    print(json.dumps({"status": status, "echo": echo,
                      "output": output.decode("utf-8", "replace")}))


if __name__ == "__main__":
    main()
