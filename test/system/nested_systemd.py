"""A real systemd as the init of a sandbox nested in the system tests' sandbox.

It gets pid, mount and cgroup namespaces of its own (its cgroup is a fresh child of the
cgroup v2 hierarchy, mounted in the sandbox's mount namespace only) and shares the
sandbox's file system, network and /dev/log listener. It boots to an empty target, so it
runs nothing but what a test starts; systemctl reaches it through nsenter. It is ended
with SIGKILL, which ends its whole pid namespace at once (no shutdown of its own, which
would unmount and remount what it sees), and what it left in /run, /etc and the cgroup
hierarchy is removed."""

import os
import shutil
import signal
import subprocess
import uuid
from pathlib import Path

import pytest

from conftest import SBX, poll

CGROUP_ROOT = Path("/sys/fs/cgroup")
TARGET = Path("/etc/systemd/system/qvsandbox.target")


def _children(pid):
    try:
        return [int(p) for task in os.listdir("/proc/%d/task" % pid)
                for p in Path("/proc/%d/task/%s/children" % (pid, task)).read_text().split()]
    except OSError:
        return []


def _comm(pid):
    try:
        return Path("/proc/%d/comm" % pid).read_text().strip()
    except OSError:
        return ""


class NestedSystemd:
    def __init__(self):
        self.process = None          # unshare, the nested sandbox's frame
        self.pid = None              # systemd, as the sandbox's pid namespace numbers it
        self.cgroup = None
        self.mounted_cgroups = False
        self.run_entries = set()
        self.log = Path(SBX, "nested-systemd.log")

    def boot(self, timeout=60):
        self.run_entries = set(os.listdir("/run"))
        TARGET.parent.mkdir(parents=True, exist_ok=True)
        TARGET.write_text("[Unit]\nDescription=The system tests' empty boot target\n")
        if not os.path.ismount(CGROUP_ROOT):
            subprocess.run(["mount", "-t", "cgroup2", "cgroup2", str(CGROUP_ROOT)], check=True)
            self.mounted_cgroups = True
        self.cgroup = CGROUP_ROOT / ("qvsandbox-systemd-" + uuid.uuid4().hex[:12])
        self.cgroup.mkdir()
        inner = ("umount /sys/fs/cgroup; mount -t cgroup2 cgroup2 /sys/fs/cgroup && "
                 "exec env container=qvsandbox /lib/systemd/systemd --system --unit=%s" % TARGET.name)
        # Its own UTS namespace too: systemd sets the host name from /etc/hostname at boot,
        # which would otherwise rename the sandbox for every later test.
        frame = ('echo $$ > %s/cgroup.procs && exec unshare --cgroup --pid --uts --fork --mount --propagation private '
                 '--mount-proc --kill-child -- /bin/sh -c "%s"' % (self.cgroup, inner))
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(["/bin/sh", "-c", frame], stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT, start_new_session=True)

        def systemd_pid():
            found = [p for p in _children(self.process.pid) if _comm(p) == "systemd"]
            return found[0] if found else None
        self.pid = poll(systemd_pid, timeout)
        if self.pid is None:
            pytest.fail("systemd did not start in the nested sandbox:\n%s" % self.log.read_text(), pytrace=False)

        def state():
            return self.systemctl("is-system-running", check=False).stdout.strip()
        if poll(lambda: state() in ("running", "degraded"), timeout) is None:
            pytest.fail("the nested systemd did not come up (%s):\n%s" % (state(), self.log.read_text()),
                        pytrace=False)
        return self

    def run(self, *argv, check=True, timeout=120):
        """A command inside the nested sandbox (its pid and mount namespaces)."""
        proc = subprocess.run(["nsenter", "-t", str(self.pid), "-m", "-p", "--", *argv], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)
        if check and proc.returncode != 0:
            pytest.fail("%s ended with status %d in the nested sandbox:\n%s%s"
                        % (" ".join(argv), proc.returncode, proc.stdout, proc.stderr), pytrace=False)
        return proc

    def systemctl(self, *args, check=True, timeout=120):
        return self.run("systemctl", *args, check=check, timeout=timeout)

    def show(self, unit, *properties):
        """{property: value} of a unit as the running systemd has it."""
        out = self.systemctl("show", unit, *("--property=%s" % p for p in properties)).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def shutdown(self):
        if self.process is not None:
            if self.pid is not None:
                try:
                    os.kill(self.pid, signal.SIGKILL)      # pid 1 of its namespace: all of it ends
                except ProcessLookupError:
                    pass
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(30)
        if self.cgroup is not None:
            def removed():
                for directory in sorted((p for p in self.cgroup.rglob("*") if p.is_dir()),
                                        key=lambda p: len(p.parts), reverse=True) + [self.cgroup]:
                    try:
                        directory.rmdir()
                    except FileNotFoundError:
                        pass
                    except OSError:
                        return False
                return True
            poll(removed, 30)
        if self.mounted_cgroups:
            subprocess.run(["umount", str(CGROUP_ROOT)], check=False)
        for name in set(os.listdir("/run")) - self.run_entries:
            path = Path("/run", name)
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path, ignore_errors=True)
            else:
                path.unlink(missing_ok=True)
        TARGET.unlink(missing_ok=True)
