// What the relay client tells the application: the `NetworkEvents` handler that each registered
// identity gives (its operations in slot order), the `NetworkEvent` it raises, and the records of
// notifications and messages. Every call reaches the handler through the events dispatcher, one
// at a time and never inside a lock of the relay client: the events in their queue order, the
// diagnostics in theirs whenever no event waits.
//
//   class Handler : public events::NetworkEvents { ... };
//   manager->register_identity(key, std::make_shared<Handler>());
//   std::visit(overloaded{...}, event.value);     // event.index(): 0 ConnectivityChanged ... 8 Error
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "relay_lib/pow/difficulty.h"

namespace vantor_client_lib::events {

struct NetworkEvent {
  struct ConnectivityChanged {};
  // The relay's bandwidth assignment as the application reads it; all zero when none applies.
  struct BandwidthAssignment {
    std::string relay;
    relay_lib::pow::difficulty::Difficulty difficulty{};
    std::uint64_t assigned_bytes_per_second = 0;
    std::uint64_t upload_bytes_per_second = 0;
    std::uint64_t download_bytes_per_second = 0;
    std::uint64_t assignment_generation = 0;
    std::uint32_t work_quantum_bytes = 0;
    bool cooperative_pacing = false;
  };
  struct AnnounceStarted {};
  struct RouteNotice {
    std::string relay;
    std::uint64_t connect_millis = 0;
  };
  struct RelayDisconnected {
    std::string relay;
  };
  struct ConnectFailed {
    std::string relay;
    std::string error;
  };
  struct MaintenanceReport {
    std::uint64_t count = 0;
  };
  struct RelayNotice {
    std::string kind;
    std::string node_type;
    std::string short_identity;
  };
  struct Error {
    std::string text;
  };

  std::variant<ConnectivityChanged, BandwidthAssignment, AnnounceStarted, RouteNotice, RelayDisconnected,
               ConnectFailed, MaintenanceReport, RelayNotice, Error>
      value;

  std::size_t index() const { return value.index(); }
};

// What `on_notify` is offered: a signal text or a chat message's content, with the bytes that go
// with it (a chat message's id; empty for signals).
struct Notification {
  std::variant<std::string, std::vector<std::uint8_t>> content{};
  std::vector<std::uint8_t> data{};
  std::string sender{};
  std::string target{};  // empty: every registered identity
  std::uint64_t value = 0;
};

// An application message delivered to `on_message`.
struct Message {
  std::string sender{};
  std::vector<std::uint8_t> payload{};
  std::uint64_t value = 0;
};

class NetworkEvents {
 public:
  virtual ~NetworkEvents() = default;
  // Whether this handler took the notification.
  virtual bool on_notify(const Notification& notification) = 0;
  virtual void on_message(const Message& message) = 0;
  virtual void on_event(const NetworkEvent& event) = 0;
  virtual void on_diagnostic(std::string_view line) = 0;
  // `code` is 0, 1 or 2.
  virtual void on_message_status(std::string_view message_id, std::uint8_t code) = 0;
  virtual void on_connectivity_changed() = 0;
};

}  // namespace vantor_client_lib::events
