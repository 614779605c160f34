#include "mesh_vpn/home_runtime/password_access.h"

#include <mutex>

#include "common/log.h"
#include "common/random.h"
#include "common/result.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/storage/home_settings.h"
#include "platform/private_file.h"
#include "mesh_vpn/wire/home_host_address.h"

namespace mesh_vpn::home_runtime::password_access {

namespace {
constexpr std::string_view kTarget = "mesh_vpn::home_runtime::password_access";
}  // namespace

common::Result<void, VpnError> save_verifier(const std::filesystem::path& state_directory,
                                             std::optional<std::string_view> verifier) {
  // A host that has not written its Home state yet has no directory for it: a first password
  // makes it, as the device registry's first write does.
  if (verifier) {
    if (auto made = platform::private_file::create_private_directories(state_directory); !made) {
      return std::unexpected(VpnError::io(made.error().error));
    }
  }
  return storage::home_settings::store_access_password(state_directory, verifier);
}

common::Result<void, VpnError> replace_verifier(HomeHostRuntime& runtime, std::optional<std::string_view> verifier) {
  if (!runtime.access_password) return std::unexpected(VpnError::state("Home access password state is unavailable"));
  return admission::password_access::install_verifier(*runtime.access_password, verifier);
}

std::optional<std::string> host_address(const HomeHostRuntime& runtime) {
  auto address = wire::home_host_address::encode(runtime.host_identity);
  if (!address) {
    common::log::warn(kTarget, "Home host address could not be encoded", {{"error", address.error().text()}});
    return std::nullopt;
  }
  return std::move(*address);
}

void CandidatePassword::wipe(std::string& text) {
  // The whole buffer, also what lies past the text (an earlier, longer content).
  text.resize(text.capacity());
  common::random::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

common::Result<bool, VpnError> verify_password(std::string_view password, std::string_view verifier) {
  auto parsed = admission::password_access::parse_phc(verifier);
  if (!parsed) return std::unexpected(VpnError::state("Home access password verifier is invalid"));
  return admission::password_access::matches(password, *parsed);
}

struct PasswordCheck::Inputs {
  struct Held {
    common::rt::Semaphore::Permit permit;
    std::shared_ptr<const std::string> verifier;
    CandidatePassword password;
  };
  std::mutex mutex;
  std::optional<Held> held;
  std::shared_ptr<const VerificationObserver> observer;
};

common::Result<bool, VpnError> PasswordCheck::operator()() const {
  std::unique_lock lock(inputs_->mutex);
  std::optional<Inputs::Held> held(std::move(inputs_->held));
  inputs_->held.reset();
  lock.unlock();
  if (!held || !held->verifier) return std::unexpected(VpnError::state("Home access password verifier is invalid"));
  if (inputs_->observer) inputs_->observer->verifying(true);
  auto matched = verify_password(held->password.text(), *held->verifier);
  if (inputs_->observer) inputs_->observer->verifying(false);
  held.reset();  // the password is wiped, the verifier let go, the permit given back
  return matched;
}

PasswordCheck password_check(CandidatePassword password, std::shared_ptr<const std::string> verifier,
                             common::rt::Semaphore::Permit permit, std::shared_ptr<const VerificationObserver> observer) {
  auto inputs = std::make_shared<PasswordCheck::Inputs>();
  inputs->observer = std::move(observer);
  inputs->held.emplace(PasswordCheck::Inputs::Held{std::move(permit), std::move(verifier), std::move(password)});
  return PasswordCheck(std::move(inputs));
}

boost::asio::awaitable<common::Result<PasswordVerdict, VpnError>> verify_offered_password(
    admission::password_access::PasswordAccess& access, common::rt::Runtime& runtime, std::string client,
    std::shared_ptr<const std::string> verifier, CandidatePassword password,
    std::shared_ptr<const VerificationObserver> observer) {
  using Clock = admission::password_access::PasswordAttemptLimiter::Clock;
  auto attempt = access.begin_attempt(client, Clock::now());
  if (!attempt) co_return PasswordVerdict::Limited;
  auto gate = access.gate();
  auto permit = co_await gate->acquire();
  if (!permit) co_return std::unexpected(VpnError::state("Home password verification gate closed"));
  auto check = password_check(std::move(password), std::move(verifier), std::move(*permit), std::move(observer));
  auto done = co_await runtime.spawn_blocking(std::move(check));
  if (!done) co_return std::unexpected(VpnError::state("Home password verification worker failed"));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  if (**done) co_return PasswordVerdict::Matched;
  attempt->record_failure(Clock::now());
  co_return PasswordVerdict::Mismatched;
}

}  // namespace mesh_vpn::home_runtime::password_access
