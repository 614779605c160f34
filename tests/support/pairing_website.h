// The product website's side of an account link, for tests: a WebsiteServer whose pairing inbox
// holds one scripted registration (or nothing: 204), the four calls on that registration, an
// answer to the host report, and a test owner who types PINs on the website as the owner would,
// refused for good after five wrong ones.
//
//   support::PairingWebsite website({.challenge = support::PairingWebsite::challenge_for(identity, now + 300)});
//   ... the host shows a PIN and calls /ready ...
//   EXPECT_TRUE(website.owner_types(*website.ready_code()));   // the host's next verification: "verified"
//
// Each answer is held at most as long as the script says; the end releases every held answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/website_server.h"

namespace support {

struct PairingScript {
  // The inbox's answer while the registration is open (not confirmed, not expired); none: 204.
  std::optional<std::string> challenge = std::nullopt;
  std::chrono::milliseconds inbox_hold{0};  // each inbox answer comes this late (a long poll)
  // Verification calls answered "pending" at once; later ones wait for the owner (up to
  // `verification_hold`, then "pending").
  unsigned pending_answers = 0;
  std::chrono::milliseconds verification_hold{std::chrono::seconds(50)};
  unsigned linked_failures = 0;  // the linked call answers 503 this many times, then 204
  std::string host_id = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";  // what the confirmation names
};

class PairingWebsite {
 public:
  static constexpr unsigned kWrongPinLimit = 5;
  static constexpr std::string_view kRegistrationId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // 64 hexadecimal digits, upper case: the host must write them back in lower case.
  static constexpr std::string_view kReceiptDigest = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

  explicit PairingWebsite(PairingScript script);
  ~PairingWebsite();
  PairingWebsite(const PairingWebsite&) = delete;
  PairingWebsite& operator=(const PairingWebsite&) = delete;

  // A Challenge body for kRegistrationId and kReceiptDigest.
  static std::string challenge_for(std::string_view host_identity, std::uint64_t expires_at,
                                   std::string_view display_name = "Living room");

  std::string origin() const { return server_->origin(); }
  const std::string& certificate_pem() const { return server_->certificate_pem(); }
  std::vector<WebsiteRequest> requests() const { return server_->requests(); }
  // The arrival times of the requests whose path ends with `call` ("/requests", "/ready", ...).
  std::vector<std::chrono::steady_clock::time_point> arrivals(std::string_view call) const;
  std::size_t count(std::string_view call) const { return arrivals(call).size(); }

  // What the host's ready call gave: the code of its {"code":"dddd"} body (none before one came,
  // or when a body was not exactly that).
  std::optional<std::string> ready_code() const;
  std::vector<std::string> ready_bodies() const;
  // The owner types `pin` on the website: true when it is the code the host gave. After five
  // wrong PINs every PIN is refused, the right one too.
  bool owner_types(std::string_view pin);
  // The registration runs out: verification answers "expired", the inbox 204.
  void expire();
  // Replaces the inbox's answer (and opens the registration again).
  void set_challenge(std::optional<std::string> challenge);

 private:
  WebsiteAnswer answer(const WebsiteRequest& request);
  // Waits until `done` holds, the end comes, or `hold` passes; whether `done` holds.
  template <typename Done>
  bool hold(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds hold, Done done);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  PairingScript script_;
  bool ending_ = false;
  bool confirmed_ = false;
  bool expired_ = false;
  bool verified_ = false;
  unsigned wrong_pins_ = 0;
  unsigned pending_given_ = 0;
  unsigned linked_failed_ = 0;
  std::optional<std::string> ready_code_;
  std::vector<std::string> ready_bodies_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> arrivals_;
  std::unique_ptr<WebsiteServer> server_;  // last: it goes first, while the script still stands
};

}  // namespace support
