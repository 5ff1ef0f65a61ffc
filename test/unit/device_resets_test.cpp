#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/global_thread_state.h"
#include "core/remount.h"
#include "core/utilities.h"
#include "core/watchdog.h"
#include "interfaces/interface_system.h"
#include "temp_dir.h"

namespace {

std::string contentOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

mode_t modeOf(const std::string& path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// ---- The detect programs' answers.

struct CodeCase {
    const char* name;
    const char* answer;
    char code;
};

const CodeCase CODES[] = {
    {"mouse", "1", '1'},
    {"usb_with_newline", "2\n", '2'},
    {"last_of_several_lines", "probing\n0 none yet\n2 usb-storage\n", '2'},
    {"carriage_returns", "1\r\n", '1'},
    {"none", "0\n", '0'},
    {"empty", "", 0},
    {"blank_lines", "\n\n", 0},
    {"other", "mouse?", 'm'},
};

class DeviceCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(DeviceCodes, AreTheFirstCharacterOfTheLastLine) {
    EXPECT_EQ(deviceCode(GetParam().answer), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceCodes, ::testing::ValuesIn(CODES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The state machine, with the resets recorded instead of done.

std::string g_actions;

int fakeDHCP(const char*, GlobalThreadState*) {
    g_actions += "dhcp ";
    return 0;
}
int fakeWiFi(GlobalThreadState*) {
    g_actions += "wifi ";
    return 0;
}
int fakeWired(GlobalThreadState*) {
    g_actions += "wired ";
    return 0;
}
int fakeInfo(const char* path) {
    g_actions += std::string("info:") + path + " ";
    return 0;
}
int fakeCredentials() {
    g_actions += "keys ";
    return 1;  // a failure is logged and the other resets still run
}

const DeviceResetOperations FAKE_RESETS = {fakeDHCP, fakeWiFi, fakeWired, fakeInfo, fakeCredentials};

int writableRoot() { return 0; }
void noRemount(const char*, const char*, const char*) {}

struct StepCase {
    const char* name;
    std::vector<const char*> answers;
    // The resets done at each answer.
    std::vector<const char*> actions;
};

const char* const USB = "info:/x/info.txt keys wifi wired dhcp ";

const StepCase STEPS[] = {
    {"first_mouse_poll", {"1"}, {"dhcp "}},
    {"seventh_mouse_poll", {"1", "1", "1", "1", "1", "1", "1"}, {"dhcp ", "", "", "", "", "", "wifi wired "}},
    {"eighth_mouse_poll", {"1", "1", "1", "1", "1", "1", "1", "1"}, {"dhcp ", "", "", "", "", "", "wifi wired ", ""}},
    {"mouse_again_after_none", {"1", "1", "0", "1"}, {"dhcp ", "", "", "dhcp "}},
    {"usb_five_times", {"2", "2", "2", "2", "2"}, {USB, "", "", "", ""}},
    {"usb_again_after_none", {"2", "0", "2"}, {USB, "", USB}},
    {"usb_after_mouse", {"1", "2"}, {"dhcp ", ""}},
    {"mouse_after_usb", {"2", "1", "1", "1", "1", "1", "1", "1"}, {USB, "", "", "", "", "", "", ""}},
    {"none", {"0", "0"}, {"", ""}},
    {"several_lines_ending_in_usb", {"x\ny\n2\n"}, {USB}},
    {"empty_and_other", {"", "9", "\n"}, {"", "", ""}},
};

class DetectDeviceSteps : public ::testing::TestWithParam<StepCase> {
protected:
    void SetUp() override {
        static const RootRemountHooks hooks = {writableRoot, noRemount};
        setRootRemountHooks(&hooks);
    }
    void TearDown() override { setRootRemountHooks(nullptr); }
};

TEST_P(DetectDeviceSteps, ResetAsTheDeviceAsks) {
    const StepCase& c = GetParam();
    DetectDeviceState state = {0, false};
    DetectDeviceContext context = {"default", "/x/info.txt", nullptr, &FAKE_RESETS};
    std::vector<std::string> done;
    for (const char* answer : c.answers) {
        g_actions.clear();
        detectDeviceStep(&state, deviceCode(answer), context);
        done.push_back(g_actions);
    }
    EXPECT_EQ(done, std::vector<std::string>(c.actions.begin(), c.actions.end()));
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectDeviceSteps, ::testing::ValuesIn(STEPS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DetectDevice, ResetFilesFollowTheEnvironment) {
    EXPECT_STREQ(resetInfoFilePath("default"), "/usr/local/quorvia/qvagent_info.txt");
    EXPECT_STREQ(watchdogFilePath("default"), "/var/log/quorvia/qvagent_watchdog.log");
    EXPECT_STREQ(watchdogFilePath("prod"), "/var/log/quorvia/qvagent_watchdog_prod.log");
}

// ---- The file resets.

TEST(ResetFiles, WatchdogFileHoldsTheEpochAndItsNewline) {
    TempDir dir;
    std::string path = dir.file("watchdog.log");
    ASSERT_EQ(writeWatchdogFile(path.c_str(), 1765600000123ULL), 0);
    EXPECT_EQ(contentOf(path), "1765600000123\n");
    ASSERT_EQ(writeWatchdogFile(path.c_str(), 1765600010123ULL), 0);
    EXPECT_EQ(contentOf(path), "1765600010123\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"watchdog.log"});
}

TEST(ResetFiles, ServerInformationFileBecomesTheMarkerWithItsMode) {
    TempDir dir;
    std::string path = dir.write("qvagent_info.txt", "{\"agent_uuid\":\"x\",\"server\":\"mon\"}\n");
    chmod(path.c_str(), 0640);
    EXPECT_EQ(resetServerInformationFile(path.c_str()), 0);
    EXPECT_EQ(contentOf(path), "{\"code\":101,\"message\":\"agent is not linked-usb reset\"}\n");
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"qvagent_info.txt"});
}

TEST(ResetFiles, ServerInformationFileStaysWhenItCannotBeReplaced) {
    TempDir dir;
    std::string old = "{\"agent_uuid\":\"x\"}\n";
    std::string path = dir.write("qvagent_info.txt", old);
    std::filesystem::create_directory(path + ".temp");  // nothing can be written in its place
    EXPECT_EQ(resetServerInformationFile(path.c_str()), -1);
    EXPECT_EQ(contentOf(path), old);
}

TEST(ResetFiles, CredentialsGetTheSupportKeyAndLoseTheCaFiles) {
    TempDir dir;
    std::string keys = dir.write("quorvia_keys", "ssh-ed25519 AAAA someone\nssh-rsa BBBB other\n");
    chmod(keys.c_str(), 0600);
    std::string absentKeys = dir.file("pi_keys");
    std::string ca = dir.write("quorvia.pem", "-----BEGIN CERTIFICATE-----\n");
    std::string absentCa = dir.file("quorvia-agent.pem");
    CredentialFiles files = {{keys.c_str(), absentKeys.c_str()}, {ca.c_str(), absentCa.c_str()}};

    EXPECT_EQ(resetCredentialFiles(files, supportAccessKey()), 0);
    EXPECT_EQ(contentOf(keys), std::string(supportAccessKey()) + "\n");
    EXPECT_EQ(modeOf(keys), 0600u);
    EXPECT_FALSE(fileExists(absentKeys.c_str()));
    EXPECT_FALSE(fileExists(ca.c_str()));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"quorvia_keys"});
}

// Each user's own key file keeps its owner and mode (as an open for writing would keep
// them), as root's own does above: in the user's own .ssh, or in a .ssh of root's that
// only root can write (made by a provisioning script that gave the user only the file).
class ResetUsersFiles : public ::testing::TestWithParam<bool> {};

TEST_P(ResetUsersFiles, EachUsersOwnKeyFileKeepsItsOwnerAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
    bool rootsDirectory = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const uid_t users[] = {4201, 4202};
    std::string keys[2];
    for (int i = 0; i < 2; ++i) {
        std::string ssh = dir.file("home" + std::to_string(i));
        ASSERT_EQ(mkdir(ssh.c_str(), rootsDirectory ? 0755 : 0700), 0);
        ASSERT_EQ(chmod(ssh.c_str(), rootsDirectory ? 0755 : 0700), 0);
        uid_t directoryOwner = rootsDirectory ? 0 : users[i];
        ASSERT_EQ(chown(ssh.c_str(), directoryOwner, directoryOwner), 0);
        keys[i] = dir.write("home" + std::to_string(i) + "/authorized_keys", "ssh-ed25519 AAAA someone\n");
        ASSERT_EQ(chown(keys[i].c_str(), users[i], users[i]), 0);
        ASSERT_EQ(chmod(keys[i].c_str(), 0600), 0);
    }
    std::string absentCa = dir.file("quorvia.pem");
    CredentialFiles files = {{keys[0].c_str(), keys[1].c_str()}, {absentCa.c_str(), absentCa.c_str()}};

    EXPECT_EQ(resetCredentialFiles(files, supportAccessKey()), 0);
    for (int i = 0; i < 2; ++i) {
        struct stat st {};
        ASSERT_EQ(lstat(keys[i].c_str(), &st), 0);
        EXPECT_EQ(contentOf(keys[i]), std::string(supportAccessKey()) + "\n") << keys[i];
        EXPECT_EQ(st.st_uid, users[i]) << keys[i];
        EXPECT_EQ(st.st_gid, users[i]) << keys[i];
        EXPECT_EQ(st.st_mode & 07777, 0600u) << keys[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Directories, ResetUsersFiles, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "roots_0755" : "users_own_0700"); });

TEST(ResetFiles, AKeyFileThatCannotBeReplacedStaysAndFails) {
    TempDir dir;
    std::string old = "ssh-ed25519 AAAA someone\n";
    std::string keys = dir.write("keys", old);
    std::filesystem::create_directory(keys + ".temp");
    std::string ca = dir.write("ca.pem", "x");
    CredentialFiles files = {{keys.c_str(), keys.c_str()}, {ca.c_str(), ca.c_str()}};
    EXPECT_EQ(resetCredentialFiles(files, supportAccessKey()), -1);
    EXPECT_EQ(contentOf(keys), old);
}

// The first key file cannot be replaced, or is reached only through a link its user
// planted in place of the .ssh (to root's own directory): it stays as it was, and the
// reset still gives the other key file the support key and removes the CA files.
struct UnreachableKeyCase {
    const char* name;
    bool needsRoot;
    // Lays out the first key file's way in `dir`: its path, or "" when that failed.
    std::string (*plant)(const TempDir& dir);
};

const UnreachableKeyCase UNREACHABLE_KEYS[] = {
    {"blocked_temporary", false,
     [](const TempDir& dir) {
         std::string keys = dir.write("keys", "ssh-ed25519 AAAA someone\n");
         std::filesystem::create_directory(keys + ".temp");  // nothing can be written in its place
         return keys;
     }},
    {"behind_a_users_link", true,
     [](const TempDir& dir) {
         std::string roots = dir.file("roots");
         std::string home = dir.file("home");
         std::string ssh = home + "/.ssh";
         bool planted = mkdir(roots.c_str(), 0700) == 0 && mkdir(home.c_str(), 0700) == 0 &&
                        chown(home.c_str(), 65534, 65534) == 0 && symlink(roots.c_str(), ssh.c_str()) == 0 &&
                        lchown(ssh.c_str(), 65534, 65534) == 0;
         dir.write("roots/keys", "ssh-ed25519 AAAA someone\n");
         return planted ? ssh + "/keys" : std::string();
     }},
};

class ResetUnreachableKey : public ::testing::TestWithParam<UnreachableKeyCase> {};

TEST_P(ResetUnreachableKey, TheOtherKeyFileAndTheCaFilesAreStillReset) {
    const UnreachableKeyCase& c = GetParam();
    if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string unreachable = c.plant(dir);
    ASSERT_FALSE(unreachable.empty());
    std::string other = dir.write("pi_keys", "ssh-ed25519 BBBB other\n");
    std::string ca = dir.write("quorvia.pem", "-----BEGIN CERTIFICATE-----\n");
    std::string caDeb = dir.write("quorvia-agent.pem", "-----BEGIN CERTIFICATE-----\n");
    CredentialFiles files = {{unreachable.c_str(), other.c_str()}, {ca.c_str(), caDeb.c_str()}};

    EXPECT_EQ(resetCredentialFiles(files, supportAccessKey()), -1);
    EXPECT_EQ(contentOf(unreachable), "ssh-ed25519 AAAA someone\n");
    EXPECT_EQ(contentOf(other), std::string(supportAccessKey()) + "\n");
    EXPECT_FALSE(fileExists(ca.c_str()));
    EXPECT_FALSE(fileExists(caDeb.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ResetUnreachableKey, ::testing::ValuesIn(UNREACHABLE_KEYS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResetFiles, TheSupportKeyIsOneRsaKeyLineOf380Characters) {
    std::string key = supportAccessKey();
    EXPECT_EQ(key.size(), 380u);
    EXPECT_EQ(key.rfind("ssh-rsa AAAA", 0), 0u);
    EXPECT_EQ(key.find_first_of(" \n", 8), std::string::npos);
}

// ---- Reboot.

// With no reboot command to be found every attempt fails and is followed by a pause of
// seconds; the agent's stop ends the pause and no further attempt begins.
TEST(Reboot, TheAgentsStopEndsThePauseBetweenTwoAttempts) {
    if (geteuid() != 0) GTEST_SKIP() << "the reboot is attempted by root only";
    long uptime = 0;
    if (getUptime(&uptime) != 0 || uptime < 130) GTEST_SKIP() << "no reboot is attempted so soon after boot";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const char* oldPath = std::getenv("PATH");
    std::string keptPath = oldPath != nullptr ? oldPath : "";
    setenv("PATH", dir.path().c_str(), 1);  // holds no reboot
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_NE(state, nullptr);
    setFactToolStop(state);
    std::thread stopper([state] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        setAgentStopping(state);
    });
    auto start = std::chrono::steady_clock::now();
    int result = rebootAgent("rebootTest");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    stopper.join();
    setFactToolStop(nullptr);
    setenv("PATH", keptPath.c_str(), 1);
    globalThreadStateDestroy(state);
    EXPECT_EQ(result, 0);
    EXPECT_GE(took.count(), 1.4) << "the attempts went on until the stop";
    // Ten attempts five seconds apart take 45 s.
    EXPECT_LT(took.count(), 20.0) << "the pauses went on after the stop";
}

}  // namespace
