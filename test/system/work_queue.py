"""How test/system/run-sharded spreads the system tests over its sandboxes.

The tests are cut into work units: consecutive tests of one module, so that a module's
fixtures start once per unit, cut where the unit's recorded time passes UNIT_SECONDS.
The units are ordered longest first by the times in durations.json (a test missing
there counts DEFAULT_SECONDS), and every sandbox takes the next unit nobody has taken
yet from a directory they share: a unit is taken by creating its claim file there,
which only one sandbox can do. A sandbox that is slow or finishes early thus never
leaves work behind for the others.

durations.json maps each test's node id to its seconds (setup, call and teardown);
run-sharded writes the times of each run to ARTEFACT_DIR/durations.json, which is
copied over durations.json to bring it up to date.
"""

import json
import os
from pathlib import Path

DURATIONS_FILE = Path(__file__).resolve().parent / "durations.json"
DEFAULT_SECONDS = 20.0
UNIT_SECONDS = 45.0


def recorded_durations(path=DURATIONS_FILE):
    """{node id: seconds} from path; empty when it is missing or unreadable."""
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    return {k: float(v) for k, v in data.items() if isinstance(v, (int, float))}


def work_units(items, durations, default=DEFAULT_SECONDS, unit_seconds=UNIT_SECONDS):
    """items cut into units of consecutive tests of one module, longest unit first.
    Returns [(seconds, [item, ...]), ...]; equal lengths keep the collection order."""
    units = []
    current, seconds, module = [], 0.0, None
    for item in items:
        cost = durations.get(item.nodeid, default)
        item_module = item.nodeid.split("::", 1)[0]
        if current and (item_module != module or seconds + cost > unit_seconds):
            units.append((seconds, current))
            current, seconds = [], 0.0
        current.append(item)
        seconds += cost
        module = item_module
    if current:
        units.append((seconds, current))
    order = sorted(range(len(units)), key=lambda n: (-units[n][0], n))
    return [units[n] for n in order]


def claim(queue_dir, index):
    """True when this process is the first to take unit index from queue_dir."""
    try:
        fd = os.open(os.path.join(queue_dir, "unit-%d" % index),
                     os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    except FileExistsError:
        return False
    with os.fdopen(fd, "w") as f:
        f.write("%d\n" % os.getpid())
    return True


def claimed_units(queue_dir, units):
    """The units this process takes, in order, each taken only when asked for."""
    for index, unit in enumerate(units):
        if claim(queue_dir, index):
            yield unit[1]


def run_from_queue(session, queue_dir):
    """Runs the units this sandbox takes from queue_dir, as pytest's own loop would run
    them in a row: each test learns the next one, so shared fixtures stay up between them."""
    units = work_units(session.items, recorded_durations())
    with open(os.path.join(queue_dir, "units"), "a") as f:
        f.write("%d\n" % len(units))          # each sandbox's count: run-sharded checks they agree
    taken = claimed_units(queue_dir, units)
    unit = next(taken, None)
    while unit is not None:
        following = None
        for n, item in enumerate(unit):
            if n + 1 < len(unit):
                nextitem = unit[n + 1]
            else:
                following = next(taken, None)      # taken before the unit's last test ends
                nextitem = following[0] if following else None
            item.config.hook.pytest_runtest_protocol(item=item, nextitem=nextitem)
            if session.shouldfail:
                raise session.Failed(session.shouldfail)
            if session.shouldstop:
                raise session.Interrupted(session.shouldstop)
        unit = following


class DurationRecorder:
    """A pytest plugin: adds up each test's setup, call and teardown seconds and writes
    them to path as JSON {node id: seconds} at the end of the session."""

    def __init__(self, path):
        self.path = path
        self.seconds = {}

    def pytest_runtest_logreport(self, report):
        self.seconds[report.nodeid] = self.seconds.get(report.nodeid, 0.0) + report.duration

    def pytest_sessionfinish(self):
        tmp = "%s.tmp" % self.path
        with open(tmp, "w") as f:
            json.dump({k: round(v, 2) for k, v in sorted(self.seconds.items())}, f, indent=1)
            f.write("\n")
        os.replace(tmp, self.path)
