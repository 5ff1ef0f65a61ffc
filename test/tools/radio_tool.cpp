// qvagent-radio-tool: stands in, in the system tests' sandbox, for the tools that need a
// radio, a service manager or kernel modules, none of which the sandbox may touch (iw,
// iwgetid, iwconfig, iwlist, wpa_cli, wpa_supplicant, systemctl, lsmod, rmmod, modprobe,
// and whatever else a test puts it in place of). The tests install a copy under each
// tool's name; it answers as the name it was started under. Not installed.
//
// A call is recorded as "<tool> <arguments>" in $SBX/stub-calls.log (and with the
// seconds since boot, to the microsecond, before it in $SBX/stub-times.log), each line
// with one write under O_APPEND so that calls at the same time do not mix their lines. It is answered from
// $SBX/stub-out: first "<tool>@<arguments, each non-alphanumeric byte as _, joined by
// _>.out/.rc", then the same for the leading arguments, one fewer at a time (a
// sub-command's answer), then "<tool>.out/.rc"; with none, no output and status 0. A
// "<answer>.hold" file holds the tool that many seconds after its output (a run that is
// still going on). As wpa_supplicant it also records the "#id:" line of the profile its
// "-c" names, read through any links ("#id:none" without one).
// iw keeps a radio's state in $SBX/stub-radio: "dev <if> set type <type>" and
// "dev <if> set freq <MHz> ..." are remembered, and "<if> info" without an answer of its
// own prints the interface's type and the channel of the last frequency set.
//
// One process per call: it starts nothing (a busy machine makes every process start
// count), and a hold is a sleep of its own, so that stopping the tool stops the hold.

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

void complain(const std::string& what, int error) {
    std::string line = "radio-tool: " + what + ": " + std::strerror(error) + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes one line (the newline added here) with a single write, either appended
// (O_APPEND keeps lines of concurrent calls whole) or as the file's whole content.
void writeLine(const std::string& path, std::string line, int mode) {
    line += '\n';
    int fd = open(path.c_str(), O_WRONLY | mode | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        complain("cannot create " + path, errno);
        return;
    }
    if (!writeAll(fd, line.data(), line.size())) {
        complain("cannot write " + path, errno);
    }
    close(fd);
}

void appendLine(const std::string& path, std::string line) { writeLine(path, std::move(line), O_APPEND); }

void replaceFile(const std::string& path, std::string line) { writeLine(path, std::move(line), O_TRUNC); }

// The whole content of a (small) file; false if it cannot be read.
bool readFile(const std::string& path, std::string& content) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    content.clear();
    char buffer[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
        }
        if (n <= 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The first line of a file without its surrounding blanks, as the shell's "read -r" of
// one variable gives it ("" for an empty file); false if the file cannot be read.
bool readFirstLine(const std::string& path, std::string& line) {
    std::string content;
    if (!readFile(path, content)) {
        return false;
    }
    size_t end = content.find('\n');
    line = content.substr(0, end);
    size_t first = 0;
    while (first < line.size() && isBlank(line[first])) {
        ++first;
    }
    size_t last = line.size();
    while (last > first && isBlank(line[last - 1])) {
        --last;
    }
    line = line.substr(first, last - first);
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void makeDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            complain("cannot create directory " + part, errno);
            return;
        }
        if (slash == std::string::npos) {
            return;
        }
    }
}

// The name the tool was started under: the path the kernel executed, as a script sees it
// in $0, whatever argv[0] the caller chose.
std::string toolName(const char* argv0) {
    const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (path == nullptr || *path == '\0') {
        path = argv0 != nullptr ? argv0 : "radio-tool";
    }
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

std::string answerKey(const std::string& words) {
    std::string key = words;
    for (char& c : key) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9'))) {
            c = '_';
        }
    }
    return key;
}

// The answer for these arguments: for all of them, then for one fewer at a time (the
// text is cut at its last space, as the arguments are joined); "" without one.
std::string findAnswer(const std::string& stubOut, const std::string& name, std::string words) {
    for (;;) {
        std::string base = stubOut + "/" + name + "@" + answerKey(words);
        if (exists(base + ".out") || exists(base + ".rc")) {
            return base;
        }
        size_t space = words.rfind(' ');
        if (space == std::string::npos) {
            return "";
        }
        words.resize(space);
    }
}

// The first "#id:" line of a supplicant profile, read through links.
std::string profileId(const std::string& path) {
    std::string content;
    if (readFile(path, content)) {
        for (size_t start = 0; start < content.size();) {
            size_t end = content.find('\n', start);
            size_t length = (end == std::string::npos ? content.size() : end) - start;
            if (content.compare(start, 4, "#id:") == 0 && length >= 4) {
                return content.substr(start, length);
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }
    return "#id:none";
}

bool parseInteger(const std::string& text, long long& value) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

int illegalNumber(const std::string& text) {
    std::string line = "radio-tool: Illegal number: " + text + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    return 2;
}

// "iw <if> info" from the remembered radio state.
int printInterfaceInfo(const std::string& radio, const std::string& interface) {
    std::string type = "managed";
    if (isRegularFile(radio + "/" + interface + ".type")) {
        readFirstLine(radio + "/" + interface + ".type", type);
    }
    std::string text = "Interface " + interface + "\n\tifindex 3\n\twdev 0x1\n\taddr b8:27:eb:51:00:02\n\ttype " +
                       type + "\n\twiphy 0\n";
    std::string freqFile = radio + "/" + interface + ".freq";
    int status = 0;
    if (isRegularFile(freqFile)) {
        std::string freq;
        readFirstLine(freqFile, freq);
        long long mhz = 0;
        if (!freq.empty() && !parseInteger(freq, mhz)) {
            status = illegalNumber(freq);
        } else {
            long long channel = 0;
            if (!freq.empty() && mhz == 2484) {
                channel = 14;
            } else if (!freq.empty() && mhz < 5000) {
                channel = (mhz - 2407) / 5;
            } else if (!freq.empty() && mhz < 5950) {
                channel = (mhz - 5000) / 5;
            } else {
                channel = (mhz - 5950) / 5;
            }
            text += "\tchannel " + std::to_string(channel) + " (" + freq + " MHz), width: 20 MHz, center1: " + freq +
                    " MHz\n";
        }
    }
    writeAll(STDOUT_FILENO, text.data(), text.size());
    return status;
}

void copyToStdout(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        complain(path, errno);
        return;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || !writeAll(STDOUT_FILENO, buffer, static_cast<size_t>(n))) {
            break;
        }
    }
    close(fd);
}

// Sleeps as sleep(1) would for this argument: a number of seconds, with a fraction and
// an s, m, h or d unit if wanted.
void hold(const std::string& text) {
    char* end = nullptr;
    double seconds = text.empty() ? -1 : std::strtod(text.c_str(), &end);
    if (end != nullptr && *end != '\0') {
        static const char units[] = "smhd";
        static const double factors[] = {1, 60, 3600, 86400};
        const char* unit = end[1] == '\0' ? std::strchr(units, *end) : nullptr;
        seconds = unit != nullptr ? seconds * factors[unit - units] : -1;
    }
    if (!(seconds >= 0)) {
        std::string line = "radio-tool: invalid time interval '" + text + "'\n";
        (void)!write(STDERR_FILENO, line.data(), line.size());
        return;
    }
    if (seconds > 1e9) {  // "inf" or as good as
        for (;;) {
            pause();
        }
    }
    struct timespec left;
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away early ends the output, not the call: its status still counts.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string name = toolName(argv[0]);
    const char* sbx = std::getenv("SBX");
    const std::string state = sbx != nullptr && *sbx != '\0' ? sbx : "/run/sbx";
    std::vector<std::string> args(argv + 1, argv + argc);
    auto arg = [&args](size_t n) { return n <= args.size() ? args[n - 1] : std::string(); };

    std::string words;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            words += ' ';
        }
        words += args[i];
    }
    std::string profile;
    if (name == "wpa_supplicant") {
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i - 1] == "-c") {
                profile = ' ';
                profile += profileId(args[i]);
            }
        }
    }
    appendLine(state + "/stub-calls.log", name + " " + words + profile);
    // Seconds since boot, the clock of /proc/uptime, to the microsecond: the tests place a
    // call before or after a message's own time stamp.
    struct timespec now {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    char uptime[32];
    std::snprintf(uptime, sizeof uptime, "%lld.%06ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
    appendLine(state + "/stub-times.log", std::string(uptime) + " " + name + " " + words);

    std::string answer = findAnswer(state + "/stub-out", name, words);

    if (name == "iw") {
        std::string radio = state + "/stub-radio";
        makeDirectories(radio);
        if (arg(1) == "dev" && arg(3) == "set" && arg(4) == "type") {
            replaceFile(radio + "/" + arg(2) + ".type", arg(5));
        } else if (arg(1) == "dev" && arg(3) == "set" && arg(4) == "freq") {
            replaceFile(radio + "/" + arg(2) + ".freq", arg(5));
        } else if (answer.empty() && args.size() == 2 && arg(2) == "info") {
            return printInterfaceInfo(radio, arg(1));
        }
    }

    if (answer.empty()) {
        answer = state + "/stub-out/" + name;
    }
    if (isRegularFile(answer + ".out")) {
        copyToStdout(answer + ".out");
    }
    std::string text;
    if (isRegularFile(answer + ".hold") && readFirstLine(answer + ".hold", text)) {
        hold(text);
    }
    if (!isRegularFile(answer + ".rc") || !readFirstLine(answer + ".rc", text)) {
        return 0;
    }
    long long rc = 0;
    if (text.empty() || text[0] == '-' || !parseInteger(text, rc)) {
        return illegalNumber(text);
    }
    return static_cast<int>(rc & 255);
}
