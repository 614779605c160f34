// The blocking work of the administration: every file, hashing, QR and detection job of a route,
// a background task or the supervisor runs once on the administration's blocking pool, never on
// the asynchronous threads, and is awaited there. A job owns what it works on (copies, shared
// handles, permits): once started it runs to its end also when its awaiting task is dropped, so
// that its effects stand, and its value is then discarded.
//
//   auto save = [store, settings] { return save_file(store, settings); };   // named before the wait
//   auto saved = co_await blocking::run(*state.blocking, std::move(save));
//   if (!saved) return bare(500);          // abnormal end: the job threw, or never ran
//   if (!*saved) return storage_error();   // the job's own error
//
// The three outcomes stay apart: the job's value, the job's own error inside that value, and the
// abnormal end, which each caller answers in its own words.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/runtime.h"

namespace ostrevane_host::web_admin::blocking {

// The job threw (its exception is caught on the pool and goes no further), or it was dropped
// before it ran (the pool shut down).
struct AbnormalEnd {};

template <typename R>
using Outcome = common::Result<R, AbnormalEnd>;

template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<Outcome<R>> run(common::rt::Runtime& pool, F job) {
  static_assert(!std::is_void_v<R>, "return a value (for example bool) from a blocking job");
  // A fault inside the job is caught where it happens: it must not end the pool's thread, and
  // its text (which may hold what the job was given) is neither logged nor answered.
  auto guarded = [job = std::move(job)]() mutable -> std::optional<R> {
    try {
      return std::optional<R>(job());
    } catch (...) {
      return std::nullopt;
    }
  };
  auto done = co_await pool.spawn_blocking(std::move(guarded));
  if (!done || !*done) co_return std::unexpected(AbnormalEnd{});
  co_return std::move(**done);
}

}  // namespace ostrevane_host::web_admin::blocking
