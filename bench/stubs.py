"""The cost of one call of each stand-in tool the system tests install (run by bench/stubs):
the processes a call starts (strace traces each into a file of its own) and the programs
it runs (execve), and the wall time per call, on an idle machine and beside stress-ng's
CPU and process-creation workers. The calls go to a throw-away $SBX; nothing is installed.

    bench/stubs.py RADIO_TOOL [calls, default 200] [stress workers, default 32] [OTHER_RADIO_TOOL]

With OTHER_RADIO_TOOL (another build or an older script of the radio tool stub) its
figures are printed beside, for the same calls."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
STUBS = REPO / "test" / "system" / "stubs"
radio_tool = Path(sys.argv[1])
calls = int(sys.argv[2]) if len(sys.argv) > 2 else 200
workers = int(sys.argv[3]) if len(sys.argv) > 3 else 32
other = Path(sys.argv[4]) if len(sys.argv) > 4 else None

sbx = Path(tempfile.mkdtemp(prefix="stubs-bench-"))
(sbx / "stub-out").mkdir()
# Answers as the tests give them: one for exact arguments, one found by the fall-back to
# the leading arguments, the radio state iw keeps, a supplicant profile with an id.
(sbx / "stub-out" / "iwgetid@_r_wlan0.out").write_text("Bench \"Net\"\n")
(sbx / "stub-out" / "wpa_cli@_i_wlan0.out").write_text("OK\n")
(sbx / "stub-out" / "date.out").write_text("Tue Nov 14 22:13:20 UTC 2023\n")
profile = sbx / "wpa_supplicant.conf"
profile.write_text("ctrl_interface=DIR=/var/run/wpa_supplicant\n#id:7\n")


def install(source, name, folder):
    folder.mkdir(exist_ok=True)
    shutil.copy(source, folder / name)
    (folder / name).chmod(0o755)
    return str(folder / name)


def radio_cases(source, folder):
    return [
        ("iw (radio state: wlan0 info)", [install(source, "iw", folder), "wlan0", "info"]),
        ("iwgetid (exact answer)", [install(source, "iwgetid", folder), "-r", "wlan0"]),
        ("wpa_cli (fall-back answer)", [install(source, "wpa_cli", folder), "-i", "wlan0", "signal_poll"]),
        ("wpa_supplicant (profile id)", [install(source, "wpa_supplicant", folder), "-B", "-i", "wlan0",
                                         "-c", str(profile)]),
    ]


CASES = [("radio tool stub", radio_cases(radio_tool, sbx / "new"))]
if other is not None:
    CASES.append(("other radio tool", radio_cases(other, sbx / "other")))
CASES.append(("scripts", [
    ("date (setting: recorded, answered)", [str(STUBS / "date"), "--set", "@1700000000"]),
    ("date (reading: the real date)", [str(STUBS / "date"), "+%s"]),
    ("mount (remount of /: recorded)", [str(STUBS / "mount"), "-o", "remount,rw", "/"]),
    ("reboot (recorded)", [str(STUBS / "reboot")]),
]))
ENV = dict(os.environ, SBX=str(sbx), PATH="/usr/sbin:/usr/bin:/sbin:/bin")


def processes(argv):
    """(processes, programs run) of one call: strace writes one file per process."""
    folder = sbx / "trace"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    subprocess.run(["strace", "-ff", "-qq", "-o", str(folder / "p"), "-e", "trace=execve", *argv],
                   env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    files = list(folder.iterdir())
    programs = sum(1 for f in files for line in f.read_text().splitlines()
                   if line.startswith("execve(") and line.endswith("= 0"))
    return len(files), programs


def per_call_ms(argv):
    start = time.monotonic()
    for _ in range(calls):
        subprocess.run(argv, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return (time.monotonic() - start) * 1000 / calls


def measure():
    figures = {}
    for _, cases in CASES:
        for title, argv in cases:
            figures[(title, argv[0])] = per_call_ms(argv)
    return figures


rows = {}
for group, cases in CASES:
    for title, argv in cases:
        rows[(title, argv[0])] = [group, title, *processes(argv)]
load_idle = os.getloadavg()[0]
idle = measure()
loaded = None
if workers > 0 and shutil.which("stress-ng"):
    stress = subprocess.Popen(["stress-ng", "--cpu", str(workers), "--fork", str(max(1, workers // 4)),
                               "--timeout", "3600s", "--quiet"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(5)        # the workers get going; the load they make is what is measured
        loaded = measure()
        load = os.getloadavg()[0]
    finally:
        stress.terminate()
        stress.wait()
if loaded:
    beside = "beside stress-ng --cpu %d --fork %d (load average %.0f after)" % (workers, max(1, workers // 4), load)
else:
    beside = "not run (stress-ng missing or no workers asked for)"
print("%d calls each; idle: load average %.0f before; loaded: %s" % (calls, load_idle, beside))
print("%-18s %-32s %9s %9s %10s %10s" % ("stub", "call", "processes", "programs", "idle ms", "loaded ms"))
for key, (group, title, started, programs) in rows.items():
    print("%-18s %-32s %9d %9d %10.1f %10s" % (group, title, started, programs, idle[key],
                                               "%.1f" % loaded[key] if loaded else "-"))
shutil.rmtree(sbx, ignore_errors=True)
