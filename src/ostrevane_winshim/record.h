// The stand-in's record mode, for tests: when the platform root holds a directory
// `winshim-record` (root-owned or of this account, writable by nobody else, not a link), every
// start of a tool writes one record there, `call-<n>` (n from 1): NUL-separated entries
// "argv0=", "program=", "arg=" (each argument in order), "env=" (each variable in order) and,
// for an encoded PowerShell command, "script=" with its text.
//
// Tables in the same directory answer in the tool's place, one line each, "<tool> <value>"
// (<tool> the program's file name, icacls.exe, powershell.exe, ...):
//   code    the exit code
//   output  text for standard output (\n, \r, \t and \\ are escapes)
//   errors  text for standard error, the same way
//   flood   that many bytes "x" on standard output
//   orphan  a grandchild in a session of its own sleeps that many seconds, holding both streams
//   sleep   the tool sleeps that many seconds after writing
// A tool named in no table does what it does outside record mode.
//
//   if (auto answered = record::answer(invocation, argv[0], environ)) return *answered;
#pragma once

#include <filesystem>
#include <optional>

#include "ostrevane_winshim/front_end.h"

namespace ostrevane_winshim::record {

// The record directory under the platform root; nullopt when record mode is off.
std::optional<std::filesystem::path> directory(const std::filesystem::path& system_root);

// Records the start and answers from the tables; nullopt when no table names the tool (the
// tool then runs as usual). `script` is the decoded encoded command, if any.
std::optional<Outcome> answer(const std::filesystem::path& record_directory, const Invocation& invocation,
                              const char* argv0, char** environment, const std::optional<std::string>& script);

}  // namespace ostrevane_winshim::record
