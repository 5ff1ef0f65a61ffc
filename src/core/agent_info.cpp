#include "core/agent_info.h"

#include <jansson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/file_rewrite.h"
#include "core/json_options.h"
#include "core/logging.h"
#include "core/utilities.h"

namespace {

constexpr const char* INFO_FILE_PROD = "/usr/local/quorvia/qvagent_info_prod.txt";
constexpr const char* INFO_FILE_CONF = "/etc/quorvia/quorvia-agent.conf";
constexpr const char* INFO_FILE_DEFAULT = "/usr/local/quorvia/qvagent_info.txt";
constexpr const char* CA_FILE_SSL = "/etc/ssl/certs/quorvia.pem";
constexpr const char* CA_FILE_QUORVIA = "/etc/quorvia/quorvia-agent.pem";
constexpr const char* PROD = "prod";
constexpr const char* HOST_KEY = "host";
constexpr size_t HOST_SIZE = 253;
constexpr const char* CHECK_RESTORE = "checkRestoreConfigurationFile";

bool isProd(const char* environment) {
    return environment != nullptr && std::strcmp(environment, PROD) == 0;
}

// The configuration file that getAgentInfo and getAgentInfoArray read for
// `environment`, which may be missing; null when none of the candidates exists.
const char* chooseInfoFile(const char* environment, const char* callerName, bool verbose) {
    if (!fileExists(INFO_FILE_PROD) && !fileExists(INFO_FILE_CONF) && !fileExists(INFO_FILE_DEFAULT)) return nullptr;
    if (!isProd(environment)) return INFO_FILE_DEFAULT;
    if (fileExists(INFO_FILE_PROD)) return INFO_FILE_PROD;
    if (fileExists(INFO_FILE_CONF)) return INFO_FILE_CONF;
    if (verbose) {
        logPrint(0, "*%s: info file \"%s\" or \"%s\" not found\n", callerName, INFO_FILE_PROD, INFO_FILE_CONF);
    }
    return INFO_FILE_PROD;  // its load fails and is reported as such
}

// Loads the configuration file `path` as a JSON object. 0 and the object; -2 the file
// does not load; -3 not an object.
int loadInfoFile(json_t** root, const char* key, const char* path, const char* callerName, bool verbose) {
    json_error_t error;
    json_t* loaded = loadJsonStateFile(path, callerName, &error);
    if (loaded == nullptr) {
        if (verbose) {
            logPrint(0, "*%s: json_load failed for option \"%s\" (line: %d, error: %s)\n", callerName, key, error.line,
                     error.text);
        }
        return -2;
    }
    if (!json_is_object(loaded)) {
        if (verbose) logPrint(0, "*%s: string is not a json object", callerName);
        json_decref(loaded);
        return -3;
    }
    *root = loaded;
    return 0;
}

// Copies `text` into `buffer` of `size` bytes only when it fits whole (a cut is logged
// by Strncpy). 0 or -1.
int copyWhole(char* buffer, const char* text, size_t size, const char* callerName) {
    if (size == 0) return -1;
    char* scratch = static_cast<char*>(std::malloc(size));
    if (scratch == nullptr) {
        logPrint(errno, "*%s: malloc failed", callerName);
        return -1;
    }
    int result = Strncpy(scratch, text, size, callerName);
    if (result == 0) std::memcpy(buffer, scratch, std::strlen(scratch) + 1);
    std::free(scratch);
    return result;
}

// The value of one member as getAgentInfo gives it.
int copyInfoValue(char* buffer, const json_t* value, const char* key, size_t size, const char* callerName,
                  bool verbose) {
    if (json_is_string(value)) {
        char* text = nullptr;
        if (getStringOption(&text, key, value) != 0) {
            if (verbose) logPrint(0, "*%s: getStringOption failed\n", callerName);
            return -5;
        }
        if (text == nullptr) return -5;  // an empty string
        int copied = copyWhole(buffer, text, size, callerName);
        std::free(text);
        return copied == 0 ? 0 : -5;
    }
    if (json_is_integer(value)) {
        char number[32];
        std::snprintf(number, sizeof number, "%" JSON_INTEGER_FORMAT, json_integer_value(value));
        return copyWhole(buffer, number, size, callerName) == 0 ? 0 : -5;
    }
    if (verbose) logPrint(0, "*%s: value is not a json string or integer\n", callerName);
    return -6;
}

// Chooses the backup-guarded configuration file of `environment` into `path`.
void chooseGuardedFile(char* path, size_t size, const char* environment) {
    const char* chosen = INFO_FILE_DEFAULT;
    if (isProd(environment)) {
        if (fileExists(INFO_FILE_PROD)) {
            chosen = INFO_FILE_PROD;
        } else if (fileExists(INFO_FILE_CONF)) {
            chosen = INFO_FILE_CONF;
        } else if (fileExists(CA_FILE_SSL)) {
            chosen = INFO_FILE_PROD;
        } else if (fileExists(CA_FILE_QUORVIA)) {
            chosen = INFO_FILE_CONF;
        } else {
            logPrint(0, "*%s: Configuration file \"%s\" or \"%s\" not found. Using default: \"%s\"\n", CHECK_RESTORE,
                     INFO_FILE_PROD, INFO_FILE_CONF, INFO_FILE_PROD);
            chosen = INFO_FILE_PROD;
        }
    }
    std::snprintf(path, size, "%s", chosen);
}

// True when the configuration file `path` reads as good: its "host" reads with result 0
// (a file without "host" included).
bool configurationLoads(const char* path) {
    char host[HOST_SIZE] = "";
    return readAgentInfoFile(host, HOST_KEY, sizeof host, path, CHECK_RESTORE, false) == 0;
}

// Compares the two files; 0 and `different`, or -1 (logged).
int compareLogged(bool* different, const char* first, const char* second) {
    int difference = 0;
    if (compareFiles(&difference, first, second) != 0) {
        logPrint(0, "*%s: compareFiles failed for \"%s\" and \"%s\"\n", CHECK_RESTORE, first, second);
        return -1;
    }
    *different = difference != 0;
    return 0;
}

// Replaces `destination` by a copy of `source` without ever leaving it half written:
// the copy goes to the sibling "<destination>.temp", is synced, takes the mode and owner
// of the file it replaces (of `source` when there is none) and is renamed over it, all in
// the destination's directory as it was opened (openFileDirectory: a link on the way that
// root did not make is refused). Only a regular file that nobody else could have put
// there or can write hands on its mode and owner (passesModeAndOwner); any other keeps
// the copy's defaults, and a link is never followed for them.
// On failure the temporary file is removed and `destination` stays as it was. 0 or -1.
int replaceFileWithCopy(const char* destination, const char* source, const char* callerName) {
    TemporaryFile temporary;
    PathWalk walk = openTemporaryDirectory(destination, &temporary, callerName);
    int walkError = errno;
    if (walk == PathWalk::Refused) return -1;
    struct stat st;
    FileDirectory sourceDirectory;
    const FileDirectory* model = &temporary.directory;
    if (walk != PathWalk::Opened ||
        fstatat(temporary.directory.fd, temporary.directory.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        model = &sourceDirectory;
        if (openFileDirectory(source, &sourceDirectory, callerName) != PathWalk::Opened ||
            fstatat(sourceDirectory.fd, sourceDirectory.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            logPrint(errno, "*%s: stat failed for \"%s\"", callerName, source);
            return -1;
        }
    }
    RootWriteState root = remountRootReadWrite(callerName);
    auto createCopy = [&]() -> FILE* {
        if (walk != PathWalk::Opened) {
            errno = walkError;
            return nullptr;
        }
        return createTemporaryFile(&temporary) ? temporaryStream(temporary) : nullptr;
    };
    bool done = copyFileInto(temporary.path.c_str(), source, createCopy) == 0 &&
                settleTemporaryFile(temporary, *model, false, callerName);
    if (done && !closeTemporaryFile(&temporary)) {
        logPrint(errno, "*%s: close failed for \"%s\"", callerName, temporary.path.c_str());
        done = false;
    }
    if (done && !renameTemporaryFile(temporary)) {
        logPrint(errno, "*%s: rename failed from \"%s\" to \"%s\"", callerName, temporary.path.c_str(), destination);
        done = false;
    }
    if (!done) {
        removeTemporaryFile(&temporary);
    } else if (fsync(temporary.directory.fd) != 0) {
        // The rename is made durable.
        logPrint(errno, "*%s: fsync failed for directory \"%s\"", callerName, directoryOf(destination).c_str());
    }
    if (rootWriteNeedsUndo(root)) remountRootReadOnly(callerName);
    return done ? 0 : -1;
}

// Replaces `destination` by a copy of `source`; -1 (logged) on failure.
int copyLogged(const char* destination, const char* source) {
    if (replaceFileWithCopy(destination, source, CHECK_RESTORE) != 0) {
        logPrint(0, "*%s: copyFile failed from \"%s\" to \"%s\"\n", CHECK_RESTORE, source, destination);
        return -1;
    }
    return 0;
}

}  // namespace

int readAgentInfoFile(char* buffer, const char* key, size_t size, const char* path, const char* callerName,
                      bool verbose) {
    json_t* root = nullptr;
    int result = loadInfoFile(&root, key, path, callerName, verbose);
    if (result != 0) return result;
    result = readAgentInfoMember(buffer, key, size, root, callerName, verbose);
    json_decref(root);
    return result;
}

int readAgentInfoMember(char* buffer, const char* key, size_t size, const json_t* root, const char* callerName,
                        bool verbose) {
    const json_t* value = json_object_get(root, key);
    return value != nullptr ? copyInfoValue(buffer, value, key, size, callerName, verbose) : 0;
}

int loadAgentInfo(json_t** root, const char* environment) {
    const char* path = chooseInfoFile(environment, "getAgentInfo", false);
    if (path == nullptr) return AGENT_INFO_NO_FILE;
    return loadInfoFile(root, "", path, "getAgentInfo", false);
}

int getAgentInfo(char* buffer, const char* key, size_t size, const char* environment, bool verbose) {
    const char* path = chooseInfoFile(environment, "getAgentInfo", verbose);
    if (path == nullptr) return -1;
    return readAgentInfoFile(buffer, key, size, path, "getAgentInfo", verbose);
}

int readAgentInfoArrayFile(char** array, const char* key, int lengthLimit, int elementLimit, const char* path,
                           bool verbose) {
    json_t* root = nullptr;
    int result = loadInfoFile(&root, key, path, "getAgentInfoArray", verbose);
    if (result != 0) return result;
    result = readAgentInfoArrayMember(array, key, lengthLimit, elementLimit, root, verbose);
    json_decref(root);
    return result;
}

int readAgentInfoArrayMember(char** array, const char* key, int lengthLimit, int elementLimit, const json_t* root,
                             bool verbose) {
    constexpr const char* NAME = "getAgentInfoArray";
    int result = 0;
    const json_t* value = json_object_get(root, key);
    if (value != nullptr && !json_is_array(value)) {
        logPrint(0, "%s: value \"%s\" is not an array\n", NAME, key);
    } else if (value != nullptr) {
        for (size_t index = 0; index < json_array_size(value); ++index) {
            if (elementLimit < 0 || index >= static_cast<size_t>(elementLimit)) {
                if (verbose) {
                    logPrint(0, "*%s: More elements in \"%s\" than the limit of %d\n", NAME, key, elementLimit);
                }
                break;
            }
            const json_t* element = json_array_get(value, index);
            if (!json_is_string(element)) {
                if (verbose) logPrint(0, "*%s:  element[%zu] is not a string when parsing: \"%s\"\n", NAME, index, key);
                continue;
            }
            const char* text = json_string_value(element);
            size_t length = std::strlen(text);
            if (lengthLimit < 0 || length >= static_cast<size_t>(lengthLimit)) {
                if (verbose) {
                    logPrint(0, "*%s: \"%s\" element[%zu] length (%zu) >= length limit (%d)\n", NAME, key, index,
                             length, lengthLimit);
                }
                continue;
            }
            char* copy = strdup(text);
            if (copy == nullptr) {
                logPrint(errno, "*%s: malloc failed", NAME);
                result = -4;
                break;
            }
            array[index] = copy;
        }
    }
    return result;
}

int getAgentInfoArray(char** array, const char* key, int lengthLimit, int elementLimit, const char* environment,
                      bool verbose) {
    const char* path = chooseInfoFile(environment, "getAgentInfoArray", verbose);
    if (path == nullptr) return -1;
    return readAgentInfoArrayFile(array, key, lengthLimit, elementLimit, path, verbose);
}

int checkRestoreFile(const char* path, const char* backupPath) {
    bool different = false;
    if (configurationLoads(path)) {
        if (fileExists(backupPath)) {
            if (compareLogged(&different, backupPath, path) != 0) return -1;
            if (!different) return 0;
            logPrint(0, "*%s: Difference detected between \"%s\" and \"%s\". Updating backup file...\n", CHECK_RESTORE,
                     backupPath, path);
            if (copyLogged(backupPath, path) != 0) return -1;
            logPrint(0, "%s: Updating backup file successful\n", CHECK_RESTORE);
            return 0;
        }
        logPrint(0, "%s: Backup file \"%s\" doesn't exist. Creating backup...\n", CHECK_RESTORE, backupPath);
        if (copyLogged(backupPath, path) != 0) return -1;
        if (compareLogged(&different, backupPath, path) != 0) return -1;
        if (different) {
            logPrint(0, "*%s: Failed to create backup file \"%s\"\n", CHECK_RESTORE, backupPath);
            return -1;
        }
        logPrint(0, "%s: Backup file created successfully\n", CHECK_RESTORE);
        return 0;
    }

    logPrint(0, "*%s: Failed to load configuration file \"%s\". Restoring...\n", CHECK_RESTORE, path);
    if (!fileExists(backupPath)) {
        logPrint(0, "*%s: File \"%s\" doesn't exist. Can't restore...\n", CHECK_RESTORE, backupPath);
        return 0;
    }
    logPrint(0, "*%s: Restoring \"%s\" from \"%s\"\n", CHECK_RESTORE, path, backupPath);
    if (copyLogged(path, backupPath) != 0) return -1;
    if (!configurationLoads(path)) {
        logPrint(0, "*%s: Failed to restore file\n", CHECK_RESTORE);
        return -1;
    }
    logPrint(0, "*%s: File restored successfully\n", CHECK_RESTORE);
    return 0;
}

int checkRestoreConfigurationFile(const char* environment) {
    char path[AGENT_INFO_PATH_SIZE];
    chooseGuardedFile(path, sizeof path, environment);
    char backupPath[AGENT_INFO_BACKUP_PATH_SIZE];
    int bytes = std::snprintf(backupPath, sizeof backupPath, "%s.bak", path);
    if (bytes < 0) {
        logPrint(0, "*%s: snprintf failed writing %s.bak\n", CHECK_RESTORE, path);
        return -1;
    }
    if (static_cast<size_t>(bytes) >= sizeof backupPath) {
        logPrint(0, "*%s: snprintf tried to write %d bytes to %s.bak file name\n", CHECK_RESTORE, bytes, path);
        return -1;
    }
    return checkRestoreFile(path, backupPath);
}

int getAgentUIDJson(int* agentUID, const char* jsonString) {
    int value = 0;
    if (getIntOptionJson(&value, "agent_id", jsonString) != 0) return -1;
    *agentUID = value;
    return value > 0 ? 0 : -1;
}

int getAgentUidMac(int* agentUID, char* mac, const char* jsonString) {
    constexpr const char* NAME = "getAgentUidMac";
    json_error_t error;
    json_t* root = json_loads(jsonString != nullptr ? jsonString : "", 0, &error);
    if (root == nullptr) {
        logPrint(0, "*%s: (line %d: %s)\n", NAME, error.line, error.text);
        return 1;
    }
    if (!json_is_object(root)) {
        logPrint(0, "*%s: test string is not a json object\n", NAME);
        json_decref(root);
        return 1;
    }
    int result = 0;
    const json_t* macValue = json_object_get(root, "mac");
    if (json_is_string(macValue) && copyWhole(mac, json_string_value(macValue), AGENT_MAC_SIZE, NAME) != 0) {
        result = 1;
    }
    const json_t* uidValue = json_object_get(root, "agent_id");
    if (result == 0 && json_is_integer(uidValue)) *agentUID = static_cast<int>(json_integer_value(uidValue));
    json_decref(root);
    return result;
}
