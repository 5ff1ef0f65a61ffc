"""The system files the configuration and WiFi profile hopping tests read and write."""

from pathlib import Path

INTERFACES = Path("/etc/network/interfaces")
PROFILE_DIR = Path("/etc/wpa_supplicant")
PROFILE = PROFILE_DIR / "wpa_supplicant.conf"  # the live profile (a link while hopping)
RUN_LINK = Path("/run/wpa_supplicant.conf")  # the hopping profile in use
STORED = Path("/usr/local/quorvia/wifi_hopping_group.txt")  # the stored hopping group
UPGRADE_MARKER = Path("/usr/local/quorvia/os_upgrade_ongoing")
