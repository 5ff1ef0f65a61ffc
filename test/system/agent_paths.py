"""The system files the configuration and WiFi profile hopping tests read and write."""

from pathlib import Path

INTERFACES = Path("/etc/network/interfaces")
PROFILE_DIR = Path("/etc/wpa_supplicant")
PROFILE = PROFILE_DIR / "wpa_supplicant.conf"  # the live profile (a link while hopping)
RUN_LINK = Path("/run/wpa_supplicant.conf")  # the hopping profile in use
STORED = Path("/usr/local/quorvia/wifi_hopping_group.txt")  # the stored hopping group
UPGRADE_MARKER = Path("/usr/local/quorvia/os_upgrade_ongoing")


def interfaces_backups():
    """The numbered backups of the interfaces file there now."""
    return set(INTERFACES.parent.glob(INTERFACES.name + ".bak.*"))


def remove_interfaces_backups_since(before):
    """Removes the numbered backups of the interfaces file that are not in `before`
    (interfaces_backups() taken earlier): an agent's backups would take the names a later
    test's agent gives its own."""
    for path in interfaces_backups() - before:
        path.unlink(missing_ok=True)
