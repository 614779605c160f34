// The password-access side of the Home host runtime: the Home host address that the password
// access view offers devices, made from the host's identity text, and the check of an offered
// access password against the stored Argon2 verifier, run as a job on the blocking pool.
//
//   auto address = password_access::host_address(runtime);   // none when it cannot be encoded
//   auto matched = password_access::verify_password("secret", "$argon2id$v=19$m=19456,t=2,p=1$...");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/home_runtime/password_verdict.h"

namespace common::rt {
class Runtime;
}
namespace mesh_vpn::admission::password_access {
class PasswordAccess;
}

namespace mesh_vpn::home_runtime::password_access {

// The Home host address of the runtime's host identity; when encoding fails it logs WARN "Home
// host address could not be encoded" with the error and offers none.
std::optional<std::string> host_address(const HomeHostRuntime& runtime);

// Which of the runtime's operation locks is the access-password change lock: a change of the
// access password holds its one permit from before it looks at the installed verifier until the
// change is installed and its password clients are disconnected, so changes never overlap.
inline constexpr std::size_t kAccessPasswordLock = 1;

// Writes `verifier` as `home-access-password.toml` in the runtime's state directory (atomically,
// mode 0600; the directory made, mode 0700, when missing), or removes that file when there is
// none (an absent file counts as removed).
// Blocking file work.
common::Result<void, VpnError> save_verifier(const std::filesystem::path& state_directory,
                                             std::optional<std::string_view> verifier);

// Installs `verifier` in the runtime (none: no access password), with a new renewal key and
// generation; the installed verifier stays when the new one does not read.
common::Result<void, VpnError> replace_verifier(HomeHostRuntime& runtime, std::optional<std::string_view> verifier);

// A candidate password as a device offered it: owned, and overwritten with zeros over its whole
// buffer when it goes, wherever that happens.
class CandidatePassword {
 public:
  // Takes the text, and wipes what a short text leaves in the moved-from string.
  explicit CandidatePassword(std::string&& text) : text_(std::move(text)) { wipe(text); }
  CandidatePassword(CandidatePassword&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  CandidatePassword& operator=(CandidatePassword&&) = delete;
  CandidatePassword(const CandidatePassword&) = delete;
  ~CandidatePassword() { wipe(text_); }
  std::string_view text() const { return text_; }

 private:
  static void wipe(std::string& text);
  std::string text_;
};

// Verifies `password` against an Argon2 verifier in PHC form ("$argon2id$v=19$m=…,t=…,p=…$salt$hash"),
// with the variant (argon2d, argon2i, argon2id), version and costs that the verifier names: true
// on a match, false otherwise. `State` "Home access password verifier is invalid" when the
// verifier does not read or names costs beyond the bounds of `parse_phc`; the password is then
// not examined.
common::Result<bool, VpnError> verify_password(std::string_view password, std::string_view verifier);

// One password check for the blocking pool: owns the password, a handle to the stored verifier
// and one permit of the caller's verification gate. Run once, it verifies and then, before it
// returns, gives the permit back, lets go of the verifier and wipes the password; a check dropped
// unrun does the same when its last copy goes. Copyable only because the pool stores jobs as
// std::function; all copies share one set of inputs, and a second run answers as an invalid
// verifier.
//
//   auto job = password_access::password_check(CandidatePassword(std::move(offered)), verifier,
//                                              std::move(*co_await gate.acquire()));
//   auto matched = co_await runtime.spawn_blocking(job);
class VerificationObserver;

class PasswordCheck {
 public:
  common::Result<bool, VpnError> operator()() const;

 private:
  struct Inputs;
  friend PasswordCheck password_check(CandidatePassword, std::shared_ptr<const std::string>,
                                      common::rt::Semaphore::Permit, std::shared_ptr<const VerificationObserver>);
  explicit PasswordCheck(std::shared_ptr<Inputs> inputs) : inputs_(std::move(inputs)) {}
  std::shared_ptr<Inputs> inputs_;
};

// Told, on the thread that verifies, when a verification begins (true) and ends (false), both
// while the gate's permit is held. A test seam; the admission paths pass none.
class VerificationObserver {
 public:
  virtual ~VerificationObserver() = default;
  virtual void verifying(bool begun) const = 0;
};

PasswordCheck password_check(CandidatePassword password, std::shared_ptr<const std::string> verifier,
                             common::rt::Semaphore::Permit permit,
                             std::shared_ptr<const VerificationObserver> observer = nullptr);

// One offered password as the admission paths check it, in this order: the attempt limiter
// (limited: no verification runs), one permit of the state's gate (at most two verifications of
// one holder at once), the Argon2 check on the runtime's blocking pool (never on a worker), and a
// mismatch counted against `client` at the time it is known. `State` "Home password verification
// gate closed", "Home password verification worker failed" (the pool dropped the job), or the
// verifier's own error; an attempt that ends so counts no failure.
boost::asio::awaitable<common::Result<PasswordVerdict, VpnError>> verify_offered_password(
    admission::password_access::PasswordAccess& access, common::rt::Runtime& runtime, std::string client,
    std::shared_ptr<const std::string> verifier, CandidatePassword password,
    std::shared_ptr<const VerificationObserver> observer = nullptr);

}  // namespace mesh_vpn::home_runtime::password_access
