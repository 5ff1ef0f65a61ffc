"""An ifup that takes its time: ifup of one interface waits (at most `seconds`, or until
released) before the real ifup runs, as with a DHCP lease slow to come. ifdown and
ifquery, links to ifup, run the real program at once. The program is a copy of the real
one started under its own name (ifupdown does what its name says)."""

import contextlib
import shutil
from pathlib import Path

from conftest import SBX

IFUP = Path("/usr/sbin/ifup")

SCRIPT = """#!/bin/bash
name=${0##*/}
if [ "$name" = ifup ]; then
    for arg in "$@"; do
        if [ "$arg" = "%(interface)s" ] && [ -e "%(arm)s" ]; then
            echo $$ >>"%(begun)s"
            n=0
            while [ ! -e "%(release)s" ] && [ $n -lt %(tenths)d ]; do sleep 0.1; n=$((n + 1)); done
            echo $$ >>"%(waited)s"
        fi
    done
fi
exec -a "$name" "%(real)s" "$@"
"""


class SlowIfup:
    """`arm()` makes the next ifups of the interface slow (disarm() quick again);
    `begun()` and `waited()` are the pids of the slow ifups that began and that ended
    their wait; `release()` ends the waits."""

    def __init__(self, tools):
        self.arm_file, self.begun_file = tools / "arm", tools / "begun"
        self.waited_file, self.release_file = tools / "waited", tools / "release"

    def arm(self):
        self.release_file.unlink(missing_ok=True)
        self.arm_file.touch()

    def disarm(self):
        self.arm_file.unlink(missing_ok=True)

    def release(self):
        self.release_file.touch()

    @staticmethod
    def _pids(path):
        return path.read_text().split() if path.exists() else []

    def begun(self):
        return self._pids(self.begun_file)

    def waited(self):
        return self._pids(self.waited_file)


@contextlib.contextmanager
def slow_ifup(interface, seconds):
    tools = Path(SBX or "/run/sbx", "slow-ifup")
    tools.mkdir(exist_ok=True)
    real = tools / "ifup-real"
    shutil.copy2(IFUP, real)
    kept = IFUP.with_name(".slow-ifup-kept-ifup")
    IFUP.rename(kept)
    slow = SlowIfup(tools)
    for path in (slow.arm_file, slow.begun_file, slow.waited_file, slow.release_file):
        path.unlink(missing_ok=True)
    try:
        IFUP.write_text(SCRIPT % {"interface": interface, "arm": slow.arm_file, "begun": slow.begun_file,
                                  "waited": slow.waited_file, "release": slow.release_file,
                                  "tenths": int(seconds * 10), "real": real})
        IFUP.chmod(0o755)
        yield slow
    finally:
        slow.disarm()
        slow.release()
        IFUP.unlink(missing_ok=True)
        kept.rename(IFUP)
