#include "vantor_client_lib/events/dispatcher.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "common/rt/oneshot.h"

namespace vantor_client_lib::events {
namespace asio = boost::asio;

bool EventsQueue::enqueue(Callback callback) {
  if (sender_.try_send(std::move(callback))) return true;
  // The refused callback came back inside the error and is dropped with it here.
  statistics_->discarded.fetch_add(1, std::memory_order_relaxed);
  return false;
}

namespace dispatcher {
namespace {

asio::awaitable<void> run(common::rt::Receiver<Callback> receiver, asio::any_io_executor blocking,
                          std::shared_ptr<EventsStatistics> statistics) {
  for (;;) {
    auto next = co_await receiver.receive();
    if (!next) co_return;  // every producer is gone and the queue is drained
    auto [done, finished] = common::rt::oneshot::channel<bool>();
    asio::post(blocking, [callback = std::move(*next),
                          done = std::make_shared<common::rt::oneshot::Sender<bool>>(std::move(done))]() mutable {
      bool ran = true;
      try {
        callback();
      } catch (...) {
        ran = false;
      }
      // Released here, on the pool: the handler's last reference may go with it.
      callback = nullptr;
      (void)done->send(ran);
    });
    auto outcome = co_await finished.receive();
    if (!outcome || !*outcome) statistics->failed.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

EventsQueue start(const asio::any_io_executor& executor, asio::any_io_executor blocking, std::size_t capacity) {
  auto [sender, receiver] = common::rt::bounded_channel<Callback>(capacity);
  auto statistics = std::make_shared<EventsStatistics>();
  asio::co_spawn(executor, run(std::move(receiver), std::move(blocking), statistics), asio::detached);
  return EventsQueue(std::move(sender), std::move(statistics));
}

}  // namespace dispatcher
}  // namespace vantor_client_lib::events
