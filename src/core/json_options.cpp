#include "core/json_options.h"

#include <jansson.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/logging.h"
#include "core/trusted_file.h"

namespace {

constexpr const char* NOT_PRINTED = "(configuration string not printed)";
constexpr const char* WHITE_SPACE = " \t\n\v\f\r";

bool isWhiteSpace(char c) {
    return c != '\0' && std::strchr(WHITE_SPACE, c) != nullptr;
}

// Parses `jsonString`; logs and returns null when it is not JSON.
json_t* loadText(const char* jsonString, const char* callerName) {
    json_error_t error;
    json_t* root = json_loads(jsonString != nullptr ? jsonString : "", 0, &error);
    if (root == nullptr) {
        logPrint(0, "*%s: json_loads failed: (line %d: %s, jsonString: %s)\n", callerName, error.line, error.text,
                 NOT_PRINTED);
    }
    return root;
}

// Cuts the trailing white space of `text` in place; returns its first character that
// is not white space.
char* trimInPlace(char* text) {
    size_t end = std::strlen(text);
    while (end > 0 && isWhiteSpace(text[end - 1])) --end;
    text[end] = '\0';
    char* start = text;
    while (isWhiteSpace(*start)) ++start;
    return start;
}

}  // namespace

int getIntOptionJson(int* value, const char* key, const char* jsonString) {
    json_t* root = loadText(jsonString, "getIntOptionJson");
    if (root == nullptr) return -1;
    int result = getIntOptionValue(value, key, root);
    json_decref(root);
    return result;
}

int getIntOptionValue(int* value, const char* key, const json_t* root) {
    if (!json_is_object(root)) {
        logPrint(0, "*%s: invalid json object\n", "getIntOptionJson");
        return -1;
    }
    json_t* member = json_object_get(root, key);
    if (member == nullptr) return -2;
    if (!json_is_integer(member)) {
        logPrint(0, "*%s: \"%s\" is not an integer\n", "getIntOptionJson", key);
        return -1;
    }
    *value = static_cast<int>(static_cast<unsigned int>(json_integer_value(member)));
    return 0;
}

int getBooleanOptionJson(unsigned char* value, const char* key, const char* jsonString) {
    json_t* root = loadText(jsonString, "getBooleanOptionJson");
    if (root == nullptr) return -1;
    int result = getBooleanOptionValue(value, key, root);
    json_decref(root);
    return result;
}

int getBooleanOptionValue(unsigned char* value, const char* key, const json_t* root) {
    if (!json_is_object(root)) {
        logPrint(0, "*%s: invalid json object\n", "getBooleanOptionJson");
        return -1;
    }
    json_t* member = json_object_get(root, key);
    if (member == nullptr) return -2;
    if (!json_is_boolean(member)) {
        logPrint(0, "*%s: \"%s\" is not an boolean\n", "getBooleanOptionJson", key);
        return -1;
    }
    *value = json_is_true(member) ? 1 : 0;
    return 0;
}

int getStringOptionJson(char** value, const char* key, const char* jsonString) {
    json_t* root = loadText(jsonString, "getStringOptionJson");
    if (root == nullptr) return -1;
    int result = -1;
    if (!json_is_object(root)) {
        logPrint(0, "*%s: test string is not a json object: %s\n", "getStringOptionJson", jsonString);
    } else {
        result = getStringOptionValue(value, key, root);
    }
    json_decref(root);
    return result;
}

int getStringOptionValue(char** value, const char* key, const json_t* root) {
    if (!json_is_object(root)) {
        // The value has no text of its own: its encoding stands in.
        char* text = root != nullptr ? json_dumps(root, JSON_ENCODE_ANY | JSON_COMPACT) : nullptr;
        logPrint(0, "*%s: test string is not a json object: %s\n", "getStringOptionJson", text != nullptr ? text : "");
        std::free(text);
        return -1;
    }
    json_t* member = json_object_get(root, key);
    if (member == nullptr || json_is_null(member)) return 0;
    char* text = nullptr;
    if (getStringOption(&text, key, member) != 0) {
        logPrint(0, "*%s: getStringOption failed\n", "getStringOptionJson");
        return -1;
    }
    *value = text;
    return 0;
}

int getStringOption(char** value, const char* key, const json_t* json) {
    if (json == nullptr || !json_is_string(json)) return 1;
    const char* text = json_string_value(json);
    if (text[0] == '\0') {
        *value = nullptr;
        return 0;
    }
    size_t length = std::strlen(text);
    char* work = strdup(text);
    if (work == nullptr) {
        logPrint(errno, "*getStringOption: malloc1 failed when parsing %s", key);
        return 1;
    }
    const char* trimmed = trimInPlace(work);
    char* result = static_cast<char*>(std::malloc(length + 1));
    if (result == nullptr) {
        logPrint(errno, "*getStringOption: malloc2 failed when parsing %s", key);
        std::free(work);
        return 1;
    }
    int written = std::snprintf(result, length + 1, "%s", trimmed);
    std::free(work);
    if (written < 0) {
        logPrint(0, "*%s: snprintf failed\n", "getStringOption");
        std::free(result);
        return 1;
    }
    *value = result;
    return 0;
}

json_t* loadJsonStateFile(const char* path, const char* callerName, json_error_t* error) {
    int fd = openStateFile(path, callerName);
    if (fd < 0) {
        // What json_load_file gives for a file it cannot open.
        int reason = errno;
        *error = json_error_t{};
        error->line = -1;
        error->column = -1;
        std::snprintf(error->source, sizeof error->source, "%s", path != nullptr ? path : "");
        std::snprintf(error->text, sizeof error->text - 1, "unable to open %s: %s", path != nullptr ? path : "",
                      std::strerror(reason));
        return nullptr;
    }
    // Through a buffered stream: the parser reads a descriptor a byte at a time.
    FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) {
        json_t* root = json_loadfd(fd, 0, error);
        close(fd);
        return root;
    }
    json_t* root = json_loadf(stream, 0, error);
    std::fclose(stream);
    return root;
}

int getStrOptionJsonFile(char* buffer, const char* key, size_t size, const char* path) {
    json_error_t error;
    json_t* root = loadJsonStateFile(path, "getStrOptionJsonFile", &error);
    if (root == nullptr) {
        logPrint(0, "*%s: error line %d: %s\n", "getStrOptionJsonFile", error.line, error.text);
        return -1;
    }
    int result = getStrOptionJsonValue(buffer, key, size, root);
    json_decref(root);
    return result;
}

int getStrOptionJsonValue(char* buffer, const char* key, size_t size, const json_t* root) {
    const json_t* member = nullptr;
    if (!json_is_object(root)) {
        logPrint(0, "*%s: string is not a json object", "getStrOptionJsonFile");
        return -1;
    }
    if ((member = json_object_get(root, key)) == nullptr) {
        logPrint(LOG_LEVEL_VERBOSE, "*%s: json_object_get failed: field doesn't exist: %s\n", "getStrOptionJsonFile",
                 key);
        return -2;
    }
    if (!json_is_string(member)) {
        logPrint(0, "*%s: %s is not a string\n", "getStrOptionJsonFile", key);
        return -1;
    }
    size_t length = std::strlen(json_string_value(member));
    if (length >= size) {
        logPrint(0, "*%s: option name length %d > %d\n", "getStrOptionJsonFile", static_cast<int>(length + 1),
                 static_cast<int>(size));
        return 0;
    }
    char* copy = strdup(json_string_value(member));
    if (copy == nullptr) {
        logPrint(errno, "*getStrOptionJsonFile: malloc failed when parsing %s", key);
        return 1;
    }
    int result = 0;
    if (std::snprintf(buffer, size, "%s", trimInPlace(copy)) < 0) {
        logPrint(0, "*%s: snprintf failed\n", "getStrOptionJsonFile");
        result = 1;
    }
    std::free(copy);
    return result;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void readIntegerMember(const json_t* object, const char* key, long long* value, const char* message,
                       const char* name) {
    json_t* member = json_object_get(object, key);
    if (member == nullptr) return;
    if (!json_is_integer(member)) {
        logPrint(0, message, name);
        return;
    }
    *value = json_integer_value(member);
}

void readBooleanMember(const json_t* object, const char* key, unsigned char* value, const char* message,
                       const char* name) {
    json_t* member = json_object_get(object, key);
    if (member == nullptr) return;
    if (!json_is_boolean(member)) {
        logPrint(0, message, name);
        return;
    }
    *value = json_is_true(member) ? 1 : 0;
}
#pragma GCC diagnostic pop

bool readTextMember(const json_t* object, const char* key, char** field) {
    json_t* member = json_object_get(object, key);
    if (member == nullptr || json_is_null(member)) return true;
    char* copy = nullptr;
    if (getStringOption(&copy, key, member) != 0) return false;
    if (copy != nullptr && copy[0] == '\0') {
        std::free(copy);
        copy = nullptr;
    }
    std::free(*field);
    *field = copy;
    return true;
}
