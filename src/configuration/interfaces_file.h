#pragma once

#include <cstddef>
#include <string>

struct IPSettings;

// The addressing of one interface in the system files that the DHCP clients read:
// /etc/network/interfaces (ifupdown with dhclient) or, for a wired interface of a
// "rpi-model-b", /etc/dhcpcd.conf. A rewrite reads the whole file, rewrites the block
// of the interface and keeps every other line (empty lines are dropped), saves a
// numbered backup first and replaces the file only when the new content is complete.

constexpr size_t BACKUP_NAME_SIZE = 256;
constexpr size_t SERVER_IP_SIZE = 46;
constexpr int BACKUP_COUNT = 100;

// Rewrites the right file for the settings' interface; 0, or 1 on failure (the file
// then stays as it was).
int modifyInterfacesFile(const IPSettings* settings, const char* environment);

// The new content of /etc/network/interfaces or /etc/dhcpcd.conf for the settings, read
// from the file in place; 0, or 1 when it cannot be read or rewritten.
int changeInterfacesFileDHCLIENT(std::string* content, const IPSettings* settings, const char* environment);
int changeInterfacesFileDHCPCD(std::string* content, const IPSettings* settings);

// The rewrites themselves over a file's text. `hostRouteServer` is the server address
// of a wired interface on an agent with WiFi (a route to the server only instead of a
// default gateway), else nullptr. 0, or 1 when a value cannot be written, the
// interface has no block, or (dhcpcd) the interface has more than one block; the new
// content is complete either way.
int rewriteInterfacesText(std::string* content, const std::string& text, const IPSettings& settings,
                          const char* hostRouteServer);
int rewriteDhcpcdText(std::string* content, const std::string& text, const IPSettings& settings);

// Copies `path` to its first free numbered backup ("<path>.bak.00" to ".bak.99"; the
// last is overwritten when all exist). The backup gets the file's permission bits, set
// through the descriptor that writes it, so it is never more open than the file. 0 or 1.
int fileBackup(const char* path);
// Finds that backup name in `name` (BACKUP_NAME_SIZE bytes) and opens it for writing
// into `descriptor`: a new name is created with no permission at all (the caller sets
// the mode through the descriptor); the last one, when all exist, is opened as it is
// (a regular file only). 0, or 1 with `descriptor` -1.
int getFileBakName(char* name, const char* path, int* descriptor);

// The whole file as a new text that the caller frees, and its length: the text holds
// every byte of the file, zero bytes included, and one zero byte after them. A file
// that grows while it is read is refused, never cut. 0 or 1 (logged).
int readInterfaceFile(char** text, size_t* length, const char* path);
// The same into a string of the file's length. False (logged) when it cannot be read.
bool readWholeFile(const char* path, std::string* content);

// The server's address as text (SERVER_IP_SIZE bytes): the configured host, or the
// production start script's, resolved when it is a name. 0 or 1.
int getServerIp(char* address, const char* environment);
// The first IPv4 address of `host`, else the address stored for the wireless link. 0 or 1.
int resolve(char* address, const char* host);
