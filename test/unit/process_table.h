#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// The text of a file under /proc; "" when it cannot be read, as when its process has
// ended between the listing and the read (the read then fails with ESRCH).
inline std::string procFileText(const std::filesystem::path& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    ssize_t count = 0;
    while ((count = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(count));
    close(fd);
    return count < 0 ? std::string() : text;
}

// A process's state letter and process group from its /proc/<pid> folder; state 0 when
// it has gone.
struct ProcessStat {
    char state = 0;
    long group = 0;
};

inline ProcessStat processStat(const std::filesystem::path& folder) {
    ProcessStat result;
    std::string text = procFileText(folder / "stat");
    // The name between parentheses may hold anything: the fields follow the last ')'.
    size_t close = text.rfind(')');
    long parent = 0;
    if (close == std::string::npos ||
        std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &result.state, &parent, &result.group) != 3) {
        return ProcessStat{};
    }
    return result;
}

// Calls `visit(folder)` for each /proc/<pid> folder.
template <class Visit>
void forEachProcess(Visit visit) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") == std::string::npos) visit(entry.path());
    }
}

// True while a process runs (not a zombie) whose arguments are exactly `argv`.
inline bool processRunning(const std::vector<std::string>& argv) {
    std::string wanted;
    for (const std::string& word : argv) wanted += word + '\0';
    bool found = false;
    forEachProcess([&](const std::filesystem::path& folder) {
        if (found || procFileText(folder / "cmdline") != wanted) return;
        char state = processStat(folder).state;
        found = state != 0 && state != 'Z';
    });
    return found;
}

// A sleep length no other test process on this machine uses (the same suite may run in
// several trees at once): `which` tells apart the sleeps of one process.
inline std::string ownSleepSeconds(int which) {
    return std::to_string(100000 + static_cast<long>(getpid()) * 8 + which);
}
