// The native network scripts as the stand-in carries them out. A script runs only when its
// preamble, libraries and transition guard are the host's texts byte for byte (the same
// constants, mesh_vpn/kernel_gateway/windows/libraries.h) with the trusted paths of this platform
// root, and its body is one of the fragments (fragments.h) with each hole of its kind; anything
// else is not one of them and is refused by the caller. What the libraries would do to Windows
// is done here for real, one function per library function, with the same step labels and texts:
//
//   registry journal   the key store's HKLM/SOFTWARE/Ostrevane/NativeForwarding, one atomic
//                      write per value ("REG_SZ" or "REG_DWORD", a line, the value)
//   transition mutex   flock on locks/Ostrevane-Native-Forwarding beside the platform root, in
//                      a root-owned 0700 directory checked before each wait, polled up to 30 s
//   adapters           links whose alias (the adapter name) ends with the lease identifier:
//                      device instance SWD\WINTUN\{GUID}, service wintun for a TUN link
//   addresses          netlink, IFA_F_NODAD; isolation: the forwarding sysctls at 0 and a
//                      forward chain of the owned table
//   firewall rules     table inet ostrevane_tun, the rule name as its comment, the group as the
//                      chain; other tables stand for the policy (an input chain dropping by
//                      policy; a drop rule on 10.77.0.0/24 for a blocking rule). libnftables,
//                      one JSON batch per change, never a command text
//   cleanup task       System32/Tasks/Ostrevane-<id>, root 0600
//   device removal     RTM_DELLINK
//
// The key store, the lock directory and the task files belong to the platform root's parent
// (the host's state root when the platform root is the default <state root>/sysroot).
//
// A failure is the transition guard's line: "label: message [Function line N type]", N the
// line of the failing statement in the received script; exit code 1.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "ostrevane_winshim/front_end.h"

namespace ostrevane_winshim::native {

// The outcome of a native network script; nullopt when `script` is not one.
std::optional<Outcome> run(std::string_view script, const std::filesystem::path& system_root);

}  // namespace ostrevane_winshim::native
