#pragma once

// The build record, filled in by the build from git and the date.
extern const char version[];
extern const char builddate[];
extern const char gitCommitDate[];
extern const char gitCommitShortHash[];
extern const char gitCommitAuthor[];
extern const char debugBuild[];
extern const char daemonBuild[];
