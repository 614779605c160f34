// The scripts ostrevane-winshim recognises, each by its exact text, with what each does here.
// A script that none recognises is refused: nothing of it runs.
//
//   if (auto outcome = ostrevane_winshim::scripts::run(script)) return *outcome;
//   if (auto outcome = ostrevane_winshim::scripts::run_host(encoded_script)) return *outcome;
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrevane_winshim/front_end.h"

namespace ostrevane_winshim::scripts {

// The outcome of a recognised network-management script; nullopt for any other.
//   throw '<message>'   the launcher's failure line with the message ('' inside stands for ')
std::optional<Outcome> run(std::string_view script);

// The outcome of one of the host's own scripts (sent whole as -EncodedCommand); nullopt for any
// other:
//   the current user's identifier   S-1-5-18 as root, else S-1-22-1-<uid>
//   the administrator check         True when the effective user is root, else False
//   the error message box           zenity --error --no-markup with a desktop, else the text on
//                                   standard error
//   Start-Process ... -Verb RunAs   pkexec with the program and the words of its argument text (in
//                                   record mode, the record directory's `pkexec` when it has one)
//   a firewall run                  the same inside the firewall wrapper, and the LAN rule's
//                                   scripts (firewall.h)
struct Host {
  std::filesystem::path system_root;
  std::optional<std::filesystem::path> record_directory;
};
std::optional<Outcome> run_host(std::string_view script, const Host& host);

// A PowerShell single-quoted literal at the start of `text` (any of ' and U+2018..U+201B opens
// and closes it; one written twice stands for itself): its value and the bytes it takes.
std::optional<std::pair<std::string, std::size_t>> literal_at(std::string_view text);

}  // namespace ostrevane_winshim::scripts
