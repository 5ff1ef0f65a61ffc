#pragma once

// Compares the agent configuration file of `environment` with its backup, creating or
// refreshing the backup when the file loads and restoring the file when it does not.
// 0 on success.
int checkRestoreConfigurationFile(const char* environment);
