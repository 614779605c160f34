// The scripts ostrevane-winshim recognises, each by its exact text, with what each does here.
// A script that none recognises is refused: nothing of it runs.
//
//   if (auto outcome = ostrevane_winshim::scripts::run(script)) return *outcome;
#pragma once

#include <optional>
#include <string_view>

#include "ostrevane_winshim/front_end.h"

namespace ostrevane_winshim::scripts {

// The outcome of a recognised script; nullopt for any other.
//   throw '<message>'   the launcher's failure line with the message ('' inside stands for ')
std::optional<Outcome> run(std::string_view script);

}  // namespace ostrevane_winshim::scripts
