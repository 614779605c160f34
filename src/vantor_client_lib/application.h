// What the application installs for each registered identity besides its events handler: the
// receiver of live-session payloads and the budgets that pace the identity's traffic (made by the
// send path's pacing for each registration), and the hook that prepares a relay's underlay.
//
//   manager->set_live_sink(identity, std::make_shared<MySink>(), policy);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace relay_lib::transport::quic_client {
class QuicClient;
}

namespace vantor_client_lib {

// One payload of a live session, handed to the recipient identity's sink.
struct ReceivedPayload {
  std::string sender;
  relay_lib::crypto::asymmetric::IdentityText recipient;
  std::vector<std::uint8_t> payload;
  // The key of the authenticated peer session it came over; none for a delivery without one.
  std::optional<std::array<std::uint8_t, 32>> session_key{};
};

class LiveReceiveSink {
 public:
  virtual ~LiveReceiveSink() = default;
  // False when the sink cannot take the payload.
  virtual bool deliver(ReceivedPayload item) = 0;
};

// What a relay's bandwidth assignment asks of one pacing budget: a rate and the work quantum.
struct PacingPolicy {
  std::uint64_t bytes_per_second = 0;
  std::uint32_t work_quantum_bytes = 0;
  friend bool operator==(const PacingPolicy&, const PacingPolicy&) = default;
};

// The per-identity pacing states; the manager holds them for each registration. Each holds one
// budget per relay connection, named by the connection's budget identifier. Setting a budget's
// policy (none: unpaced) logs INFO "Effective bandwidth policy changed" when the identity's
// effective policy changes; that is the implementation's.
class UploadPacing {
 public:
  virtual ~UploadPacing() = default;
  // The budget's first two counters, read under its lock.
  virtual std::pair<std::uint64_t, std::uint64_t> snapshot() const = 0;
  virtual void apply_assignment(std::uint64_t budget_id, std::optional<PacingPolicy> policy) = 0;
};
// How the download rate admission of one received payload ended: admitted, or expired (the
// deadline came first).
enum class DownloadAdmission : std::uint8_t { Admitted, Expired };

class DownloadPacing {
 public:
  virtual ~DownloadPacing() = default;
  virtual void apply_assignment(std::uint64_t budget_id, std::optional<PacingPolicy> policy) = 0;
  // Waits until the identity's assigned download rate admits `bytes` received bytes, or until
  // `deadline` on `clock`; a pacing failure's text. The rate's own wait belongs to the pacing of
  // the send path; a pacing state without one admits every payload at once.
  virtual boost::asio::awaitable<common::Result<DownloadAdmission, std::string>> wait_for_admission(
      std::uint64_t bytes, common::rt::Clock::Instant deadline, common::rt::Clock& clock) {
    (void)bytes, (void)deadline, (void)clock;
    co_return DownloadAdmission::Admitted;
  }
  // The admission when it needs no wait, taken at once; none when it would wait (nothing was
  // taken then, and the caller waits with wait_for_admission). A pacing state that only
  // overrides the wait keeps this default, so that its wait is never skipped.
  virtual std::optional<common::Result<DownloadAdmission, std::string>> admit_at_once(std::uint64_t bytes) {
    (void)bytes;
    return std::nullopt;
  }
};
class PacingFactory {
 public:
  virtual ~PacingFactory() = default;
  virtual std::shared_ptr<DownloadPacing> download(std::string_view identity) = 0;
  virtual std::shared_ptr<UploadPacing> upload(std::string_view identity) = 0;
};

// The application's preparation of a relay's network path, awaited before the pool dials it,
// and its own way of connecting a relay transport.
class RelayUnderlayHook {
 public:
  virtual ~RelayUnderlayHook() = default;
  virtual boost::asio::awaitable<common::Result<void, std::string>> prepare(std::string relay_key) = 0;
  virtual boost::asio::awaitable<common::Result<std::shared_ptr<relay_lib::transport::quic_client::QuicClient>, std::string>>
  connect(std::string address) = 0;
};

}  // namespace vantor_client_lib
