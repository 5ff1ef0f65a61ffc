#include "configuration/interfaces_file.h"

#include <fcntl.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "configuration/configuration_options.h"
#include "configuration/configuration_platform.h"
#include "communication/server_lookup.h"
#include "core/agent_info.h"
#include "core/file_rewrite.h"
#include "core/locking.h"
#include "core/logging.h"
#include "core/trusted_file.h"
#include "core/utilities.h"
#include "interfaces/interface_names.h"
#include "interfaces/interface_system.h"
#include "interfaces/interface_table.h"

namespace {

constexpr const char* RPI_MODEL_B = "rpi-model-b";
constexpr const char* PROD_SERVER_COMMAND = "cat /etc/init.d/qvagent_prod | grep %s | cut -f2 -d\" \"";
constexpr const char* PROD_SERVER_PORT = "20019";
constexpr size_t AGENT_HOST_SIZE = 254;

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }
bool present(const char* text) { return text != nullptr && text[0] != '\0'; }

// The lines of a text without their newlines; a last line without one counts.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The blank-separated words of a line.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> tokens;
    std::istringstream stream(line);
    std::string token;
    while (stream >> token) tokens.push_back(token);
    return tokens;
}

std::string word(const std::vector<std::string>& tokens, size_t index) {
    return index < tokens.size() ? tokens[index] : std::string();
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Every value of the settings that reaches a file line can be written there.
bool settingsWritable(const IPSettings& settings, const char* name) {
    if (!acceptInterfaceName(settings.key, name)) return false;
    for (const char* address : {settings.address, settings.gateway, settings.dnsServer1, settings.dnsServer2}) {
        if (present(address) && !isIPv4OrIPv6Address(address)) {
            logPrint(0, "*%s: address refused: not a literal address\n", name);
            return false;
        }
    }
    if (settings.dhcp != 0 && settings.dhcp != 1) {
        logPrint(0, "*%s: dhcp value refused: %d\n", name, settings.dhcp);
        return false;
    }
    return addressingWritable(settings, name);
}

std::string speedLine(const IPSettings& s) {
    if (s.speedDuplexAuto != 0) return "";
    bool hundred = s.speed != nullptr && std::strstr(s.speed, "100") != nullptr;
    bool full = s.duplex != nullptr && std::strstr(s.duplex, "full") != nullptr;
    const char* mode = hundred ? (full ? "100baseTx-FD" : "100baseTx-HD") : (full ? "10baseT-FD" : "10baseT-HD");
    return std::string("\tpre-up /sbin/mii-tool -F ") + mode + "\n";
}

std::string dnsLine(const IPSettings& s) {
    if (!present(s.dnsServer1) && !present(s.dnsServer2)) return "";
    return std::string("\tdns-nameservers ") + orEmpty(s.dnsServer1) + " " + orEmpty(s.dnsServer2) + "\n";
}

// ---- /etc/network/interfaces.

bool isHookWord(const std::string& token) {
    return token == "pre-up" || token == "up" || token == "post-up" || token == "down" || token == "pre-down" ||
           token == "post-down";
}

bool isMiiToolLine(const std::vector<std::string>& t) {
    if (!isHookWord(word(t, 0))) return false;
    std::string program = word(t, 1);
    size_t slash = program.rfind('/');
    return (slash == std::string::npos ? program : program.substr(slash + 1)) == "mii-tool";
}

bool isRouteLine(const std::vector<std::string>& t) {
    return isHookWord(word(t, 0)) && word(t, 1) == "route" && word(t, 2) == "add";
}

// Lines the writer replaces or drops in a block it rewrites.
bool isDroppedOption(const std::vector<std::string>& t) {
    std::string first = word(t, 0);
    return first == "mtu" || first == "dns-nameservers" || isMiiToolLine(t);
}

enum class Mode { Outside, DhcpBlock, StaticBlock };

class InterfacesRewrite {
public:
    InterfacesRewrite(const IPSettings& settings, const char* hostRouteServer)
        : s_(settings), server_(hostRouteServer) {}

    int run(const std::string& text, std::string* content) {
        for (const std::string& line : splitLines(text)) {
            if (line.empty()) continue;
            takeLine(line);
        }
        endBlock();
        *content = out_;
        if (!blockFound_) {
            logPrint(0, "*%s: no block for interface \"%s\" found\n", NAME, s_.key);
            return 1;
        }
        return failed_ ? 1 : 0;
    }

private:
    static constexpr const char* NAME = "changeInterfacesFileDHCLIENT";

    bool isStatic() const { return s_.dhcp == 0; }

    std::string gatewayLine() {
        if (server_ != nullptr) return std::string("\tpost-up route add -host ") + server_ + " gw " + s_.gateway + "\n";
        return std::string("\tgateway ") + s_.gateway + "\n";
    }

    void writeSpeed() {
        if (speedWritten_) return;
        speedWritten_ = true;
        out_ += speedLine(s_);
    }
    void writeDns() {
        if (dnsWritten_) return;
        dnsWritten_ = true;
        out_ += dnsLine(s_);
    }
    void writeAddress() {
        if (addressWritten_ || !present(s_.address)) return;
        addressWritten_ = true;
        out_ += std::string("\taddress ") + s_.address + "\n";
    }
    void writeNetmask() {
        if (netmaskWritten_ || !present(s_.netmask)) return;
        netmaskWritten_ = true;
        out_ += std::string("\tnetmask ") + s_.netmask + "\n";
    }
    void writeGatewayGroup() {
        if (!gatewayWritten_ && present(s_.gateway)) {
            gatewayWritten_ = true;
            out_ += gatewayLine();
        }
        writeSpeed();
        writeDns();
    }
    void writeStaticGroup() {
        if (groupWritten_) return;
        groupWritten_ = true;
        writeAddress();
        writeNetmask();
        writeGatewayGroup();
    }

    // The end of the interface's block: what a static block still lacks goes right
    // after its first line.
    void endBlock() {
        if (mode_ == Mode::StaticBlock && isStatic()) {
            std::string tail = out_.substr(insertAt_);
            out_.resize(insertAt_);
            writeAddress();
            writeNetmask();
            writeGatewayGroup();
            out_ += tail;
        }
        mode_ = Mode::Outside;
    }

    void startBlock(Mode mode) {
        endBlock();
        mode_ = mode;
        blockFound_ = true;
        groupWritten_ = speedWritten_ = dnsWritten_ = headerWritten_ = false;
        addressWritten_ = netmaskWritten_ = gatewayWritten_ = false;
    }

    void takeLine(const std::string& line) {
        std::vector<std::string> t = words(line);
        if (word(t, 0) == "iface" || word(t, 0) == "mapping") {
            bool ours = word(t, 0) == "iface" && word(t, 1) == s_.key && word(t, 2) == "inet";
            std::string method = word(t, 3);
            if (ours && method == "dhcp") {
                startBlock(Mode::DhcpBlock);
                if (isStatic()) {
                    out_ += std::string("iface ") + s_.key + " inet static\n";
                    insertAt_ = out_.size();
                }
                dhcpBlockLine(line, t);
                return;
            }
            if (ours && method == "static") {
                startBlock(Mode::StaticBlock);
                if (s_.dhcp == 1) out_ += std::string("iface ") + s_.key + " inet dhcp\n";
                staticBlockLine(line, t);
                return;
            }
            endBlock();
        }
        if (mode_ == Mode::DhcpBlock) {
            dhcpBlockLine(line, t);
        } else if (mode_ == Mode::StaticBlock) {
            staticBlockLine(line, t);
        } else {
            out_ += line + "\n";
        }
    }

    void dhcpBlockLine(const std::string& line, const std::vector<std::string>& t) {
        std::string first = word(t, 0);
        if (isStatic()) {
            writeStaticGroup();
            if (isDroppedOption(t) || first == "iface" || first == "address" || first == "netmask" ||
                first == "gateway" || isRouteLine(t)) {
                return;
            }
            out_ += line + "\n";
            return;
        }
        if (isDroppedOption(t)) return;
        if (headerWritten_) {
            out_ += line + "\n";
            return;
        }
        headerWritten_ = true;
        out_ += std::string("iface ") + s_.key + " inet dhcp\n";
        writeSpeed();
        writeDns();
    }

    void staticBlockLine(const std::string& line, const std::vector<std::string>& t) {
        std::string first = word(t, 0);
        if (!isStatic()) {
            writeSpeed();
            if (first == "address" || first == "netmask" || first == "gateway" || isRouteLine(t) ||
                first == "iface" || isDroppedOption(t)) {
                return;
            }
            out_ += line + "\n";
            return;
        }
        if (first == "address" && present(s_.address)) {
            writeAddress();
        } else if (first == "netmask" && present(s_.netmask)) {
            writeNetmask();
        } else if ((first == "gateway" || isRouteLine(t)) && present(s_.gateway)) {
            writeGatewayGroup();
        } else if (isDroppedOption(t)) {
            return;
        } else {
            out_ += line + "\n";
            if (first == "iface") insertAt_ = out_.size();
        }
    }

    const IPSettings& s_;
    const char* server_;
    std::string out_;
    Mode mode_ = Mode::Outside;
    size_t insertAt_ = 0;
    bool failed_ = false;
    bool blockFound_ = false;
    bool groupWritten_ = false, speedWritten_ = false, dnsWritten_ = false, headerWritten_ = false;
    bool addressWritten_ = false, netmaskWritten_ = false, gatewayWritten_ = false;
};

// ---- /etc/dhcpcd.conf.

// The option name of a "static name=value" line, else "".
std::string staticOption(const std::vector<std::string>& t) {
    if (word(t, 0) != "static") return "";
    std::string option = word(t, 1);
    size_t equals = option.find('=');
    return equals == std::string::npos ? option : option.substr(0, equals);
}

class DhcpcdRewrite {
public:
    explicit DhcpcdRewrite(const IPSettings& settings) : s_(settings) {}

    int run(const std::string& text, std::string* content) {
        for (const std::string& line : splitLines(text)) {
            if (line.empty()) continue;
            logPrint(0, "%s: line: %s\n", NAME, line.c_str());
            takeLine(line);
        }
        endBlock();
        *content = out_;
        if (!blockFound_) {
            logPrint(0, "*%s: no block for interface \"%s\" found\n", NAME, s_.key);
            return 1;
        }
        return failed_ ? 1 : 0;
    }

private:
    static constexpr const char* NAME = "changeInterfacesFileDHCPCD";

    bool isStatic() const { return s_.dhcp == 0; }

    void writeIp() {
        if (ipWritten_ || !present(s_.address)) return;
        ipWritten_ = true;
        out_ += std::string("static ip_address=") + s_.address + "/" +
                std::to_string(netmaskPrefixLength(s_.netmask, s_.address)) + "\n";
    }
    void writeDns() {
        if (dnsWritten_ || (!present(s_.dnsServer1) && !present(s_.dnsServer2))) return;
        dnsWritten_ = true;
        out_ += std::string("static domain_name_servers=") + orEmpty(s_.dnsServer1) + " " + orEmpty(s_.dnsServer2) +
                "\n";
    }
    void writeRouters() {
        if (routersWritten_ || !present(s_.gateway)) return;
        routersWritten_ = true;
        out_ += std::string("static routers=") + s_.gateway + "\n";
    }
    void writeSpeed() {
        if (speedWritten_) return;
        speedWritten_ = true;
        out_ += speedLine(s_);
    }

    void endBlock() {
        if (inBlock_ && isStatic()) {
            writeIp();
            writeDns();
            writeRouters();
        }
        inBlock_ = false;
    }

    void takeLine(const std::string& line) {
        std::vector<std::string> t = words(line);
        if (word(t, 0) == "interface") {
            endBlock();
            if (word(t, 1) == s_.key) {
                if (blockFound_) {
                    logPrint(0, "*%s: More than one lines with \"interface %s\" found.\n", NAME, s_.key);
                    failed_ = true;
                }
                blockFound_ = true;
                inBlock_ = true;
                markDhcp_ = markStatic_ = false;
                ipWritten_ = dnsWritten_ = routersWritten_ = dhcpWritten_ = speedWritten_ = groupWritten_ = false;
            }
            out_ += line + "\n";
            return;
        }
        if (!inBlock_) {
            out_ += line + "\n";
            return;
        }
        if (startsWith(line, "dhcp")) markDhcp_ = true;
        if (startsWith(line, "static")) markStatic_ = true;
        std::string option = staticOption(t);
        bool managed = option == "ip_address" || option == "routers" || option == "domain_name_servers";
        if (markStatic_) {
            if (!isStatic()) {
                if (!dhcpWritten_) {
                    dhcpWritten_ = true;
                    out_ += "dhcp\n";
                }
                writeSpeed();
                if (!managed && !startsWith(line, "dhcp")) out_ += line + "\n";
                return;
            }
            if (option == "ip_address") {
                writeIp();
            } else if (option == "routers") {
                writeRouters();
            } else if (option == "domain_name_servers") {
                writeDns();
            } else if (!startsWith(line, "dhcp")) {
                out_ += line + "\n";
            }
            return;
        }
        if (markDhcp_) {
            if (!isStatic()) {
                writeSpeed();
                if (startsWith(line, "dhcp")) {
                    if (!dhcpWritten_) out_ += "dhcp\n";
                    dhcpWritten_ = true;
                } else {
                    out_ += line + "\n";
                }
                return;
            }
            if (!groupWritten_) {
                groupWritten_ = true;
                writeIp();
                writeDns();
                writeRouters();
            }
            if (!startsWith(line, "dhcp")) out_ += line + "\n";
            return;
        }
        out_ += line + "\n";
    }

    const IPSettings& s_;
    std::string out_;
    bool failed_ = false;
    bool blockFound_ = false, inBlock_ = false, markDhcp_ = false, markStatic_ = false;
    bool ipWritten_ = false, dnsWritten_ = false, routersWritten_ = false, dhcpWritten_ = false;
    bool speedWritten_ = false, groupWritten_ = false;
};

}  // namespace

int rewriteInterfacesText(std::string* content, const std::string& text, const IPSettings& settings,
                          const char* hostRouteServer) {
    const char* name = "changeInterfacesFileDHCLIENT";
    if (!settingsWritable(settings, name)) return 1;
    if (hostRouteServer != nullptr && !isIPv4OrIPv6Address(hostRouteServer)) {
        logPrint(0, "*%s: server address refused: not a literal address\n", name);
        return 1;
    }
    return InterfacesRewrite(settings, hostRouteServer).run(text, content);
}

int rewriteDhcpcdText(std::string* content, const std::string& text, const IPSettings& settings) {
    const char* name = "changeInterfacesFileDHCPCD";
    if (!settingsWritable(settings, name)) return 1;
    // dhcpcd takes a static address with a prefix length of 1 to 32 only ("invalid CIDR").
    if (settings.dhcp == 0 && present(settings.address) && netmaskPrefixLength(settings.netmask, settings.address) <= 0) {
        logPrint(0, "*%s: netmask refused: dhcpcd takes a prefix length of 1 to 32\n", name);
        return 1;
    }
    return DhcpcdRewrite(settings).run(text, content);
}

int changeInterfacesFileDHCLIENT(std::string* content, const IPSettings* settings, const char* environment) {
    const char* name = "changeInterfacesFileDHCLIENT";
    std::string path = systemFilePath(FILE_INTERFACES);
    std::string text;
    if (!readWholeFile(path.c_str(), &text)) {
        logPrint(0, "*%s: readInterfaceFile failed: %s\n", name, path.c_str());
        return 1;
    }
    logPrint(0, "%s: interface file: %s\n", name, text.c_str());
    const ConfigurationPlatform& platform = configurationPlatform();
    uint8_t wireless = 0;
    if (platform.wirelessAgent(&wireless) != 0) {
        logPrint(0, "*%s: isWirelessAgent failed\n", name);
        return 1;
    }
    char type[INTERFACE_TYPE_SIZE] = "";
    if (platform.interfaceType(type, settings->key) != 0) {
        logPrint(0, "*%s: getInterfaceType failed for interface \"%s\"\n", name, settings->key);
        return 1;
    }
    char server[SERVER_IP_SIZE] = "";
    bool hostRoute = wireless != 0 && std::strstr(type, INTERFACE_TYPE_WIRELESS) == nullptr;
    if (hostRoute && settings->dhcp == 0 && platform.serverIp(server, environment) != 0) {
        logPrint(0, "*%s: getServerIp failed\n", name);
        return 1;
    }
    return rewriteInterfacesText(content, text, *settings, hostRoute && settings->dhcp == 0 ? server : nullptr);
}

int changeInterfacesFileDHCPCD(std::string* content, const IPSettings* settings) {
    const char* name = "changeInterfacesFileDHCPCD";
    std::string path = systemFilePath(FILE_DHCPCD_CONF);
    std::string text;
    if (!readWholeFile(path.c_str(), &text)) {
        logPrint(0, "*%s: readInterfaceFile failed: %s\n", name, path.c_str());
        return 1;
    }
    uint8_t wireless = 0;
    if (configurationPlatform().wirelessAgent(&wireless) != 0) {
        logPrint(0, "*%s: isWirelessAgent failed\n", name);
        return 1;
    }
    return rewriteDhcpcdText(content, text, *settings);
}

int modifyInterfacesFile(const IPSettings* settings, const char* environment) {
    const char* name = "modifyInterfacesFile";
    if (settings == nullptr || !acceptInterfaceName(settings->key, name)) return 1;
    RootWriteState root = remountRootReadWrite(name);
    if (root == ROOT_STATE_UNKNOWN) logPrint(errno, "*modifyInterfacesFile: statvfs failed");
    int result = 1;
    const ConfigurationPlatform& platform = configurationPlatform();
    char model[AGENT_MODEL_SIZE] = "";
    char type[INTERFACE_TYPE_SIZE] = "";
    if (platform.agentModel(model) != 0) {
        logPrint(0, "*%s: getAgentModel failed\n", name);
    } else {
        if (platform.interfaceType(type, settings->key) != 0) {
            logPrint(0, "*%s: getInterfaceType failed for interface \"%s\"\n", name, settings->key);
            type[0] = '\0';
        }
        bool dhcpcd = std::strstr(type, INTERFACE_TYPE_WIRELESS) == nullptr && std::strstr(model, RPI_MODEL_B) != nullptr;
        std::string path = systemFilePath(dhcpcd ? FILE_DHCPCD_CONF : FILE_INTERFACES);
        LockGuard guard(systemFileWriterMutex(), name, __LINE__);
        if (guard.held()) {
            std::string content;
            if (fileBackup(path.c_str()) != 0) {
                logPrint(0, "*%s: fileBackup failed at file: %s\n", name, path.c_str());
            } else if (dhcpcd ? changeInterfacesFileDHCPCD(&content, settings) != 0
                              : changeInterfacesFileDHCLIENT(&content, settings, environment) != 0) {
                logPrint(0, dhcpcd ? "*%s: changeInterfacesFileDHCPCD failed\n"
                                   : "*%s: changeInterfacesFileDHCLIENT failed\n",
                         name);
            } else {
                switch (rewriteFile(path.c_str(), content, name)) {
                    case RewriteResult::Done:
                        result = 0;
                        break;
                    case RewriteResult::OpenFailed:
                        logPrint(errno, "*modifyInterfacesFile: fopen2 failed for interface.temp");
                        break;
                    case RewriteResult::WriteFailed:
                        logPrint(0, "*%s: error in writing file: %s\n", name, path.c_str());
                        break;
                    default:
                        logPrint(errno, "*modifyInterfacesFile: rename2 failed");
                        break;
                }
            }
        }
    }
    if (rootWriteNeedsUndo(root)) remountRootReadOnly(name);
    return result;
}

// ---- Backups and reading.

int getFileBakName(char* name, const char* path, int* descriptor) {
    const char* self = "getFileBakName";
    *descriptor = -1;
    for (int i = 0; i < BACKUP_COUNT; ++i) {
        int length = std::snprintf(name, BACKUP_NAME_SIZE, "%s.bak.%02d", path, i);
        if (length < 0) {
            logPrint(0, "*%s: snprintf failed writing .bak.%02d file\n", self, i);
            return 1;
        }
        if (static_cast<size_t>(length) >= BACKUP_NAME_SIZE) {
            logPrint(0, "*%s: snprintf tried to write %d bytes to .bak.%02d file name\n", self, length, i);
            return 1;
        }
        // No permission at all until the caller gives it the file's own: the name is
        // never open to anyone but through this descriptor.
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            logPrint(errno, "*getFileBakName: open failed");
            return 1;
        }
        *descriptor = fd;
        return 0;
    }
    // All exist: the last one is overwritten, when it is a plain file (never a link,
    // never a pipe that would hold the writer up).
    if (std::snprintf(name, BACKUP_NAME_SIZE, "%s.bak.%02d", path, BACKUP_COUNT - 1) < 0) return 1;
    int fd = open(name, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        logPrint(fd < 0 ? errno : 0, "*getFileBakName: open failed");
        if (fd >= 0) close(fd);
        return 1;
    }
    *descriptor = fd;
    return 0;
}

int fileBackup(const char* path) {
    const char* self = "fileBackup";
    FILE* source = openStateStream(path, self);
    struct stat original;
    if (source == nullptr || fstat(fileno(source), &original) != 0) {
        logPrint(errno, "*fileBackup: fopen failed");
        if (source != nullptr) std::fclose(source);
        return 1;
    }
    char backupName[BACKUP_NAME_SIZE];
    int descriptor = -1;
    if (getFileBakName(backupName, path, &descriptor) != 0) {
        logPrint(0, "*%s: getFileBakName failed\n", self);
        std::fclose(source);
        return 1;
    }
    logPrint(0, "%s: fileBak: %s\n", self, backupName);
    // The backup holds what the file holds (a passphrase, say): it is no more open than
    // the file. The mode goes on before anything is written, and an overwritten backup
    // loses its old content only once it has that mode.
    FILE* backup = nullptr;
    if (fchmod(descriptor, original.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) != 0 || ftruncate(descriptor, 0) != 0 ||
        (backup = fdopen(descriptor, "w")) == nullptr) {
        logPrint(errno, "*fileBackup: fopen for .bak failed");
        close(descriptor);
        std::fclose(source);
        return 1;
    }
    char block[4096];
    size_t length = 0;
    bool copied = true;
    while ((length = std::fread(block, 1, sizeof block, source)) > 0) {
        copied = std::fwrite(block, 1, length, backup) == length && copied;
    }
    copied = !std::ferror(source) && copied;
    if (std::fclose(backup) != 0 || !copied) logPrint(errno, "*fileBackup: fclose2 failed");
    if (std::fclose(source) != 0) logPrint(errno, "*fileBackup: fclose failed");
    return 0;
}

int readInterfaceFile(char** text, size_t* length, const char* path) {
    const char* self = "readInterfaceFile";
    FILE* file = openStateStream(path, self);
    if (file == nullptr) {
        logPrint(errno, "*readInterfaceFile: fopen failed: %s", path);
        return 1;
    }
    int result = 1;
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) != 0) {
        logPrint(0, "*%s: fseek failed: %s\n", self, path);
    } else if ((size = std::ftell(file)) < 0) {
        logPrint(errno, "*readInterfaceFile: ftell failed");
    } else {
        std::rewind(file);
        char* buffer = static_cast<char*>(std::calloc(static_cast<size_t>(size) + 1, 1));
        if (buffer == nullptr) {
            logPrint(errno, "*readInterfaceFile: calloc failed");
        } else if (std::fread(buffer, 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) {
            logPrint(0, "*%s: fread failed: %s\n", self, path);
            std::free(buffer);
        } else if (std::fgetc(file) != EOF || std::ferror(file)) {
            // Grown while it was read: what came after its size would be lost.
            logPrint(0, "*%s: \"%s\" changed while it was read\n", self, path);
            std::free(buffer);
        } else {
            *text = buffer;
            *length = static_cast<size_t>(size);
            result = 0;
        }
    }
    if (std::fclose(file) != 0) logPrint(0, "*readInterfaceFile: fclose failed: %s\n", path);
    return result;
}

bool readWholeFile(const char* path, std::string* content) {
    char* text = nullptr;
    size_t length = 0;
    if (readInterfaceFile(&text, &length, path) != 0) return false;
    content->assign(text, length);
    std::free(text);
    return true;
}

// ---- The server's address.

int resolve(char* address, const char* host) {
    const char* self = "resolve";
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    int lookupErrno = 0;
    // The agent's stop abandons the lookup (two silent name servers hold it for 20 s).
    int looked = host != nullptr ? lookupAddresses(host, nullptr, hints, &found, &lookupErrno, toolStopCheck()) : 1;
    if (looked == SERVER_LOOKUP_STOPPED) {
        logPrint(0, "*%s: lookup of \"%s\" abandoned: the agent is stopping\n", self, host);
        return 1;
    }
    if (looked == 0 && found != nullptr) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(found->ai_addr);
        const char* text = inet_ntop(AF_INET, &in->sin_addr, address, SERVER_IP_SIZE);
        freeaddrinfo(found);
        return text != nullptr ? 0 : 1;
    }
    if (found != nullptr) freeaddrinfo(found);
    logPrint(0, "*resolve: getaddrinfo failed\n");
    std::string path = systemFilePath(FILE_WIRELESS_SERVER_IP);
    char line[SERVER_IP_SIZE] = "";
    switch (getTrustedFileLine(line, sizeof line, path.c_str(), self)) {
        case TrustedRead::Read:
            break;
        case TrustedRead::Absent:
            logPrint(0, "*%s: file \"%s\" doesn't exit\n", self, path.c_str());
            return 1;
        case TrustedRead::Refused:
            return 1;
        default:
            logPrint(0, "*%s: getFileLine failed\n", self);
            return 1;
    }
    if (!isIPv4OrIPv6Address(line)) {
        logPrint(0, "*%s: \"%s\" doesn't contain an IP\n", self, line);
        return 1;
    }
    std::snprintf(address, SERVER_IP_SIZE, "%s", line);
    return 0;
}

int getServerIp(char* address, const char* environment) {
    const char* self = "getServerIp";
    char server[AGENT_HOST_SIZE] = "";
    if (getAgentInfo(server, "host", sizeof server, environment, false) < 0) {
        logPrint(0, "*%s: getAgentInfo failed reading %s\n", self, "host");
    }
    if (server[0] == '\0') {
        if (environment != nullptr && std::strcmp(environment, "prod") == 0) {
            char command[256];
            std::snprintf(command, sizeof command, PROD_SERVER_COMMAND, PROD_SERVER_PORT);
            char output[COMMAND_RESULT_SIZE] = "";
            if (commandExecuteGetResult(command, output) != 0) {
                logPrint(0, "*%s: commandExecuteGetResult failed with command: %s\n", self, command);
            } else if (Strncpy(server, output, sizeof server, self) != 0) {
                logPrint(0, "*%s: Strncpy failed\n", self);
            }
        } else {
            logPrint(0, "*%s: environment %s not recognized\n", self, orEmpty(environment));
        }
    }
    if (server[0] == '\0') {
        logPrint(0, "*%s: failed to find server: serverTemp: %s\n", self, server);
        return 1;
    }
    logPrint(0, "%s: server: %s\n", self, server);
    if (isIPv4OrIPv6Address(server)) {
        logPrint(0, "%s: is IP\n", self);
        return Strncpy(address, server, SERVER_IP_SIZE, self) == 0 ? 0 : 1;
    }
    logPrint(0, "%s: %s is NOT an IP\n", self, server);
    if (resolve(address, server) != 0) {
        logPrint(0, "*%s: resolve failed\n", self);
        return 1;
    }
    logPrint(0, "%s: server: %s\n", self, address);
    return 0;
}
