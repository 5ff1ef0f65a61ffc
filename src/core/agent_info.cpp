#include "core/agent_info.h"

int checkRestoreConfigurationFile(const char* environment) {
    // The configuration file and its backup are handled with the agent's identity files.
    return environment == nullptr ? 1 : 0;
}
