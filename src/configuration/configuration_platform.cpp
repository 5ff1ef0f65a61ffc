#include "configuration/configuration_platform.h"

#include "configuration/interfaces_file.h"
#include "core/agent_info.h"
#include "core/command_runner.h"
#include "core/utilities.h"
#include "interfaces/interface_system.h"
#include "interfaces/interfaces_info.h"

namespace {

constexpr int TOOL_TIMEOUT_SECONDS = 60;

int runTool(const std::vector<std::string>& argv, std::string* output) {
    CommandOptions options;
    options.mergeStderr = true;
    options.timeoutSeconds = TOOL_TIMEOUT_SECONDS;
    options.stop = toolStopCheck();  // the bound holds; a stop ends the tool sooner
    return runCommand(argv, options, output);
}

const ConfigurationPlatform REAL = {getAgentModel, getInterfaceType, isWirelessAgent, getServerIp,
                                    commandExecuteGetResult, runTool};

const ConfigurationPlatform* active = &REAL;
std::string root;

}  // namespace

const ConfigurationPlatform& configurationPlatform() { return *active; }

void setConfigurationPlatform(const ConfigurationPlatform* platform) { active = platform != nullptr ? platform : &REAL; }

std::string systemFilePath(const char* path) { return root + path; }

void setConfigurationRoot(const char* newRoot) { root = newRoot != nullptr ? newRoot : ""; }
