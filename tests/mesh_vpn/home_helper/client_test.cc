// A helper request's outcome and the release of a native forwarding lease, over doubles of the
// helper's exchange and of the crash-cleanup watcher.
#include "mesh_vpn/home_helper/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/kernel_gateway/windows/network.h"

namespace mesh_vpn::home_helper::client {
namespace {

// Drives a coroutine to its end on a private io_context and returns its result. io.run() has to
// come before done.get(): this same thread does the work, so waiting on the future first would
// block for good. An exception thrown in the coroutine comes out of get().
template <typename T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return done.get();
}

using Outcome = common::Result<std::optional<HelperAnswer>, VpnError>;

// Sends one request through a client whose exchange is replaced by a canned reply. The lambda is a
// coroutine that uses the counter and the reply by reference, which holds because run() finishes
// before this function returns.
Outcome ask(HelperRequest request, Outcome reply) {
  int exchanges = 0;
  HelperClient client([&](const HelperRequest&) -> boost::asio::awaitable<Outcome> {
    ++exchanges;
    co_return reply;
  });
  auto out = run(client.request(std::move(request)));
  // One request means one exchange, also when the reply is an error or empty: the client must not
  // retry by itself.
  EXPECT_EQ(exchanges, 1);
  return out;
}

TEST(HelperRequest, EachRequestTakesOnlyItsOwnAnswerKind) {
  const std::string unexpected = "The Ostrevane VPN service sent an unexpected answer";
  struct Case {
    const char* name;
    HelperRequest request;
    HelperAnswer answer;
    bool taken;
  };
  // Acknowledged is the right answer to both AddRelays and Release, yet wrong for Prepare, so the
  // client has to judge an answer against the request it sent.
  const std::vector<Case> cases = {
      {"prepare", request::Prepare{}, answer::Prepared{}, true},
      {"activate", request::Activate{}, answer::Activated{.interface_index = 7, .interface_name = "ov0", .data_channel = {}}, true},
      {"relays", request::AddRelays{}, answer::Acknowledged{}, true},
      {"release", request::Release{}, answer::Acknowledged{}, true},
      {"status", request::Status{}, answer::StatusReport{.state = 2}, true},
      {"prepare acknowledged", request::Prepare{}, answer::Acknowledged{}, false},
      {"release prepared", request::Release{}, answer::Prepared{}, false},
      {"status activated", request::Status{}, answer::Activated{.interface_index = 1, .interface_name = "x", .data_channel = {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ask(c.request, std::optional<HelperAnswer>(c.answer));
    if (c.taken) {
      ASSERT_TRUE(out) << out.error().text();
      ASSERT_TRUE(*out);
      // Only the kind of answer is compared here, not its fields. There are two layers to open
      // first: the result, then the optional answer inside it.
      EXPECT_EQ((*out)->index(), c.answer.index());
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind(), VpnError::Kind::Protocol);
      EXPECT_EQ(out.error().detail(), unexpected);
    }
  }
}

TEST(HelperRequest, AFailedAnswerNoAnswerAndAnExchangeErrorEachComeThrough) {
  // The report carries code 3 and no text of its own, so the sentence expected below has to come
  // from the code.
  auto failed = ask(request::Prepare{}, std::optional<HelperAnswer>(answer::Failed{
                                            .report = protocol::failure_report(3, "")}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(), "Too many requests to the Ostrevane VPN service");

  // No answer is a success holding an empty optional, so a caller must test both the result and
  // the optional before using the answer.
  auto none = ask(request::Release{}, std::optional<HelperAnswer>());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // An error of the exchange itself keeps its kind and words; it is not turned into the Protocol
  // error used for a wrong answer.
  auto late = ask(request::Status{}, std::unexpected(VpnError::state("The Ostrevane VPN service did not answer in time")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), VpnError::Kind::State);
  EXPECT_EQ(late.error().detail(), "The Ostrevane VPN service did not answer in time");
}

}  // namespace
}  // namespace mesh_vpn::home_helper::client

namespace mesh_vpn::kernel_gateway::windows::network {
namespace {

// The counters are pointers to the test's own variables because the lease owns the watcher and
// gives it up when watched, so the test cannot count on reading the double afterwards.
struct Watcher final : CleanupWatcher {
  common::Result<void, VpnError> outcome;
  int* waits;
  int* terminations;
  Watcher(common::Result<void, VpnError> o, int* w, int* t) : outcome(std::move(o)), waits(w), terminations(t) {}
  boost::asio::awaitable<common::Result<void, VpnError>> wait() override {
    ++*waits;
    co_return outcome;
  }
  // Termination fails on purpose, with words of its own, so the test can tell which of two errors
  // is reported.
  common::Result<void, VpnError> terminate() override {
    ++*terminations;
    return std::unexpected(VpnError::state("Windows cleanup watcher termination failed"));
  }
};

TEST(LeaseCleanupWatch, TheWatcherIsTakenOnceAndAFailedWaitTerminatesIt) {
  int waits = 0, terminations = 0;
  ForwardingLease lease{.watcher = std::make_unique<Watcher>(common::Result<void, VpnError>(), &waits, &terminations)};
  EXPECT_TRUE(mesh_vpn::home_helper::client::run(watch_lease_cleanup(lease)));
  EXPECT_EQ(terminations, 0);
  // The first watch took the watcher out of the lease, so a second one must fail at once. The wait
  // count staying at 1 shows that nothing was waited on again.
  auto again = mesh_vpn::home_helper::client::run(watch_lease_cleanup(lease));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("native forwarding lease lost its cleanup watcher"), std::string::npos)
      << again.error().text();
  EXPECT_EQ(waits, 1);

  // The counters carry on from the first lease: terminations is still 0 here, so the 1 expected
  // below belongs to this failed wait.
  ForwardingLease failing{.watcher = std::make_unique<Watcher>(
                              std::unexpected(VpnError::state("cleanup script failed: routes still held")), &waits, &terminations)};
  auto failed = mesh_vpn::home_helper::client::run(watch_lease_cleanup(failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(), "cleanup script failed: routes still held") << "the wait's failure, not the termination's";
  EXPECT_EQ(terminations, 1);
}

}  // namespace
}  // namespace mesh_vpn::kernel_gateway::windows::network
