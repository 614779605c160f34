#include "mesh_vpn/host_pairing/account_link.h"

#include <openssl/rand.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/storage/account_binding.h"

namespace mesh_vpn::host_pairing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAccountLinkTarget = "mesh_vpn::host_pairing";
constexpr auto kFirstAcknowledgementWait = 1s;
constexpr auto kLongestAcknowledgementWait = 30s;
constexpr auto kShortestPendingCall = 1s;

VpnError link_failure(std::string_view text) { return VpnError::from_message(std::string(text)); }

// The pairing state directory, or "pairing state directory unavailable" when none is set.
common::Result<std::filesystem::path, VpnError> state_directory(const Pass& pass) {
  auto directory = pairing_configuration::lock(*pass.pairing);
  if (!directory) return std::unexpected(std::move(directory.error()));
  if (!*directory) return std::unexpected(link_failure("pairing state directory unavailable"));
  return std::move(**directory);
}

// Seconds from `now` to `expires_at`, 0 when it is not later.
std::uint64_t remaining_seconds(std::uint64_t expires_at, std::uint64_t now) { return expires_at > now ? expires_at - now : 0; }

// The request's code: the stored one when the file holds this very request, else a new one.
// Either way the file is written (again) with it.
asio::awaitable<common::Result<std::string, VpnError>> code_for(const Pass& pass, const std::filesystem::path& directory,
                                                               const api::AcceptedRequest& request) {
  // Jobs are named before they are awaited: g++ 12 destroys a capturing lambda that is a
  // temporary of a co_await expression twice.
  auto read_job = [directory, clock = pass.wall_clock] { return storage::pairing_code::read(directory, clock); };
  auto stored = co_await pass.runtime->spawn_blocking(std::move(read_job));
  if (!stored) co_return std::unexpected(link_failure("pairing code storage interrupted"));
  if (!*stored) co_return std::unexpected(std::move(stored->error()));
  std::string code;
  if (const auto& record = **stored;
      record && record->registration_id == request.registration_id && record->expires_at == request.expires_at) {
    code = record->verification_code;
  } else {
    auto drawn = draw_verification_code();
    if (!drawn) co_return std::unexpected(std::move(drawn.error()));
    code = std::move(*drawn);
  }
  storage::pairing_code::Record record{request.registration_id, code, request.expires_at};
  auto write_job = [directory, record = std::move(record)] { return storage::pairing_code::write(directory, record); };
  auto written = co_await pass.runtime->spawn_blocking(std::move(write_job));
  if (!written) co_return std::unexpected(link_failure("pairing code storage interrupted"));
  if (!*written) co_return std::unexpected(std::move(written->error()));
  co_return code;
}

void notify(const Pass& pass) {
  if (pass.status) pass.status->notify_observer();
}

}  // namespace

std::uint32_t reduce_verification_word(std::uint32_t x, const std::function<std::uint32_t()>& y) {
  // Lemire's multiply-and-shift: the high word of x * 10000 is the code; a low word in the last
  // 10000 values of the range is refined by the next word, which keeps the draw exactly uniform.
  constexpr std::uint64_t kRange = 10000;
  const std::uint64_t m = std::uint64_t{x} * kRange;
  auto code = static_cast<std::uint32_t>(m >> 32);
  const auto lo = static_cast<std::uint32_t>(m);
  if (lo > static_cast<std::uint32_t>(0x1'0000'0000ULL - kRange)) {
    const std::uint64_t carry = (std::uint64_t{y()} * kRange) >> 32;
    if (std::uint64_t{lo} + carry >= 0x1'0000'0000ULL) ++code;
  }
  return code;
}

common::Result<std::string, VpnError> draw_verification_code() {
  bool available = true;
  auto word = [&available] {
    std::uint8_t bytes[4] = {};
    if (RAND_bytes(bytes, sizeof bytes) != 1) available = false;
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
  };
  const std::uint32_t first = word();
  const std::uint32_t code = reduce_verification_word(first, word);
  if (!available) return std::unexpected(link_failure("secure verification code generation unavailable"));
  return fmt::format("{:04}", code);
}

asio::awaitable<common::Result<void, VpnError>> clear_pending_pairing(Pass pass) {
  auto directory = pairing_configuration::lock(*pass.pairing);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  if (*directory) {
    auto remove_job = [directory = **directory] { return storage::pairing_code::remove(directory); };
    auto removed = co_await pass.runtime->spawn_blocking(std::move(remove_job));
    if (!removed) co_return std::unexpected(link_failure("pairing display cleanup interrupted"));
    if (!*removed) co_return std::unexpected(std::move(removed->error()));
  }
  notify(pass);
  co_return common::Result<void, VpnError>{};
}

asio::awaitable<common::Result<status::LinkedAccount, VpnError>> confirm_link(Pass pass,
                                                                            api::AcceptedRequest request) {
  auto host_id = co_await api::confirm_registration(pass.caller, request);
  if (!host_id) co_return std::unexpected(std::move(host_id.error()));

  config::AppConfig linked = *pass.config;
  linked.ostrevane = config::OstrevaneHostConfig{.host_id = *host_id, .display_name = request.display_name};
  if (auto checked = linked.validate(); !checked) co_return std::unexpected(std::move(checked.error()));
  auto directory = state_directory(pass);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  auto save_job = [directory = *directory, linked = std::move(linked)] {
    return storage::account_binding::write(directory, linked);
  };
  auto saved = co_await pass.runtime->spawn_blocking(std::move(save_job));
  if (!saved) co_return std::unexpected(link_failure("account configuration save interrupted"));
  if (!*saved) co_return std::unexpected(std::move(saved->error()));

  // The binding is saved: the website is told so until the registration itself runs out.
  auto now = pass.wall_clock();
  if (!now) co_return std::unexpected(std::move(now.error()));
  const auto deadline =
      pass.clock->now() + std::chrono::seconds(static_cast<std::int64_t>(remaining_seconds(request.expires_at, *now)));
  common::rt::Clock::Duration wait = kFirstAcknowledgementWait;
  for (;;) {
    auto acknowledged = co_await api::acknowledge_link(pass.caller, request, *pass.clock, deadline);
    if (!acknowledged) co_return std::unexpected(std::move(acknowledged.error()));
    if (*acknowledged == api::LinkAcknowledgement::Acknowledged) {
      co_return status::LinkedAccount{.display_name = request.display_name, .host_id = *host_id};
    }
    const auto left = std::max(deadline - pass.clock->now(), common::rt::Clock::Duration::zero());
    if (left == common::rt::Clock::Duration::zero()) {
      co_return std::unexpected(link_failure(
          "The account link was saved, but its acknowledgement deadline expired. Restart Ostrevane to load the saved link."));
    }
    common::log::warn(kAccountLinkTarget, "Ostrevane saved account acknowledgement interrupted; retrying");
    co_await pass.clock->sleep_until(pass.clock->now() + std::min(wait, left));
    wait = std::min<common::rt::Clock::Duration>(2 * wait, kLongestAcknowledgementWait);
  }
}

asio::awaitable<common::Result<std::optional<status::LinkedAccount>, VpnError>> run(Pass pass) {
  using Outcome = common::Result<std::optional<status::LinkedAccount>, VpnError>;
  auto fetched = co_await api::fetch_pairing_request(pass.caller);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (!*fetched) co_return Outcome{};
  const api::AcceptedRequest& request = **fetched;

  auto now = pass.wall_clock();
  if (!now) co_return std::unexpected(std::move(now.error()));
  const std::uint64_t remaining = remaining_seconds(request.expires_at, *now);
  if (!(request.expires_at > *now) || remaining > kLongestLifetimeSeconds) {
    co_return std::unexpected(link_failure("invalid account registration lifetime"));
  }
  auto directory = state_directory(pass);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  auto code = co_await code_for(pass, *directory, request);
  if (!code) co_return std::unexpected(std::move(code.error()));

  pass.pairing->set_pending_account_pairing(status::PendingAccountPairing{
      .display_name = request.display_name,
      .verification_code = *code,
      .registration_id = request.registration_id,
      .expires_at = request.expires_at,
      .deadline = std::chrono::system_clock::now() + std::chrono::seconds(static_cast<std::int64_t>(remaining))});
  notify(pass);

  if (auto acknowledged = co_await api::acknowledge_pin(pass.caller, request, *code); !acknowledged) {
    co_return std::unexpected(std::move(acknowledged.error()));
  }
  // The website holds each verification call until something changes (a long poll): the next
  // call follows at once. One that answers "pending" at once is asked again a second after the
  // last call began, not in a spin.
  for (;;) {
    const auto asked = pass.clock->now();
    auto verification = co_await api::poll_verification(pass.caller, request);
    if (!verification) co_return std::unexpected(std::move(verification.error()));
    if (*verification == api::Verification::Pending) {
      if (const auto next = asked + kShortestPendingCall; pass.clock->now() < next) co_await pass.clock->sleep_until(next);
      continue;
    }
    if (*verification == api::Verification::Expired) {
      pass.pairing->set_pending_account_pairing(std::nullopt);
      if (auto cleared = co_await clear_pending_pairing(pass); !cleared) co_return std::unexpected(std::move(cleared.error()));
      co_return Outcome{};
    }
    auto linked = co_await confirm_link(pass, request);
    if (!linked) co_return std::unexpected(std::move(linked.error()));
    co_return std::optional<status::LinkedAccount>(std::move(*linked));
  }
}

}  // namespace mesh_vpn::host_pairing
