#include "core/json_options.h"

#include <jansson.h>

#include "core/logging.h"

namespace {

constexpr const char* NOT_PRINTED = "(configuration string not printed)";

// Parses `jsonString` as an object; logs and returns null when it is not one.
json_t* loadObject(const char* jsonString, const char* callerName) {
    json_error_t error;
    json_t* root = json_loads(jsonString != nullptr ? jsonString : "", 0, &error);
    if (root == nullptr) {
        logPrint(0, "*%s: json_loads failed: (line %d: %s, jsonString: %s)\n", callerName, error.line, error.text,
                 NOT_PRINTED);
        return nullptr;
    }
    if (!json_is_object(root)) {
        logPrint(0, "*%s: invalid json object\n", callerName);
        json_decref(root);
        return nullptr;
    }
    return root;
}

}  // namespace

int getIntOptionJson(int* value, const char* key, const char* jsonString) {
    json_t* root = loadObject(jsonString, "getIntOptionJson");
    if (root == nullptr) return -1;
    json_t* member = json_object_get(root, key);
    int result = 0;
    if (member == nullptr) {
        result = -2;
    } else if (!json_is_integer(member)) {
        logPrint(0, "*%s: \"%s\" is not an integer\n", "getIntOptionJson", key);
        result = -1;
    } else {
        *value = static_cast<int>(static_cast<unsigned int>(json_integer_value(member)));
    }
    json_decref(root);
    return result;
}
