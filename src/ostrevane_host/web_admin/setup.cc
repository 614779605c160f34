/*
 * Answers the first-run requests of the administration application and opens local sessions that
 * need no password. launcher_proof draws a setup token when a pending first run has none or an
 * expired one; the token goes to a file, while the answer carries only a proof. setup_password
 * exchanges that token for the owner's choice: it saves the choice on disk, switches the running
 * authentication state and then completes the setup. Both hold the launcher record's setup lock
 * across their blocking work, because the issuance is read before that work and changed after it.
 */
#include "ostrevane_host/web_admin/setup.h"

#include <openssl/mem.h>

#include <array>
#include <chrono>
#include <memory>

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/blake3.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/random.h"
#include "mesh_vpn/admission/password_access.h"
#include "ostrevane_host/admin_storage.h"
#include "ostrevane_host/launcher.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/blocking.h"
#include "ostrevane_host/web_admin/claim.h"
#include "ostrevane_host/web_admin/request_body.h"

namespace ostrevane_host::web_admin::setup {

namespace http = boost::beast::http;

namespace {

namespace log = common::log;
using namespace std::chrono_literals;

constexpr std::string_view kSetupTarget = "ostrevane_host::web_admin::setup";
constexpr std::string_view kClaimTarget = "ostrevane_host::web_admin::claim";
// Counted from a time read before the token file is written, so the write uses up part of it.
constexpr auto kTokenLifetime = 900s;

constexpr std::string_view kNotHere = "Choose administration access on the computer that runs Ostrevane.";
constexpr std::string_view kConfigured = "Administration access is already configured. Open Ostrevane again.";
constexpr std::string_view kLinkInvalid = "This setup link is no longer valid. Open Ostrevane again on this computer.";
constexpr std::string_view kNotSaved = "Administration access could not be saved. Nothing was changed; try again.";

Response bare(unsigned status, unsigned version) {
  Response response{static_cast<http::status>(status), version};
  response.content_length(0);
  return response;
}

std::string_view refusal_text(launcher::PasswordRefusal refusal) {
  switch (refusal) {
    case launcher::PasswordRefusal::TooShort: return "This password is too short. Use at least 12 characters.";
    case launcher::PasswordRefusal::TooLong:
      return "This password is too long. Use at most 256 bytes (256 plain letters, digits or symbols).";
    // Leaves the switch for the return below, which also serves a value outside the enumerators.
    case launcher::PasswordRefusal::NotText: break;
  }
  return "This password is not valid text. Use letters, digits and symbols.";
}

// 204 with the session cookie; 500 for a cookie text that is no valid header value.
Response with_cookie(const authentication::SecretText& cookie, unsigned version) {
  for (unsigned char c : cookie.view()) {
    // Passes 0x20 to 0x7e. A CR or LF would end the header line early and let the rest be read as
    // another header.
    if (c < 0x20 || c >= 0x7f) return bare(500, version);
  }
  Response response = bare(204, version);
  response.set(http::field::set_cookie, cookie.view());
  return response;
}

// A new token for the open first run: written to `setup-token`, then only its hash and expiry
// kept. The setup lock is held by the caller.
boost::asio::awaitable<common::Result<void, common::Error>> issue_token(AdminState& state,
                                                                        launcher::LauncherRecord& record,
                                                                        std::chrono::steady_clock::time_point now) {
  // Dropped before anything can fail: after an error no token is accepted, and the next
  // launcher_proof call finds no hash and tries again.
  record.issuance.token_hash.reset();
  std::array<std::uint8_t, 32> drawn{};
  common::random::fill(drawn);
  // 32 bytes make 43 characters without padding. Shared ownership keeps the text alive for the
  // write job independently of this coroutine.
  auto token = std::make_shared<const authentication::SecretText>(
      common::base64::encode(drawn, common::base64::kUrlSafeNoPad));
  common::random::wipe(drawn);
  // Covers the encoded text, the form in which the token is written to the file, not the 32 raw
  // bytes.
  const auto digest = common::Blake3::hash(
      std::span(reinterpret_cast<const std::uint8_t*>(token->view().data()), token->view().size()));
  auto write = [directory = record.directory, user = record.setup_user, token] {
    return claim::write_setup_token(directory, user, token->view());
  };
  auto written = co_await blocking::run(*state.blocking, std::move(write));
  token.reset();  // the job's copy goes with the job
  // The outer result tells whether the job gave an answer, the inner one whether the write
  // succeeded.
  if (!written) co_return std::unexpected(common::Error("setup link issuance stopped"));
  if (!*written) co_return std::unexpected((*written).error());
  // Set only after the write succeeded, so a stored hash means that its token reached the file.
  record.issuance.token_hash = digest;
  record.issuance.expiry = now + kTokenLifetime;
  co_return common::Result<void, common::Error>{};
}

// `text` as one word of a POSIX shell: single-quoted, each ' written as '\''.
std::string shell_word(std::string_view text) {
  // Inside single quotes a shell treats spaces, $ and backslashes literally, so only the quote
  // itself needs care: a'b becomes 'a'\''b', and empty text becomes ''.
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace

// For /srv/o/admin the result is: ostrevane-host --config '/srv/o/ostrevane-host.toml'
// configure-admin --no-password. The path must come without a trailing slash, since parent_path()
// would then strip only the slash.
std::string setup_command(const std::filesystem::path& administration_directory) {
  // `configure-admin` finds the administration directory beside the configuration it is given;
  // naming it makes the command right also for a host started with --config or as the service.
  const auto configuration = administration_directory.parent_path() / "ostrevane-host.toml";
  return "ostrevane-host --config " + shell_word(configuration.string()) + " configure-admin --no-password";
}

Response get_setup(AdminState& state, authentication::CookieSecurity security, unsigned version) {
  auto configured = authentication::administration_configured(*state.authentication);
  auto passwordless = authentication::local_without_password(*state.authentication);
  if (!configured || !passwordless) return bare(500, version);
  // Until the launcher finishes a first run on this platform, the command that does it; only to
  // this computer's own page, where it can be run (and a path of the host is no one else's).
  nlohmann::ordered_json command = nullptr;
  if (!*configured && security == authentication::CookieSecurity::Plain) {
    command = setup_command(state.administration_directory);
  }
  // `command` stays null once access is configured or when the cookie security is not plain, so a
  // client can see `required` true with no command beside it.
  nlohmann::ordered_json view{{"required", !*configured}, {"local_without_password", *passwordless}, {"command", command}};
  Response response{http::status::ok, version};
  response.set(http::field::content_type, "application/json");
  response.body() = view.dump();
  response.prepare_payload();
  return response;
}

// Gives a session to a loopback client while access without a password is chosen. The error values
// from the authentication calls are HTTP statuses and are passed on as they are.
Response local_session(AdminState& state, authentication::CookieSecurity security,
                       const boost::asio::ip::address& peer, const authentication::SessionHeaders& headers,
                       unsigned version) {
  if (security != authentication::CookieSecurity::Plain || !authentication::loopback_source(peer)) {
    return bare(403, version);
  }
  auto passwordless = authentication::local_without_password(*state.authentication);
  if (!passwordless) return bare(passwordless.error(), version);
  if (!*passwordless) return bare(403, version);
  // The last argument marks a read, not a write. A session that still holds is kept and answered
  // without a new cookie, so repeated calls do not pile up sessions.
  auto existing = authentication::check_session(*state.authentication, headers, security, false);
  if (existing) return bare(204, version);
  // Only 401 leads on to a new session; another failure is reported instead of being covered by a
  // fresh cookie.
  if (existing.error() != 401) return bare(existing.error(), version);
  auto cookie = authentication::issue_session(*state.authentication, security);
  if (!cookie) return bare(cookie.error(), version);
  Response response = bare(204, version);
  for (unsigned char c : cookie->view()) {
    if (c < 0x20 || c >= 0x7f) return bare(500, version);
  }
  response.set(http::field::set_cookie, cookie->view());
  return response;
}

common::Result<std::string, common::Error> hash_admin_password(std::string_view password) {
  auto verifier = mesh_vpn::admission::password_access::hash_access_password(password);
  if (!verifier) return std::unexpected(common::Error("cannot protect the administration password"));
  return std::move(*verifier);
}

// Hashes and saves in one blocking step, so it belongs on the blocking pool. No password means
// access without one; an empty view still counts as a password and is hashed. The verifier is
// returned for the caller to apply to the running state.
common::Result<std::optional<std::string>, common::Error> save_administration_choice(
    const std::filesystem::path& administration_directory, std::uint16_t port, std::optional<std::string_view> password) {
  std::optional<std::string> verifier;
  if (password) {
    auto hashed = hash_admin_password(*password);
    if (!hashed) return std::unexpected(hashed.error());
    verifier = std::move(*hashed);
  }
  // `verifier` is passed without a move because it is still needed for the return. The last field
  // is true exactly when no verifier is set.
  admin_storage::Configuration configuration{port, verifier, !password.has_value()};
  if (auto saved = admin_storage::save(administration_directory, configuration); !saved) {
    return std::unexpected(saved.error());
  }
  return verifier;
}

boost::asio::awaitable<Response> launcher_proof(ApiRequest request) {
  constexpr unsigned kVersion = 11;
  auto query = decode_query<LauncherQuery>(request.request.target());
  if (!query) co_return plain_text(query.error().status, std::move(query.error().body));
  if (!request.security || !request.remote) co_return bare(500, kVersion);
  if (*request.security != authentication::CookieSecurity::Plain || !authentication::loopback_source(*request.remote)) {
    co_return bare(403, kVersion);
  }
  auto state = request.state;
  const auto record = state->launcher_state;
  if (!record) co_return bare(404, kVersion);
  // The length is checked before decoding and the byte count after it, so the proof below covers
  // exactly 32 bytes.
  if (query->nonce.size() != launcher::kTokenLength) co_return bare(400, kVersion);
  auto nonce = common::base64::decode(query->nonce, common::base64::kUrlSafeNoPad);
  if (!nonce || nonce->size() != 32) co_return bare(400, kVersion);

  // Held through the issuing: of two simultaneous launcher calls, the second waits, finds the
  // fresh hash and leaves the token file alone.
  auto permit = co_await record->setup_lock.acquire();
  if (!permit) co_return bare(500, kVersion);
  // Read after the wait for the lock, which may have taken long enough for a token to expire.
  const auto now = state->clock->now();
  const auto& issuance = record->issuance;
  // A token issued at second 0 is kept at 899 and replaced at 900. A setup that is not pending
  // skips this and still gets its proof.
  if (issuance.state == launcher::SetupIssuance::State::Pending && (!issuance.token_hash || now >= issuance.expiry)) {
    auto issued = co_await issue_token(*state, *record, now);
    if (!issued) {
      permit->release();
      log::error(kSetupTarget, "the Ostrevane launcher could not be answered", {{"error", issued.error().full_text()}});
      co_return bare(500, kVersion);
    }
  }
  // Only a holder of the same key can compute this for the caller's nonce. It follows the issuing,
  // so a launcher that receives the proof during a pending setup can expect the token file to be
  // written.
  const auto proof = common::Blake3::keyed_hash(record->proof_key, *nonce);
  permit->release();
  co_return json_reply(nlohmann::ordered_json{{"proof", common::hex::encode(proof)}});
}

boost::asio::awaitable<Response> setup_password(ApiRequest request) {
  constexpr unsigned kVersion = 11;
  auto body = decode_json_body<SetupRequest>(content_type_of(request.request), request.request.body());
  // The received text holds the token and the password: overwritten once read.
  OPENSSL_cleanse(request.request.body().data(), request.request.body().size());
  if (!body) co_return plain_text(body.error().status, std::move(body.error().body));
  if (!request.security || !request.remote) co_return bare(500, kVersion);
  const auto security = *request.security;
  if (security != authentication::CookieSecurity::Plain || !authentication::loopback_source(*request.remote)) {
    co_return message_response(403, kNotHere);
  }
  auto state = request.state;
  const auto record = state->launcher_state;
  if (!record) co_return message_response(409, kConfigured);

  auto permit = co_await record->setup_lock.acquire();
  if (!permit) co_return message_response(500, kNotSaved);
  auto& issuance = record->issuance;
  // Tested before the token, so a repeated submission after a finished setup hears that access is
  // configured, not that its link is invalid.
  if (issuance.state == launcher::SetupIssuance::State::Complete) co_return message_response(409, kConfigured);
  if (!issuance.token_hash) co_return message_response(401, kLinkInvalid);
  if (!issuance.accepts(body->token.text(), state->clock->now())) {
    // A wrong guess ends the link too: the owner opens Ostrevane again for a new one.
    issuance.token_hash.reset();
    // A failed removal is only logged: with the hash gone, the token left in the file matches
    // nothing.
    if (auto removed = launcher::remove_setup_token(record->directory); !removed) {
      log::warn(kClaimTarget, "the refused setup link could not be removed", {{"error", removed.error().full_text()}});
    }
    co_return message_response(401, kLinkInvalid);
  }

  std::shared_ptr<const authentication::SecretText> password;
  // Checked after the token but without spending it: after a 422 the owner can correct the
  // password and submit the same link again until it expires.
  if (body->password) {
    auto checked = launcher::check_setup_password(std::string(body->password->text()));
    if (!checked) co_return message_response(422, refusal_text(checked.error()));
    password = std::make_shared<const authentication::SecretText>(std::move(*checked));
    body->password.reset();
  }
  // Captures copies and a shared password, so the job needs neither the request nor this
  // coroutine's locals.
  auto save = [directory = record->directory, port = state->port, password] {
    return save_administration_choice(directory, port,
                                      password ? std::optional<std::string_view>(password->view()) : std::nullopt);
  };
  auto saved = co_await blocking::run(*state->blocking, std::move(save));
  password.reset();
  // A failed save keeps the token hash, so the same link can be tried again.
  if (!saved || !*saved) co_return message_response(500, kNotSaved);
  // Follows the save, so a disk failure leaves the running access as it was. The two dereferences
  // unwrap the job's result and the save's result; what remains is the optional verifier, empty
  // for access without a password.
  if (!authentication::set_administration_access(*state->authentication, std::move(**saved))) {
    co_return message_response(500, kNotSaved);
  }
  // The permit moves into the call, so the lock is not given up between the save and the
  // completion. A leftover file is only a warning, since the choice is already saved and in force.
  if (auto removed = launcher::complete_setup(*record, std::move(*permit)); !removed) {
    log::warn(kSetupTarget, "the used setup link could not be removed", {{"error", removed.error().full_text()}});
  }
  auto cookie = authentication::issue_session(*state->authentication, security);
  if (!cookie) co_return message_response(500, kNotSaved);
  co_return with_cookie(*cookie, kVersion);
}

}  // namespace ostrevane_host::web_admin::setup
