// The LAN administration rule's scripts as the stand-in carries them out. A script runs only
// when it is the host's prelude (the owned name and group, a program path, an empty or a whole
// scope), the shared library and one of the four bodies, byte for byte the texts of
// ostrevane_host/firewall_scripts.h; anything else is not one of them.
//
//   the firewall        table inet ostrevane, chain input (hook input, policy accept): the owned
//                       rule is `ip daddr A ip saddr N tcp dport 58443 accept` with the comment
//                       "name|group|program|profile|edge traversal"; ownership lives in that
//                       comment (nftables cannot match a program). Rules are inserted at the
//                       chain's head, ahead of whatever block follows them.
//   ActiveStore         the kernel's ruleset (libnftables, in this network namespace)
//   PersistentStore     System32/Firewall/PersistentStore.json of the platform root: the owned
//                       rules as nftables rule objects, for a boot to apply
//   the Private profile the key store (the platform root's parent) of HKLM
//                       SYSTEM/CurrentControlSet/Services/SharedAccess/Parameters/FirewallPolicy:
//                       StandardProfile's EnableFirewall and AllowLocalRules ("0" turns each off,
//                       on when absent) and LocalPolicyModifyState ("0", allowed, when absent)
//   network category    the key store's HKLM SOFTWARE/Microsoft/Windows NT/CurrentVersion/
//                       NetworkList/Interfaces/<interface name> value Category: "Private",
//                       "Public" or "DomainAuthenticated"; Public when absent
//
// A thrown text is the outcome's standard error with exit code 1, as the host's wrapper makes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "ostrevane_winshim/front_end.h"

namespace ostrevane_winshim::firewall {

inline constexpr std::string_view kTable = "ostrevane";
inline constexpr std::string_view kChain = "input";
inline constexpr std::string_view kPolicyKey = "SYSTEM/CurrentControlSet/Services/SharedAccess/Parameters/FirewallPolicy";
inline constexpr std::string_view kCategoryKey = "SOFTWARE/Microsoft/Windows NT/CurrentVersion/NetworkList/Interfaces";

// The persistent store of a platform root.
inline std::filesystem::path persistent_store(const std::filesystem::path& system_root) {
  return system_root / "System32" / "Firewall" / "PersistentStore.json";
}

// The outcome of a firewall script (the wrapper already taken off); nullopt for any other.
std::optional<Outcome> run(std::string_view script, const std::filesystem::path& system_root);

// The firewall's start at boot, as Windows loads its persistent store: the saved owned rule put
// back at the head of the chain, unless the kernel already holds exactly it (a second run adds
// nothing). A store that is a link, not root's, writable by others or not exactly the owned rule
// is refused with nothing applied (exit code 1); no store or an empty one applies nothing.
Outcome boot(const std::filesystem::path& system_root);
// The stand-in's one argument that runs `boot`.
inline constexpr std::string_view kBootArgument = "--firewall-boot";

}  // namespace ostrevane_winshim::firewall
