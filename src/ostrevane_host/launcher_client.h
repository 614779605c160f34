// The launcher's side of the proof exchange: it asks the listener on the administration address
// for GET /api/launcher with a fresh nonce, accepts only the keyed hash that the proof key of
// this installation's `launcher-key` gives, and only then reads `setup-token` to build the page
// address. Anything else that answers is foreign at once; a listener that does not answer yet is
// asked again, with pauses of 100 ms doubling to 2 s, until the startup deadline.
//
//   auto page = launcher::launcher_client({"127.0.0.1", 58443}, admin_directory, now + 60s);
//   if (page) open(*page);   // "http://127.0.0.1:58443/" or ".../#setup=<43 characters>"
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/result.h"

namespace ostrevane_host::launcher {

// An IPv4 listener's address.
struct SocketAddress {
  std::string address;  // dotted decimal
  std::uint16_t port = 0;
  std::string text() const { return address + ":" + std::to_string(port); }
};

inline const SocketAddress kAdministrationAddress{"127.0.0.1", 58443};

struct LauncherError {
  enum class Kind { ForeignListener, NoAnswer, KeyUnreadable, SetupLinkUnreadable, LocalConnection };
  Kind kind;
  SocketAddress address;              // ForeignListener and NoAnswer
  std::optional<common::Error> cause;  // KeyUnreadable, SetupLinkUnreadable and LocalConnection
  std::string text() const;
  // The text as an error value, the cause's own chain kept after it for LocalConnection.
  common::Error error() const;
};

struct ClientTimings {
  std::chrono::steady_clock::duration request = std::chrono::seconds(5);  // connection, request and answer
  std::chrono::steady_clock::duration first_pause = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration longest_pause = std::chrono::seconds(2);
};

// The largest answer body the launcher reads.
inline constexpr std::size_t kAnswerLimit = 256;

// The pause before the next attempt after one that asked to be retried at `now`: none once `now`
// is past the deadline; otherwise the current pause (never beyond the deadline), and the pause
// doubles for the time after, up to `longest_pause`.
struct Backoff {
  std::chrono::steady_clock::duration pause;
  std::chrono::steady_clock::duration longest;
  std::optional<std::chrono::steady_clock::duration> after_retry(std::chrono::steady_clock::time_point now,
                                                                 std::chrono::steady_clock::time_point deadline);
};

// The page address once the listener at `address` proved to be the host of `directory`; runs
// to completion on a runtime of its own on the calling thread.
common::Result<std::string, LauncherError> launcher_client(const SocketAddress& address,
                                                           const std::filesystem::path& directory,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           const ClientTimings& timings = {});

}  // namespace ostrevane_host::launcher
