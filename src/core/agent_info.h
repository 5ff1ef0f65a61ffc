#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdio>

// The agent's identity: the agent configuration file (a JSON object) and its backup,
// the model, name and server-address files, and the model detection.

constexpr size_t AGENT_MODEL_SIZE = 50;       // getAgentModel, detectAgentModel
constexpr size_t AGENT_NAME_SIZE = 100;       // getAgentName
constexpr size_t AGENT_MAC_SIZE = 19;         // getAgentUidMac
constexpr size_t AGENT_INFO_PATH_SIZE = 200;  // the guarded configuration file
constexpr size_t AGENT_INFO_BACKUP_PATH_SIZE = 256;

// Reads member `key` of the configuration file of `environment` ("prod": the first of
// /usr/local/quorvia/qvagent_info_prod.txt and /etc/quorvia/quorvia-agent.conf that
// exists; otherwise /usr/local/quorvia/qvagent_info.txt) into `buffer` of `size` bytes.
// A string is trimmed of white space, an integer printed in decimal.
// 0 read, and 0 with the buffer untouched when the key is absent; -1 none of the three
// files exists; -2 the file is missing or does not load; -3 not a JSON object; -5 empty
// string (or the copy failed); -6 neither a string nor an integer. Logs only when
// `verbose`.
int getAgentInfo(char* buffer, const char* key, size_t size, const char* environment, bool verbose);
constexpr int AGENT_INFO_NO_FILE = -1;

// Reads the array of strings `key` into `array[0..elementLimit)`, each a new text (the
// caller frees them); strings of `lengthLimit` characters or more and non-strings are
// skipped (their slot stays as it was). Results as getAgentInfo, and -4 when an
// allocation fails; a value that is not an array gives 0.
int getAgentInfoArray(char** array, const char* key, int lengthLimit, int elementLimit, const char* environment,
                      bool verbose);

// Keeps the configuration file of `environment` and its backup "<file>.bak" alike:
// a good file creates or refreshes the backup; a broken one is restored from it.
// 0 when they are alike (or there is nothing to restore from); -1 on failure.
int checkRestoreConfigurationFile(const char* environment);

// "agent_id" of a server command: 0 when it is an integer above 0; -1 otherwise, with
// `agentUID` holding what was read (or its previous value).
int getAgentUIDJson(int* agentUID, const char* jsonString);

// "agent_id" (integer) and "mac" (string, into 19 bytes) of a server command; members
// that are absent or of another type leave their out value as it was. 0, or 1 when the
// text is not JSON or not an object.
int getAgentUidMac(int* agentUID, char* mac, const char* jsonString);

// The agent model into `model` (AGENT_MODEL_SIZE bytes): the model file's first line,
// else the "model" of /etc/quorvia/quorvia-agent.conf, else a Raspberry Pi board guess
// ("unknown" off a Raspberry Pi). Untouched when neither file exists. 0 or -1.
int getAgentModel(char* model);

// getAgentModel, with cloud instances recognised for a "virtual" or "cloud" model.
// 0, or -1 when getAgentModel fails.
int detectAgentModel(char* model);

// The first line of the agent name file into `name` (AGENT_NAME_SIZE bytes); untouched
// when there is no name file. 0, or -1 when the file cannot be opened or closed.
int getAgentName(char* name);

// Pieces of the above that work on a given path or text.

// getAgentInfo's reading of one member from the file `path` (all it does once the file
// is chosen), with messages under `callerName`.
int readAgentInfoFile(char* buffer, const char* key, size_t size, const char* path, const char* callerName,
                      bool verbose);

// getAgentInfoArray's reading of the array `key` from the file `path`.
int readAgentInfoArrayFile(char** array, const char* key, int lengthLimit, int elementLimit, const char* path,
                           bool verbose);

// The configuration file of `environment` loaded once, for several members read with
// the two functions below: 0 and the object (the caller's to json_decref), or
// getAgentInfo's -1, -2 or -3. Logs nothing.
int loadAgentInfo(json_t** root, const char* environment);

// getAgentInfo's and getAgentInfoArray's reading of one member of a loaded file.
int readAgentInfoMember(char* buffer, const char* key, size_t size, const json_t* root, const char* callerName,
                        bool verbose);
int readAgentInfoArrayMember(char** array, const char* key, int lengthLimit, int elementLimit, const json_t* root,
                             bool verbose);

// checkRestoreConfigurationFile for the file `path` and its backup `backupPath`.
int checkRestoreFile(const char* path, const char* backupPath);

// The model name a cloud metadata probe gives for its answer: the provider's name when
// the answer holds the probe's marker, else null. `probe` is 0 AWS, 1 Azure, 2 GCP.
const char* cloudModelFromAnswer(int probe, const char* answer);

// The board model of a Raspberry Pi revision code, or null when no row matches.
const char* boardModelFromRevision(const char* revision);

// The first line of the model file `path` into `model` (AGENT_MODEL_SIZE bytes);
// "unknown" for an empty file or one that cannot be opened. 0 or -1.
int readModelFile(char* model, const char* path);
// readModelFile's reading of the open file `stream` (the caller closes it).
int readModelStream(char* model, FILE* stream);

// The first line of the name file `path`, cut at the first CR or LF, into `name`
// (AGENT_NAME_SIZE bytes). 0 or -1.
int readAgentNameFile(char* name, const char* path);
// readAgentNameFile's reading of the open file `stream` (the caller closes it).
void readAgentNameStream(char* name, FILE* stream);
