#include "mesh_vpn/home_runtime/password_access.h"

#include <mutex>

#include "common/log.h"
#include "common/random.h"
#include "common/result.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/wire/home_host_address.h"

namespace mesh_vpn::home_runtime::password_access {

namespace {
constexpr std::string_view kTarget = "mesh_vpn::home_runtime::password_access";
}  // namespace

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
};

common::Result<bool, VpnError> PasswordCheck::operator()() const {
  std::unique_lock lock(inputs_->mutex);
  std::optional<Inputs::Held> held(std::move(inputs_->held));
  inputs_->held.reset();
  lock.unlock();
  if (!held || !held->verifier) return std::unexpected(VpnError::state("Home access password verifier is invalid"));
  auto matched = verify_password(held->password.text(), *held->verifier);
  held.reset();  // the password is wiped, the verifier let go, the permit given back
  return matched;
}

PasswordCheck password_check(CandidatePassword password, std::shared_ptr<const std::string> verifier,
                             common::rt::Semaphore::Permit permit) {
  auto inputs = std::make_shared<PasswordCheck::Inputs>();
  inputs->held.emplace(PasswordCheck::Inputs::Held{std::move(permit), std::move(verifier), std::move(password)});
  return PasswordCheck(std::move(inputs));
}

}  // namespace mesh_vpn::home_runtime::password_access
