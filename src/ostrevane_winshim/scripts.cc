#include "ostrevane_winshim/scripts.h"

#include <string>

namespace ostrevane_winshim::scripts {
namespace {

// The text of a PowerShell single-quoted string that is the whole of `literal`: '' stands for
// one quote, a lone quote inside ends it early (nullopt).
std::optional<std::string> single_quoted(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') return std::nullopt;
  std::string text;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    if (literal[i] == '\'') {
      if (i + 2 >= literal.size() || literal[i + 1] != '\'') return std::nullopt;
      ++i;
    }
    text += literal[i];
  }
  return text;
}

}  // namespace

std::optional<Outcome> run(std::string_view script) {
  constexpr std::string_view kThrow = "throw ";
  if (script.starts_with(kThrow)) {
    if (auto message = single_quoted(script.substr(kThrow.size()))) return refused(*message);
  }
  return std::nullopt;
}

}  // namespace ostrevane_winshim::scripts
