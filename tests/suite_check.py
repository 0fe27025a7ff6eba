#!/usr/bin/env python3
"""Runs the test suite's command and fails it when the suite leaves anything behind.

Usage: suite_check.py command [arguments]

The check becomes the children's subreaper before it starts the command, so every process the suite
starts stays below it however it detaches (a double fork, setsid, a daemon's own fork): whatever of them
still runs once the command has ended is named and killed. What is new at the top of /tmp (and of
$TMPDIR) and in the first levels of $HOME since the command began is named too. Either fails the run;
the command's own failure is kept as it is.
"""
import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
HOME_DEPTH = 3  # ~/.config/pulse, ~/.cache/openbox, ~/.local/share/x


def temporary_folders():
    folders = ["/tmp"]
    other = os.environ.get("TMPDIR")
    if other and os.path.realpath(other) != "/tmp":
        folders.append(other)
    return folders


def tree(top, depth):
    """The paths under top to the given depth, not following links or leaving its file system."""
    found = set()
    try:
        device = os.lstat(top).st_dev
    except OSError:
        return found

    def walk(folder, level):
        try:
            entries = list(os.scandir(folder))
        except OSError:
            return
        for entry in entries:
            found.add(entry.path)
            if level < depth:
                try:
                    if entry.is_dir(follow_symlinks=False) and entry.stat(follow_symlinks=False).st_dev == device:
                        walk(entry.path, level + 1)
                except OSError:
                    pass

    walk(top, 1)
    return found


# The system's shared socket folders in /tmp, which any X server makes and leaves: what is in them counts,
# not the folder itself.
SHARED = (".X11-unix", ".ICE-unix", ".XIM-unix", ".font-unix")


def snapshot():
    paths = set()
    for folder in temporary_folders():
        paths |= {p for p in tree(folder, 1) if os.path.basename(p) not in SHARED}
        for shared in SHARED:
            paths |= tree(os.path.join(folder, shared), 1)
    home = os.environ.get("HOME")
    if home:
        paths |= tree(home, HOME_DEPTH)
    return paths


def topmost(paths):
    """The new paths without those inside another new path."""
    out = []
    for p in sorted(paths):
        if not out or not p.startswith(out[-1] + "/"):
            out.append(p)
    return out


def descendants(root):
    """Our descendants that still run (zombies are reaped by the caller, not counted)."""
    parent = {}
    state = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parent[int(name)] = int(fields[1])
        state[int(name)] = fields[0]
    mine = []
    for pid in parent:
        p = pid
        while p in parent and p != root and p > 1:
            p = parent[p]
        if p == root and pid != root and state[pid] != "Z":
            mine.append(pid)
    return sorted(mine)


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().rstrip(b"\0").split(b"\0")
        text = " ".join(w.decode(errors="replace") for w in words)
    except OSError:
        text = "?"
    return text if len(text) <= 200 else text[:200] + "…"


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print(f"suite check: cannot become the subreaper: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        return 1
    before = snapshot()
    child = os.fork()
    if child == 0:
        try:
            os.execvp(sys.argv[1], sys.argv[1:])
        finally:
            os._exit(127)
    # An interrupt reaches the whole foreground group, the command included; the check still runs.
    signal.signal(signal.SIGINT, lambda *_: None)
    signal.signal(signal.SIGTERM, lambda *_: os.kill(child, signal.SIGTERM))
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid == child:
            break
    code = os.waitstatus_to_exitcode(status)
    code = code if code >= 0 else 128 - code
    reap()

    left = descendants(os.getpid())
    for pid in left:
        print(f"Still running after the tests: {pid} {command_line(pid)}", file=sys.stderr)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    # The killed come back to us as their parents go: reaped, for a while, so that none stays a zombie.
    for _ in range(200 if left else 0):
        reap()
        if not descendants(os.getpid()):
            break
        time.sleep(0.05)
    reap()
    new = topmost(snapshot() - before)
    for p in new:
        print(f"Left behind by the tests: {p}", file=sys.stderr)
    if left or new:
        print(f"The tests left {len(left)} processes running and {len(new)} new files or folders.", file=sys.stderr)
        return code or 1
    return code


if __name__ == "__main__":
    sys.exit(main())
