#!/usr/bin/env python3
"""Runs a program as the terminal's foreground job and exits with its status.

`make run` starts the server through this: a Ctrl-C typed at the terminal then
reaches the server alone, which stops cleanly with status 0, and make sees
that status instead of being interrupted itself. Without a terminal, or when
not in the foreground, the program simply replaces this script.
"""
import os
import signal
import sys


def main(argv):
    try:
        tty = os.open("/dev/tty", os.O_RDWR | os.O_CLOEXEC)
        ours = os.tcgetpgrp(tty)
    except OSError:
        os.execvp(argv[0], argv)
    if ours != os.getpgrp():
        os.execvp(argv[0], argv)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(tty, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execvp(argv[0], argv)
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass  # the child already did, or already ran its program
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if not os.WIFSTOPPED(status):
            break
        # Ctrl-Z would leave nobody to give the terminal back: go on.
        os.kill(pid, signal.SIGCONT)
    os.tcsetpgrp(tty, ours)
    return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: run_foreground.py PROGRAM [ARGUMENT...]")
    sys.exit(main(sys.argv[1:]))
