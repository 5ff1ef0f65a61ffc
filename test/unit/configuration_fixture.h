#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "configuration/configuration_platform.h"
#include "core/remount.h"
#include "core/utilities.h"
#include "temp_dir.h"

// The configuration writers over a private root directory, with the system's answers
// given by the test: agent model, interface types, WiFi presence, server address, WPA3
// tools; the commands run are recorded. "/" counts as writable.
struct FakeConfigurationSystem {
    static inline std::string model = "rpi-3";
    static inline std::string wiredType = "10/100";
    static inline bool wirelessAgent = false;
    static inline std::string serverIp = "10.77.1.1";
    static inline std::string iwAnswer;
    static inline std::string lsusbAnswer;
    static inline std::vector<std::vector<std::string>> runs;

    static int agentModel(char* out) {
        std::snprintf(out, 50, "%s", model.c_str());
        return 0;
    }
    static int interfaceType(char* type, const char* name) {
        std::snprintf(type, 30, "%s", std::strncmp(name, "wlan", 4) == 0 ? "wireless" : wiredType.c_str());
        return 0;
    }
    static int isWireless(uint8_t* wireless) {
        if (wirelessAgent) *wireless = 1;
        return 0;
    }
    static int server(char* address, const char*) {
        std::snprintf(address, 46, "%s", serverIp.c_str());
        return serverIp.empty() ? 1 : 0;
    }
    static int shell(const char* command, char* buffer) {
        std::string answer = std::strncmp(command, "iw ", 3) == 0 ? iwAnswer : lsusbAnswer;
        std::snprintf(buffer, COMMAND_RESULT_SIZE, "%s", answer.c_str());
        return 0;
    }
    static int run(const std::vector<std::string>& argv, std::string* output) {
        runs.push_back(argv);
        if (output != nullptr) output->clear();
        return 0;
    }
    static int writable() { return 0; }
    static void noRemount(const char*, const char*, const char*) {}
};

class ConfigurationRoot : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        for (const char* sub : {"/etc/network", "/etc/wpa_supplicant", "/etc/ssl/certs", "/etc/ssl/private",
                                "/usr/local/quorvia"}) {
            std::filesystem::create_directories(dir.path() + sub);
        }
        FakeConfigurationSystem::model = "rpi-3";
        FakeConfigurationSystem::wiredType = "10/100";
        FakeConfigurationSystem::wirelessAgent = false;
        FakeConfigurationSystem::serverIp = "10.77.1.1";
        FakeConfigurationSystem::iwAnswer.clear();
        FakeConfigurationSystem::lsusbAnswer.clear();
        FakeConfigurationSystem::runs.clear();
        static const ConfigurationPlatform platform = {
            FakeConfigurationSystem::agentModel, FakeConfigurationSystem::interfaceType,
            FakeConfigurationSystem::isWireless, FakeConfigurationSystem::server,
            FakeConfigurationSystem::shell,      FakeConfigurationSystem::run};
        setConfigurationPlatform(&platform);
        setConfigurationRoot(dir.path().c_str());
        static const RootRemountHooks hooks = {FakeConfigurationSystem::writable, FakeConfigurationSystem::noRemount};
        setRootRemountHooks(&hooks);
    }
    void TearDown() override {
        setConfigurationPlatform(nullptr);
        setConfigurationRoot(nullptr);
        setRootRemountHooks(nullptr);
    }

    std::string path(const char* systemPath) const { return dir.path() + systemPath; }
    std::string write(const char* systemPath, const std::string& content) const {
        std::ofstream(path(systemPath), std::ios::binary | std::ios::trunc) << content;
        return path(systemPath);
    }
    std::string read(const char* systemPath) const {
        std::ifstream file(path(systemPath), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    bool exists(const char* systemPath) const { return std::filesystem::exists(path(systemPath)); }
    mode_t mode(const char* systemPath) const {
        struct stat st = {};
        stat(path(systemPath).c_str(), &st);
        return st.st_mode & 07777;
    }
    ino_t inode(const char* systemPath) const {
        struct stat st = {};
        stat(path(systemPath).c_str(), &st);
        return st.st_ino;
    }
    // Names under a directory of the root holding `part`.
    std::vector<std::string> namesWith(const char* systemDirectory, const char* part) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path(systemDirectory))) {
            std::string name = entry.path().filename().string();
            if (name.find(part) != std::string::npos) names.push_back(name);
        }
        return names;
    }

    TempDir dir;
};
