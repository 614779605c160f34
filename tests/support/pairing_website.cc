/*
 * Plays the website for a host under test, answering each request from a script and a few flags
 * that one mutex guards. A registration moves through the calls: the inbox hands out the
 * challenge, the ready call stores a code, the test matches it through owner_types, and
 * verification and confirm then succeed. Held answers wait on one condition variable, which the
 * test's own calls and the destructor wake.
 */
#include "support/pairing_website.h"

#include <ctime>

#include <nlohmann/json.hpp>

namespace support {

namespace {

bool four_digits(std::string_view text) {
  return text.size() == 4 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The body of a ready call, when it is exactly {"code":"dddd"} written without spaces.
std::optional<std::string> code_of(const std::string& body) {
  const auto document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object() || document.size() != 1 || !document.contains("code") ||
      !document["code"].is_string()) {
    return std::nullopt;
  }
  auto code = document["code"].get<std::string>();
  // Rebuilding the body and comparing bytes refuses what the parser tolerates: {"code": "1234"}
  // parses well but fails for its space, as does a repeated key.
  if (!four_digits(code) || body != R"({"code":")" + code + R"("})") return std::nullopt;
  return code;
}

WebsiteAnswer with(unsigned status, std::string body = {}) {
  WebsiteAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  if (!answer.body.empty()) answer.headers.emplace_back("Content-Type", "application/json");
  return answer;
}

}  // namespace

PairingWebsite::PairingWebsite(PairingScript script) : script_(std::move(script)) {
  // The handler captures this and may run once the server exists, so the server is made after the
  // script and the state are in place.
  server_ = std::make_unique<WebsiteServer>([this](const WebsiteRequest& request) { return answer(request); });
}

PairingWebsite::~PairingWebsite() {
  {
    // Set under the mutex, so a waiter cannot test the flag, miss the notification and then sleep
    // on.
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
}

std::string PairingWebsite::challenge_for(std::string_view host_identity, std::uint64_t expires_at,
                                          std::string_view display_name) {
  nlohmann::ordered_json body{{"registration_id", kRegistrationId},
                              {"host_identity", host_identity},
                              {"receipt_digest", kReceiptDigest},
                              {"display_name", display_name},
                              {"expires_at", expires_at}};
  return body.dump();
}

template <typename Done>
bool PairingWebsite::hold(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds hold, Done done) {
  // The wait gives up the mutex, so other calls and the test can change the state meanwhile. The
  // end wakes it too, but counts as not done.
  return changed_.wait_for(lock, hold, [&] { return ending_ || done(); }) && !ending_ && done();
}

WebsiteAnswer PairingWebsite::answer(const WebsiteRequest& request) {
  const std::string_view target = request.target;
  std::unique_lock lock(mutex_);
  const auto call = target.substr(target.rfind('/'));
  // Noted before any hold, so the time is that of the arrival and not of the answer. The query is
  // cut: "/ready?x=1" counts as "/ready".
  arrivals_.emplace_back(std::string(call.substr(0, call.find('?'))), std::chrono::steady_clock::now());
  const bool registration = target.starts_with("/api/hosts/registrations/" + std::string(kRegistrationId) + "/");
  if (target.starts_with("/api/hosts/pairing/") && target.ends_with("/requests") && request.method == "GET") {
    // The condition is never true, so the full hold passes unless the end comes. The state is read
    // afterwards, so an expiry during the hold gives 204.
    hold(lock, script_.inbox_hold, [] { return false; });
    if (ending_) return with(503);
    if (!script_.challenge || confirmed_ || expired_) return with(204);
    return with(200, *script_.challenge);
  }
  if (registration && target.ends_with("/ready") && request.method == "POST") {
    // Kept before the check, so refused bodies are listed too; a refused one leaves an earlier
    // code in place.
    ready_bodies_.push_back(request.body);
    auto code = code_of(request.body);
    if (!code) return with(400, R"({"detail":"invalid code"})");
    ready_code_ = std::move(code);
    changed_.notify_all();
    return with(200, "{}");
  }
  if (registration && target.ends_with("/verification") && request.method == "GET") {
    if (expired_) return with(200, R"({"status":"expired"})");
    if (verified_) return with(200, R"({"status":"verified"})");
    // With pending_answers at 2, the first two calls get "pending" at once and the third waits,
    // unless the owner has already typed the right PIN.
    if (pending_given_ < script_.pending_answers) {
      ++pending_given_;
      return with(200, R"({"status":"pending"})");
    }
    hold(lock, script_.verification_hold, [&] { return verified_ || expired_; });
    if (expired_) return with(200, R"({"status":"expired"})");
    return with(200, verified_ ? R"({"status":"verified"})" : R"({"status":"pending"})");
  }
  if (registration && target.ends_with("/confirm") && request.method == "POST") {
    if (!verified_ || expired_) return with(409, R"({"detail":"registration is not verified"})");
    confirmed_ = true;
    return with(200, nlohmann::json{{"host_id", script_.host_id}}.dump());
  }
  if (registration && target.ends_with("/linked") && request.method == "POST") {
    if (linked_failed_ < script_.linked_failures) {
      ++linked_failed_;
      return with(503);
    }
    return with(204);
  }
  if (target.starts_with("/api/hosts/") && target.find("/metadata") != std::string_view::npos && request.method == "POST") {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    return with(200, nlohmann::json{{"allowed_device_identities", nlohmann::json::array()},
                                    {"expires_at", now + 3600},
                                    {"pending_relays", false}}
                         .dump());
  }
  return with(404, R"({"detail":"not found"})");
}

std::vector<std::chrono::steady_clock::time_point> PairingWebsite::arrivals(std::string_view call) const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const auto& [name, at] : arrivals_)
    if (name == call) times.push_back(at);
  return times;
}

std::optional<std::string> PairingWebsite::ready_code() const {
  std::lock_guard lock(mutex_);
  return ready_code_;
}

std::vector<std::string> PairingWebsite::ready_bodies() const {
  std::lock_guard lock(mutex_);
  return ready_bodies_;
}

bool PairingWebsite::owner_types(std::string_view pin) {
  std::lock_guard lock(mutex_);
  // A PIN typed before any code has come is refused without counting as wrong.
  if (wrong_pins_ >= kWrongPinLimit || !ready_code_) return false;
  if (pin != *ready_code_) {
    ++wrong_pins_;
    return false;
  }
  verified_ = true;
  changed_.notify_all();
  return true;
}

void PairingWebsite::expire() {
  {
    std::lock_guard lock(mutex_);
    expired_ = true;
  }
  changed_.notify_all();
}

void PairingWebsite::set_challenge(std::optional<std::string> challenge) {
  std::lock_guard lock(mutex_);
  script_.challenge = std::move(challenge);
  // The recorded bodies and arrivals stay, so counts run on across registrations.
  confirmed_ = expired_ = verified_ = false;
  wrong_pins_ = pending_given_ = linked_failed_ = 0;
  ready_code_.reset();
}

}  // namespace support
