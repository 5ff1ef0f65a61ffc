#pragma once

// Reading tool output and small text files the way the agent's line filters read
// them: whole lines, awk-like fields, cut-like fields, grep-like context.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Room for a command text as it is logged.
constexpr size_t TOOL_COMMAND_TEXT_SIZE = 2048;
// Longest line a caller keeps from a tool (the runners' line buffer less its terminator).
constexpr size_t TOOL_LINE_MAX = 511;

// True when the tool could not be run at all (no pipe, no fork, no wait). A program
// that is missing or fails only gives no output, as it would in a pipeline.
bool toolFailed(int status);

// True when a tool did not do its work for a reason other than its own answer: it could
// not be run at all (toolFailed), or its program could not be run (exit status 127, an
// exec that failed). For callers that act on whether a tool ran.
bool toolNotRun(int status);

// The lines of a text, without their line feeds (no final empty line for a text
// that ends with one).
std::vector<std::string> splitLines(std::string_view text);

// The first and the last line of a text ("" without output); the last one cut to
// TOOL_LINE_MAX characters.
std::string firstLine(std::string_view text);
std::string lastLine(std::string_view text);

// Fields split on blanks and tabs, as awk splits them by default.
std::vector<std::string> blankFields(std::string_view line);

// Field `number` (from 1) of a line split on `delimiter`, as cut -f prints it: a line
// without the delimiter is printed whole; a missing field is empty.
std::string cutField(std::string_view line, char delimiter, int number);

// True when `line` holds `name` with no interface-name character on either side.
bool containsName(std::string_view line, std::string_view name);

// True when `text` holds `part`, letters compared without case.
bool containsNoCase(std::string_view text, std::string_view part);

// The lines of `lines` that match, each followed by up to `after` more lines, in
// order and each line at most once (grep -A).
template <class Match>
std::vector<std::string> withFollowingLines(const std::vector<std::string>& lines, int after, Match match) {
    std::vector<std::string> kept;
    size_t keepUntil = 0;  // lines before this index are already kept
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!match(lines[i])) continue;
        size_t from = i < keepUntil ? keepUntil : i;
        size_t to = i + static_cast<size_t>(after) + 1;
        if (to > lines.size()) to = lines.size();
        for (size_t j = from; j < to; ++j) kept.push_back(lines[j]);
        if (to > keepUntil) keepUntil = to;
    }
    return kept;
}

// The lines of a text file read through the interface system; none when it cannot
// be opened (as cat would print nothing).
std::vector<std::string> readTextLines(const char* path);
