/*
 * Blocks the calling thread while a single coroutine talks to the listener on a private
 * `io_context`. `client` repeats `attempt` until the listener is verified, something foreign
 * answers, a failure makes further tries pointless, or `Backoff` grants no more pauses. Network
 * errors travel as values in `AttemptOutcome` rather than as exceptions, so they can be sorted
 * into retry and foreign. The setup token is read after a `Verified` outcome and not before, and
 * that order must stay.
 */
#include "ostrevane_host/launcher_client.h"

#include <openssl/mem.h>

#include <array>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/base64.h"
#include "common/blake3.h"
#include "common/hex.h"
#include "common/random.h"
#include "ostrevane_host/launcher.h"
#include "ostrevane_host/web_admin/decoded_answers.h"

namespace ostrevane_host::launcher {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// `Retry` is also the filler value when `AttemptOutcome::failure` is set, so it means "ask again"
// only when there is no failure.
enum class Attempt { Verified, Foreign, Retry };

struct AttemptOutcome {
  Attempt attempt;
  std::optional<LauncherError> failure;  // a failure that ends the client at once
};

// The 64 hexadecimal digits of a proof, either case, as 32 bytes.
std::optional<std::array<std::uint8_t, 32>> proof_bytes(std::string_view text) {
  // The exact length keeps the index `2 * i + 1` within the text: it reaches 63 at most.
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto high = common::hex::digit_value(text[2 * i]);
    const auto low = common::hex::digit_value(text[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    // The first digit of a pair is the high half: "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(*high * 16 + *low);
  }
  return out;
}

// One request with a fresh nonce: verified, foreign, or retry (nothing answered in time).
asio::awaitable<AttemptOutcome> attempt(const SocketAddress& address, const std::filesystem::path& directory,
                                        const ClientTimings& timings) {
  // The key is read again on each attempt, so one that the host writes while the launcher is
  // waiting is picked up. An unreadable key ends the client, while an absent one is a plain retry.
  auto key = read_launcher_key(directory);
  if (!key) co_return AttemptOutcome{Attempt::Retry, LauncherError{LauncherError::Kind::KeyUnreadable, address, key.error()}};
  if (!*key) co_return AttemptOutcome{Attempt::Retry, std::nullopt};  // the host has not written it yet
  // The raw key and the proof key are both wiped before the first suspension. Across the network
  // waits the coroutine keeps just the nonce and the expected hash.
  auto proof_key_bytes = proof_key(**key);
  common::random::wipe(**key);
  std::array<std::uint8_t, 32> nonce{};
  common::random::fill(nonce);
  const auto expected = common::Blake3::keyed_hash(proof_key_bytes, nonce);
  common::random::wipe(proof_key_bytes);

  boost::system::error_code parsed;
  const auto ip = asio::ip::make_address_v4(address.address, parsed);
  // A malformed address would fail the same way every time, so it is a final failure and not a
  // retry.
  if (parsed) {
    co_return AttemptOutcome{Attempt::Retry, LauncherError{LauncherError::Kind::LocalConnection, address,
                                                           common::Error("the request address is not valid")}};
  }
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  // Set once for the whole attempt: connecting, writing and both reads share this one limit, which
  // is not renewed between steps. Running out of it surfaces as an error of the step in progress
  // and leads to a retry.
  stream.expires_after(timings.request);
  // `as_tuple` returns the error as a value. Thrown instead, a refused connection would leave the
  // coroutine and end the client, although a host that is still starting refuses connections as a
  // matter of course.
  auto [connect_error] = co_await stream.async_connect(tcp::endpoint(ip, address.port), asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return AttemptOutcome{Attempt::Retry, std::nullopt};

  // The 32-byte nonce becomes 43 characters of the URL-safe alphabet, with no `+`, `/` or `=` that
  // would need escaping in a query.
  http::request<http::empty_body> request{http::verb::get,
                                          "/api/launcher?nonce=" + common::base64::encode(nonce, common::base64::kUrlSafeNoPad),
                                          11};
  request.set(http::field::host, address.text());
  request.set(http::field::connection, "close");
  auto [write_error, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_error) co_return AttemptOutcome{Attempt::Retry, std::nullopt};

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Must be set before reading starts. A body over the limit ends as `Foreign` whether the parser
  // reports it with the head or during the body.
  parser.body_limit(kAnswerLimit);
  auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)head_bytes;
  // `bad_version` serves only to name the HTTP parser's error category. `end_of_stream` and
  // `partial_message` belong to that category too but mean a connection closed early, hence their
  // exclusion. Timeouts and socket errors have other categories and fall through to the retry.
  if (head_error) {
    // Nothing came, or the connection broke before a whole head: ask again. A head that is not
    // HTTP came from something else.
    if (head_error.category() == http::make_error_code(http::error::bad_version).category() && head_error != http::error::end_of_stream &&
        head_error != http::error::partial_message) {
      co_return AttemptOutcome{Attempt::Foreign, std::nullopt};
    }
    co_return AttemptOutcome{Attempt::Retry, std::nullopt};
  }
  // A redirection is an answer like any other that is not ours: it is never followed.
  if (parser.get().result_int() != 200) co_return AttemptOutcome{Attempt::Foreign, std::nullopt};
  // Continues with the same buffer and parser, because reading the head may already have taken in
  // part of the body.
  auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)body_bytes;
  if (body_error == http::error::body_limit) co_return AttemptOutcome{Attempt::Foreign, std::nullopt};
  if (body_error) co_return AttemptOutcome{Attempt::Retry, std::nullopt};
  auto answer = web_admin::decode_answer<web_admin::Proof>(parser.get().body());
  if (!answer) co_return AttemptOutcome{Attempt::Foreign, std::nullopt};
  const auto presented = proof_bytes(answer->proof);
  // The missing value is tested first, so the comparison never dereferences an empty optional.
  // `CRYPTO_memcmp` takes the same time wherever the bytes differ, and returns 0 only when all of
  // them match.
  if (!presented || CRYPTO_memcmp(presented->data(), expected.data(), expected.size()) != 0) {
    co_return AttemptOutcome{Attempt::Foreign, std::nullopt};
  }
  co_return AttemptOutcome{Attempt::Verified, std::nullopt};
}

// The parameters are taken by value so that they live in the coroutine's own frame across
// suspensions.
asio::awaitable<common::Result<std::string, LauncherError>> client(SocketAddress address, std::filesystem::path directory,
                                                                   Clock::time_point deadline, ClientTimings timings) {
  Backoff backoff{timings.first_pause, timings.longest_pause};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto outcome = co_await attempt(address, directory, timings);
    // Checked before the attempt kind: failures carry `Retry`, and testing them later would repeat
    // a hopeless attempt until the deadline.
    if (outcome.failure) co_return std::unexpected(std::move(*outcome.failure));
    if (outcome.attempt == Attempt::Foreign) {
      co_return std::unexpected(LauncherError{LauncherError::Kind::ForeignListener, address, std::nullopt});
    }
    if (outcome.attempt == Attempt::Verified) {
      // Only now, with the listener proven genuine, is the setup link read.
      const std::string base = "http://" + address.text() + "/";
      // No token is a normal result and gives the bare address. A token goes into the fragment,
      // which browsers do not send to the server in a request.
      auto token = read_setup_token(directory);
      if (!token) co_return std::unexpected(LauncherError{LauncherError::Kind::SetupLinkUnreadable, address, token.error()});
      if (!*token) co_return base;
      co_return base + "#setup=" + **token;
    }
    // The deadline is consulted only between attempts. One that is already running is not cut
    // short, so the client can end later than the deadline by about `timings.request`.
    const auto pause = backoff.after_retry(Clock::now(), deadline);
    if (!pause) co_return std::unexpected(LauncherError{LauncherError::Kind::NoAnswer, address, std::nullopt});
    timer.expires_after(*pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

std::string LauncherError::text() const { return error().full_text(); }

// `cause` may be empty, in which case the chain is an empty string. The foreign listener and
// no-answer texts do not use it.
common::Error LauncherError::error() const {
  const std::string chain = cause ? cause->full_text() : std::string();
  switch (kind) {
    case Kind::ForeignListener:
      return common::Error(
          address.text() +
          " is used by something that is not this account's Ostrevane host, so Ostrevane did not open or reveal "
          "anything there. Ostrevane running for another account on this computer (fast user switching) or another "
          "program may hold this port: quit it there, or sign in to the account that runs Ostrevane");
    case Kind::NoAnswer:
      return common::Error("the Ostrevane host did not answer on " + address.text() + " before its startup deadline");
    case Kind::KeyUnreadable:
      return common::Error("Ostrevane cannot read the key that proves its host is genuine (" + chain +
                           "). When Ostrevane was installed for everyone by another account, open it from that "
                           "account; otherwise repair Ostrevane");
    case Kind::SetupLinkUnreadable:
      return common::Error("Ostrevane cannot read its first-run setup link (" + chain + "); repair Ostrevane");
    case Kind::LocalConnection: break;
  }
  return common::Error("Ostrevane cannot prepare its local connection: " + chain);
}

// With 1600 ms as the pause, 2 s as the longest and 300 ms left, this returns 300 ms and stores 2
// s. At exactly the deadline it returns a zero pause, which allows one last attempt.
std::optional<Clock::duration> Backoff::after_retry(Clock::time_point now, Clock::time_point deadline) {
  if (now > deadline) return std::nullopt;
  const auto sleep = std::min(pause, deadline - now);
  // Doubles the stored pause, not the shortened sleep. The defaults give 100, 200, 400, 800, 1600
  // and then 2000 ms.
  pause = std::min(pause * 2, longest);
  return sleep;
}

common::Result<std::string, LauncherError> launcher_client(const SocketAddress& address,
                                                           const std::filesystem::path& directory,
                                                           Clock::time_point deadline, const ClientTimings& timings) {
  // Stays empty until the completion handler runs. It is declared outside the `try` because the
  // handler writes to it by reference and it is read after the runtime is gone.
  std::optional<common::Result<std::string, LauncherError>> result;
  try {
    asio::io_context runtime(1);
    asio::co_spawn(runtime, client(address, directory, deadline, timings),
                   [&result](std::exception_ptr thrown, common::Result<std::string, LauncherError> outcome) {
                     // An exception from the coroutine is not rethrown here. It leaves `result`
                     // empty, which the check after the `try` turns into a `LocalConnection`
                     // error.
                     if (!thrown) result = std::move(outcome);
                   });
    // Returns once no work is left, that is, when the coroutine has finished and its handler has
    // run.
    runtime.run();
  } catch (const std::exception& e) {
    return std::unexpected(LauncherError{LauncherError::Kind::LocalConnection, address, common::Error(e.what())});
  }
  if (!result) {
    return std::unexpected(
        LauncherError{LauncherError::Kind::LocalConnection, address, common::Error("the local connection ended unexpectedly")});
  }
  return std::move(*result);
}

}  // namespace ostrevane_host::launcher
