// icacls as the host runs it, with its Linux effect. Two command lines only:
//   <directory> /inheritance:r /grant:r *<user>:(OI)(CI)F *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F /Q
//     the directory is given to <user> (chown), mode 0700, its default ACL and every access ACL
//     entry removed but a named user's search-only entry (so that a file's read grant below
//     keeps its way in);
//   <file> /grant *<user>:(R) /Q
//     <user> gets a named read entry on the file and a search entry on each ancestor directory it
//     could not search; nothing for the file's owner or root, who can read it already.
// A security identifier is S-1-5-18 or S-1-5-32-544 (root) or S-1-22-1-<uid>. A link in the
// path's place is never followed. Anything else exits 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrevane_winshim/front_end.h"

namespace ostrevane_winshim::icacls {

// The account a security identifier stands for here; nullopt for any other identifier.
std::optional<std::uint32_t> uid_of_sid(std::string_view sid);
// The identifier of an account: S-1-5-18 for root, else S-1-22-1-<uid>.
std::string sid_of_uid(std::uint32_t uid);

Outcome run(const std::vector<std::string>& arguments);

}  // namespace ostrevane_winshim::icacls
