// The agent's model and name: the model file, the configuration file's "model", the
// Raspberry Pi board guess and the recognition of cloud instances.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/agent_info.h"
#include "core/command_runner.h"
#include "core/json_options.h"
#include "core/logging.h"
#include "core/remount.h"
#include "core/trusted_file.h"
#include "core/utilities.h"
#include "interfaces/platform_mac.h"

namespace {

constexpr const char* MODEL_FILE = "/usr/local/quorvia/qvagent_model.txt";
constexpr const char* AGENT_CONF_FILE = "/etc/quorvia/quorvia-agent.conf";
constexpr const char* NAME_FILE = "/usr/local/quorvia/agent-name.txt";
constexpr const char* NAME_FILE_ETC = "/etc/quorvia/agent-name.txt";
constexpr const char* MODEL_KEY = "model";
constexpr const char* UNKNOWN_MODEL = "unknown";
constexpr const char* BOARD_INTERFACE = "eth0";
constexpr const char* REVISION_COMMAND = "cat /proc/cpuinfo | grep Revision | cut -f2 -d\" \"";

// The cloud instance-metadata services, asked in this order.
constexpr const char* CURL = "curl";
constexpr const char* CURL_MAX_TIME = "3";
constexpr int PROBE_TIMEOUT_SECONDS = 5;  // curl's own limit plus its start
constexpr size_t PROBE_OUTPUT_LIMIT = 65536;

struct CloudProbe {
    const char* url;
    const char* header;  // null for none
    const char* marker;
    const char* model;
};

constexpr CloudProbe CLOUD_PROBES[] = {
    {"http://169.254.169.254/latest/meta-data/", nullptr, "ami-id", "cloud-aws"},
    {"http://169.254.169.254/metadata/instance?api-version=2021-02-01", "Metadata: true", "compute", "cloud-azure"},
    {"http://169.254.169.254/computeMetadata/v1/instance/?recursive=true", "Metadata-Flavor: Google", "attributes",
     "cloud-gcp"},
};
constexpr int CLOUD_PROBE_COUNT = static_cast<int>(sizeof CLOUD_PROBES / sizeof CLOUD_PROBES[0]);

struct BoardRow {
    const char* revisions[9];  // null-terminated
    const char* model;
};

constexpr BoardRow BOARD_TABLE[] = {
    {{"0002", "0003", "0004", "0005", "0006", "000d", "000e", "000f", nullptr}, "rpi-model-b"},
    {{"0007", "0008", "0009", nullptr}, "rpi-model-a"},
    {{"0010", "0013", nullptr}, "rpi-model-b-plus"},
    {{"0012", nullptr}, "rpi-model-a-plus"},
    {{"a21041", "a01041", nullptr}, "rpi-model-b-plus-2"},
};

// Guesses the board from eth0's address and the processor's revision code.
int guessBoardModel(char* model) {
    constexpr const char* NAME = "getAgentModel";
    char mac[PLATFORM_MAC_SIZE] = "";
    if (getPlatformMAC(mac, BOARD_INTERFACE) != 0) {
        logPrint(0, "*%s: getPlatformMAC failed for %s\n", NAME, BOARD_INTERFACE);
        return 0;
    }
    if (!isRaspberryPiMAC(mac)) {
        (void)Strncpy(model, UNKNOWN_MODEL, AGENT_MODEL_SIZE, NAME);  // a constant that fits
        return 0;
    }
    char revision[COMMAND_RESULT_SIZE] = "";
    if (commandExecuteGetResult(REVISION_COMMAND, revision) != 0) {
        logPrint(0, "*%s: commandExecuteGetResult failed with command: %s\n", NAME, REVISION_COMMAND);
        return -1;
    }
    if (revision[0] == '\0') {
        (void)Strncpy(model, UNKNOWN_MODEL, AGENT_MODEL_SIZE, NAME);  // a constant that fits
        return 0;
    }
    const char* board = boardModelFromRevision(revision);
    if (board != nullptr) (void)Strncpy(model, board, AGENT_MODEL_SIZE, NAME);  // the table's names fit
    logPrint(0, "*%s: guessed model:\"%s\"\n", NAME, model);
    return 0;
}

// Asks one metadata service; the provider's model name, or null.
const char* askCloudProbe(int probe) {
    const CloudProbe& cloud = CLOUD_PROBES[probe];
    std::vector<std::string> argv = {CURL, "-s", "--max-time", CURL_MAX_TIME};
    if (cloud.header != nullptr) {
        argv.emplace_back("-H");
        argv.emplace_back(cloud.header);
    }
    argv.emplace_back(cloud.url);
    CommandOptions options;
    options.timeoutSeconds = PROBE_TIMEOUT_SECONDS;
    options.outputLimit = PROBE_OUTPUT_LIMIT;
    std::string answer;
    if (runCommand(argv, options, &answer) < 0) return nullptr;
    return cloudModelFromAnswer(probe, answer.c_str());
}

}  // namespace

const char* boardModelFromRevision(const char* revision) {
    if (revision == nullptr) return nullptr;
    for (const BoardRow& row : BOARD_TABLE) {
        for (const char* const* code = row.revisions; *code != nullptr; ++code) {
            if (std::strstr(revision, *code) != nullptr) return row.model;
        }
    }
    return nullptr;
}

const char* cloudModelFromAnswer(int probe, const char* answer) {
    if (probe < 0 || probe >= CLOUD_PROBE_COUNT || answer == nullptr) return nullptr;
    return std::strstr(answer, CLOUD_PROBES[probe].marker) != nullptr ? CLOUD_PROBES[probe].model : nullptr;
}

int readModelFile(char* model, const char* path) {
    FILE* fp = openStateStream(path, "getAgentModel");
    if (fp == nullptr) {
        logPrint(errno, "*getAgentModel: fopen failed while opening %s", path);
        (void)Strncpy(model, UNKNOWN_MODEL, AGENT_MODEL_SIZE, "getAgentModel");  // a constant that fits
        return -1;
    }
    int result = readModelStream(model, fp);
    if (std::fclose(fp) != 0) {
        logPrint(0, "*%s: fclose failed while closing %s\n", "getAgentModel", path);
        result = -1;
    }
    return result;
}

int readModelStream(char* model, FILE* stream) {
    int result = 0;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length = getline(&line, &capacity, stream);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    if (length <= 0) {
        (void)Strncpy(model, UNKNOWN_MODEL, AGENT_MODEL_SIZE, "getAgentModel");  // a constant that fits
    } else {
        // A model cut to size would name another model: it counts as unreadable.
        char whole[AGENT_MODEL_SIZE];
        if (Strncpy(whole, line, sizeof whole, "getAgentModel") == 0) {
            std::memcpy(model, whole, std::strlen(whole) + 1);
        } else {
            (void)Strncpy(model, UNKNOWN_MODEL, AGENT_MODEL_SIZE, "getAgentModel");  // a constant that fits
            result = -1;
        }
    }
    std::free(line);
    return result;
}

int getAgentModel(char* model) {
    if (fileExists(MODEL_FILE)) return readModelFile(model, MODEL_FILE);
    if (!fileExists(AGENT_CONF_FILE)) return 0;
    if (getStrOptionJsonFile(model, MODEL_KEY, AGENT_MODEL_SIZE, AGENT_CONF_FILE) == 0) return 0;
    logPrint(0, "*%s: failed to read model from %s\n", "getAgentModel", AGENT_CONF_FILE);
    return guessBoardModel(model);
}

int detectAgentModel(char* model) {
    if (getAgentModel(model) != 0) {
        logPrint(0, "*%s: getAgentModel failed\n", "detectAgentModel");
        return -1;
    }
    if (std::strstr(model, "virtual") == nullptr && std::strstr(model, "cloud") == nullptr) return 0;
    for (int probe = 0; probe < CLOUD_PROBE_COUNT; ++probe) {
        const char* cloud = askCloudProbe(probe);
        if (cloud != nullptr) return Strncpy(model, cloud, AGENT_MODEL_SIZE, "detectAgentModel") == 0 ? 0 : -1;
    }
    return 0;
}

int readAgentNameFile(char* name, const char* path) {
    FILE* fp = openStateStream(path, "getAgentName");
    if (fp == nullptr) {
        logPrint(errno, "*getAgentName: fopen failed while opening %s", path);
        return -1;
    }
    readAgentNameStream(name, fp);
    if (std::fclose(fp) != 0) {
        logPrint(0, "*%s: fclose failed while closing %s\n", "getAgentName", path);
        return -1;
    }
    return 0;
}

void readAgentNameStream(char* name, FILE* stream) {
    char* line = nullptr;
    size_t capacity = 0;
    if (getline(&line, &capacity, stream) == -1) {
        if (std::ferror(stream)) logPrint(errno, "*getAgentName: getline failed");
    } else {
        line[std::strcspn(line, "\r\n")] = '\0';
        // A longer name is shown cut (and the cut logged); it names nothing the agent acts on.
        (void)Strncpy(name, line, AGENT_NAME_SIZE, "getAgentName");
    }
    std::free(line);
}

int getAgentName(char* name) {
    if (fileExists(NAME_FILE)) return readAgentNameFile(name, NAME_FILE);
    if (fileExists(NAME_FILE_ETC)) return readAgentNameFile(name, NAME_FILE_ETC);
    return 0;
}
