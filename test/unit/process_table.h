#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

// True while a process runs (not a zombie) whose arguments are exactly `argv`.
inline bool processRunning(const std::vector<std::string>& argv) {
    std::string wanted;
    for (const std::string& word : argv) wanted += word + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (text != wanted) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') return true;
    }
    return false;
}

// A sleep length no other test process on this machine uses (the same suite may run in
// several trees at once): `which` tells apart the sleeps of one process.
inline std::string ownSleepSeconds(int which) {
    return std::to_string(100000 + static_cast<long>(getpid()) * 8 + which);
}
