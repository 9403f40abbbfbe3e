#!/usr/bin/env python3
"""Runs the server as the terminal's foreground job and exits with its status.

`make run` starts the server through this: a Ctrl-C typed at the terminal then
reaches the server alone, which stops cleanly with status 0, and make sees
that status instead of being interrupted itself. SIGINT and SIGTERM sent to
this script (without a terminal, Ctrl-C's too) are passed on to the server.
Once the server's socket answers GET /health, one line says where it serves:
its version, the socket path and the base folder of its databases.
"""
import http.client
import json
import os
import signal
import socket
import sys
import threading

PROBE_PAUSE = 0.1  # seconds between two looks at the socket while it starts


def option(args, name):
    """The value of --name VALUE or --name=VALUE among the server's arguments."""
    for i, arg in enumerate(args):
        if arg == "--":
            break
        if arg.startswith(name + "="):
            return arg[len(name) + 1:]
        if arg == name and i + 1 < len(args):
            return args[i + 1]
    return None


def served_paths(args):
    """The socket and base folder the server takes from these arguments and
    the environment (the same rules as the server's), or None when it will
    not serve (help, version) or has no such paths."""
    if any(arg in ("-h", "--help", "-V", "--version") for arg in args):
        return None
    home = os.environ.get("HOME")
    folder = option(args, "--dir") or "~/velk/var/index"
    if folder.startswith("~/"):
        if home is None:
            return None
        folder = home + folder[1:]
    sock = option(args, "--socket")
    if sock is None:
        base = os.environ.get("VELK_SOCKET_DIR")
        if base is None:
            if home is None:
                return None
            base = home + "/velk/var/sockets"
        sock = os.path.join(base, "velk_indexer", "rpc.sock")
    return os.path.abspath(sock), os.path.abspath(folder)


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=5)
        self.socket_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(self.socket_path)


def health(sock):
    """The server's version once its socket answers GET /health, else None."""
    try:
        conn = UnixConnection(sock)
        conn.request("GET", "/health")
        answer = conn.getresponse()
        body = answer.read()
        conn.close()
        if answer.status != 200:
            return None
        return json.loads(body).get("version")
    except (OSError, ValueError, http.client.HTTPException):
        return None


def announce_when_ready(paths, ended):
    """Prints the ready line once the socket answers, unless the server ends first."""
    sock, folder = paths
    while not ended.is_set():
        version = health(sock)
        if version is not None and not ended.is_set():
            print(f"velk_indexer_server {version} ready: socket {sock}, databases in {folder}",
                  flush=True)
            return
        ended.wait(PROBE_PAUSE)


def exit_code(status):
    return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


def main(argv):
    try:
        tty = os.open("/dev/tty", os.O_RDWR | os.O_CLOEXEC)
        ours = os.tcgetpgrp(tty)
        foreground = ours == os.getpgrp()
    except OSError:
        foreground = False
    if foreground:
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    pid = os.fork()
    if pid == 0:
        if foreground:
            os.setpgid(0, 0)
            os.tcsetpgrp(tty, os.getpgrp())
            signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execvp(argv[0], argv)
    if foreground:
        try:
            os.setpgid(pid, pid)
        except OSError:
            pass  # the child already did, or already ran its program
    # A signal sent to this script is meant for the server (without a
    # terminal, Ctrl-C's SIGINT too).
    def pass_on(received, _frame):
        try:
            os.kill(pid, received)
        except ProcessLookupError:
            pass  # already reaped

    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, pass_on)

    ended = threading.Event()
    announcer = None
    paths = served_paths(argv[1:])
    if paths is not None:
        announcer = threading.Thread(target=announce_when_ready, args=(paths, ended))
        announcer.start()
    try:
        while True:
            _, status = os.waitpid(pid, os.WUNTRACED)
            if not os.WIFSTOPPED(status):
                break
            # Ctrl-Z would leave nobody to give the terminal back: go on.
            os.kill(pid, signal.SIGCONT)
    finally:
        ended.set()
        if announcer is not None:
            announcer.join()
    if foreground:
        os.tcsetpgrp(tty, ours)
    return exit_code(status)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: run_foreground.py PROGRAM [ARGUMENT...]")
    sys.exit(main(sys.argv[1:]))
