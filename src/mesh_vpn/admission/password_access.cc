#include "mesh_vpn/admission/password_access.h"

#include <argon2.h>

#include <charconv>

#include "common/base64.h"
#include "common/random.h"
#include "common/text_split.h"

namespace mesh_vpn::admission::password_access {

namespace {

constexpr std::string_view kInvalid = "Home access password verifier is invalid";

// A decimal without sign or leading zero that fits in 32 bits.
std::optional<std::uint32_t> decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "name=<decimal>".
std::optional<std::uint32_t> parameter(std::string_view text, std::string_view name) {
  if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != '=') return std::nullopt;
  return decimal(text.substr(name.size() + 1));
}

}  // namespace

std::optional<PhcVerifier> parse_phc(std::string_view text) {
  // "", variant, [version], costs, salt, digest.
  auto parts = common::text_split::split(text, '$');
  if (parts.size() != 5 && parts.size() != 6) return std::nullopt;
  if (!parts[0].empty()) return std::nullopt;
  PhcVerifier out;
  if (parts[1] == "argon2d") {
    out.variant = PhcVerifier::Variant::Argon2d;
  } else if (parts[1] == "argon2i") {
    out.variant = PhcVerifier::Variant::Argon2i;
  } else if (parts[1] == "argon2id") {
    out.variant = PhcVerifier::Variant::Argon2id;
  } else {
    return std::nullopt;
  }
  std::size_t next = 2;
  out.version = ARGON2_VERSION_10;
  if (parts.size() == 6) {
    auto version = parameter(parts[next++], "v");
    if (!version || (*version != ARGON2_VERSION_10 && *version != ARGON2_VERSION_13)) return std::nullopt;
    out.version = *version;
  }
  auto costs = common::text_split::split(parts[next++], ',');
  if (costs.size() != 3) return std::nullopt;
  auto memory = parameter(costs[0], "m");
  auto iterations = parameter(costs[1], "t");
  auto lanes = parameter(costs[2], "p");
  if (!memory || !iterations || !lanes) return std::nullopt;
  if (*lanes < ARGON2_MIN_LANES || *lanes > kMaxLanes) return std::nullopt;
  if (*iterations < ARGON2_MIN_TIME || *iterations > kMaxIterations) return std::nullopt;
  // Argon2 needs two blocks per slice and lane: 8 KiB a lane.
  if (*memory < 2 * ARGON2_SYNC_POINTS * *lanes || *memory > kMaxMemoryKib) return std::nullopt;
  out.memory_kib = *memory;
  out.iterations = *iterations;
  out.lanes = *lanes;
  auto salt = common::base64::decode(parts[next++], common::base64::kStandardNoPad);
  auto digest = common::base64::decode(parts[next], common::base64::kStandardNoPad);
  if (!salt || !digest || salt->size() < ARGON2_MIN_SALT_LENGTH || digest->size() < ARGON2_MIN_OUTLEN) {
    return std::nullopt;
  }
  out.salt = std::move(*salt);
  out.digest = std::move(*digest);
  return out;
}

bool matches(std::string_view password, const PhcVerifier& verifier) {
  if (password.size() > ARGON2_MAX_PWD_LENGTH) return false;
  std::vector<std::uint8_t> out(verifier.digest.size());
  std::vector<std::uint8_t> salt = verifier.salt;
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  // The library reads the password only (no clearing flag is set).
  context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = salt.data();
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = verifier.iterations;
  context.m_cost = verifier.memory_kib;
  context.lanes = verifier.lanes;
  context.threads = 1;  // the lanes one after the other on this blocking thread
  context.version = verifier.version;
  argon2_type type = verifier.variant == PhcVerifier::Variant::Argon2d   ? Argon2_d
                     : verifier.variant == PhcVerifier::Variant::Argon2i ? Argon2_i
                                                                        : Argon2_id;
  int code = argon2_verify_ctx(&context, reinterpret_cast<const char*>(verifier.digest.data()), type);
  common::random::wipe(out);
  // A mismatch, and any failure of the computation itself, is no match.
  return code == ARGON2_OK;
}

PasswordAttemptLimiter::PasswordAttemptLimiter() { clients_.reserve(kMaxClients); }

void PasswordAttemptLimiter::sweep(Clock::time_point now) {
  while (!window_.empty() && window_.front() <= now) window_.pop_front();
  while (!expiry_queue_.empty() && expiry_queue_.front().first <= now) {
    auto& [deadline, client] = expiry_queue_.front();
    auto record = clients_.find(client);
    if (record != clients_.end() && record->second.expiry == deadline) clients_.erase(record);
    expiry_queue_.pop_front();
  }
}

bool PasswordAttemptLimiter::check(std::string_view client, Clock::time_point now) {
  sweep(now);
  std::string key(client);
  std::uint64_t counted = in_flight(key);
  if (auto record = clients_.find(key); record != clients_.end()) counted += record->second.failures;
  if (counted >= kClientFailures) return true;
  if (window_.size() >= kWindowAttempts) return true;
  window_.push_back(now + kLifetime);
  ++in_flight_[std::move(key)];
  return false;
}

void PasswordAttemptLimiter::end_attempt(std::string_view client) {
  auto flying = in_flight_.find(std::string(client));
  if (flying == in_flight_.end()) return;
  if (--flying->second == 0) in_flight_.erase(flying);
}

std::uint32_t PasswordAttemptLimiter::in_flight(std::string_view client) const {
  auto flying = in_flight_.find(std::string(client));
  return flying == in_flight_.end() ? 0 : flying->second;
}

void PasswordAttemptLimiter::record_failure(std::string_view client, Clock::time_point now) {
  sweep(now);
  end_attempt(client);
  std::string key(client);
  if (auto record = clients_.find(key); record != clients_.end()) {
    if (record->second.failures != UINT32_MAX) ++record->second.failures;
    return;
  }
  if (clients_.size() >= kMaxClients) {
    while (!expiry_queue_.empty()) {
      auto [deadline, oldest] = std::move(expiry_queue_.front());
      expiry_queue_.pop_front();
      auto record = clients_.find(oldest);
      if (record != clients_.end() && record->second.expiry == deadline) {
        clients_.erase(record);
        break;
      }
    }
  }
  const auto expiry = now + kLifetime;
  clients_.emplace(key, Record{expiry, 1});
  expiry_queue_.emplace_back(expiry, std::move(key));
}

std::uint32_t PasswordAttemptLimiter::failures(std::string_view client) const {
  auto record = clients_.find(std::string(client));
  return record == clients_.end() ? 0 : record->second.failures;
}

PasswordAttempt::~PasswordAttempt() {
  if (!counts_) return;
  std::lock_guard lock(counts_->mutex);
  counts_->limiter.end_attempt(client_);
}

void PasswordAttempt::record_failure(PasswordAttemptLimiter::Clock::time_point now) {
  if (!counts_) return;
  auto counts = std::move(counts_);
  counts_.reset();
  std::lock_guard lock(counts->mutex);
  counts->limiter.record_failure(client_, now);
}

PasswordAccess::PasswordAccess()
    : gate_(std::make_shared<common::rt::Semaphore>(kGatePermits)), attempts_(std::make_shared<AttemptCounts>()) {}

std::shared_ptr<const PasswordVerifier> PasswordAccess::verifier() const {
  std::shared_lock lock(verifier_mutex_);
  return verifier_;
}

bool PasswordAccess::has_verifier() const { return verifier() != nullptr; }

bool PasswordAccess::verifier_is_current(std::uint64_t generation) const {
  auto current = verifier();
  return current && current->generation == generation;
}

std::optional<PasswordAttempt> PasswordAccess::begin_attempt(std::string_view client,
                                                             PasswordAttemptLimiter::Clock::time_point now) {
  std::lock_guard lock(attempts_->mutex);
  if (attempts_->limiter.check(client, now)) return std::nullopt;
  return PasswordAttempt(attempts_, std::string(client));
}

common::Result<void, VpnError> install_verifier(PasswordAccess& state, std::optional<std::string_view> verifier) {
  std::shared_ptr<PasswordVerifier> next;
  if (verifier) {
    if (!parse_phc(*verifier)) return std::unexpected(VpnError::config(std::string(kInvalid)));
    next = std::make_shared<PasswordVerifier>();
    next->verifier = std::make_shared<const std::string>(*verifier);
    common::random::fill(next->renewal_key);
  }
  std::unique_lock lock(state.verifier_mutex_);
  // Numbered under the lock, so that of two installs at once the later number is the one kept.
  if (next) next->generation = state.generation_.fetch_add(1);
  state.verifier_ = std::move(next);
  return {};
}

common::Result<std::shared_ptr<PasswordAccess>, VpnError> new_verifier_state(std::optional<std::string_view> verifier) {
  auto state = std::make_shared<PasswordAccess>();
  if (auto ok = install_verifier(*state, verifier); !ok) return std::unexpected(ok.error());
  return state;
}

common::Result<std::string, VpnError> hash_access_password(std::string_view password) {
  constexpr std::uint32_t kIterations = 2, kMemoryKib = 19'456, kLanes = 1, kSaltLength = 16, kDigestLength = 32;
  auto salt = common::random::bytes<kSaltLength>();
  std::string encoded(argon2_encodedlen(kIterations, kMemoryKib, kLanes, kSaltLength, kDigestLength, Argon2_id), '\0');
  if (password.size() > ARGON2_MAX_PWD_LENGTH) {
    return std::unexpected(VpnError::state("cannot protect the Home access password"));
  }
  int code = argon2id_hash_encoded(kIterations, kMemoryKib, kLanes, password.data(), password.size(), salt.data(),
                                   salt.size(), kDigestLength, encoded.data(), encoded.size());
  if (code != ARGON2_OK) return std::unexpected(VpnError::state("cannot protect the Home access password"));
  encoded.resize(encoded.find('\0'));  // the length counts the terminating zero
  return encoded;
}

}  // namespace mesh_vpn::admission::password_access
