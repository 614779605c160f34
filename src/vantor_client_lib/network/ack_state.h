// The acknowledgement sender's share of the network manager: its two permit pools, the count of
// acknowledgements in flight per sender, and its task set (aborted when the manager stops).
//
//   auto registration = ack.in_flight->register_sender(sender_key);   // count + 1
//   // ... when it is dropped: count - 1, and the sender goes at 0
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "common/rt/semaphore.h"
#include "common/rt/task_set.h"
#include "common/siphash.h"

namespace vantor_client_lib::network {

class AckSenders : public std::enable_shared_from_this<AckSenders> {
 public:
  // Releases its count when dropped.
  class Registration {
   public:
    Registration(Registration&& other) noexcept = default;
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    ~Registration();

   private:
    friend class AckSenders;
    Registration(std::shared_ptr<AckSenders> table, std::string sender) : table_(std::move(table)), sender_(std::move(sender)) {}
    std::shared_ptr<AckSenders> table_;
    std::string sender_;
  };

  Registration register_sender(std::string sender_key);
  // The same, unless the sender already has `limit` counted: then nothing changes.
  std::optional<Registration> try_register(std::string sender_key, std::uint64_t limit);
  std::uint64_t count(const std::string& sender_key) const;
  std::size_t senders() const;

 private:
  void release(const std::string& sender_key);
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t, common::siphash::Hasher, std::equal_to<>> counts_;
};

struct AckState {
  explicit AckState(const boost::asio::any_io_executor& executor) : tasks(executor) {}
  const std::shared_ptr<common::rt::Semaphore> send_permits = std::make_shared<common::rt::Semaphore>(64);
  const std::shared_ptr<common::rt::Semaphore> route_wait_permits = std::make_shared<common::rt::Semaphore>(256);
  const std::shared_ptr<AckSenders> in_flight = std::make_shared<AckSenders>();
  std::mutex tasks_mutex;
  common::rt::TaskSet<void> tasks;
};

}  // namespace vantor_client_lib::network
