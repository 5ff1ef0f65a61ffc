#include "interfaces/tool_output.h"

#include <cstdio>
#include <cstdlib>

#include "core/command_runner.h"
#include "interfaces/interface_system.h"

namespace {

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool toolFailed(int status) {
    return status == COMMAND_FAILED || status == COMMAND_TIMED_OUT || status == COMMAND_STOPPED;
}

bool toolNotRun(int status) { return toolFailed(status) || status == COMMAND_NOT_FOUND; }

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string firstLine(std::string_view text) {
    return std::string(text.substr(0, text.find('\n')));
}

std::string lastLine(std::string_view text) {
    if (text.empty()) return {};
    if (text.back() == '\n') text.remove_suffix(1);
    size_t start = text.rfind('\n');
    std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    return std::string(line.substr(0, TOOL_LINE_MAX));
}

std::vector<std::string> blankFields(std::string_view line) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.emplace_back(line.substr(start, i - start));
    }
    return fields;
}

std::string cutField(std::string_view line, char delimiter, int number) {
    if (line.find(delimiter) == std::string_view::npos) return std::string(line);
    size_t start = 0;
    for (int field = 1; field < number; ++field) {
        size_t next = line.find(delimiter, start);
        if (next == std::string_view::npos) return {};
        start = next + 1;
    }
    size_t end = line.find(delimiter, start);
    return std::string(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

bool containsName(std::string_view line, std::string_view name) {
    if (name.empty()) return false;
    for (size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
        bool before = at > 0 && isNameCharacter(line[at - 1]);
        size_t end = at + name.size();
        bool after = end < line.size() && isNameCharacter(line[end]);
        if (!before && !after) return true;
    }
    return false;
}

bool containsNoCase(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (size_t at = 0; at + part.size() <= text.size(); ++at) {
        size_t i = 0;
        while (i < part.size() && lower(text[at + i]) == lower(part[i])) ++i;
        if (i == part.size()) return true;
    }
    return false;
}

std::vector<std::string> readTextLines(const char* path) {
    std::vector<std::string> lines;
    FILE* file = interfaceSystem().openFile(path);
    if (file == nullptr) return lines;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, file)) >= 0) {
        if (length > 0 && line[length - 1] == '\n') --length;
        lines.emplace_back(line, static_cast<size_t>(length));
    }
    std::free(line);
    std::fclose(file);
    return lines;
}
