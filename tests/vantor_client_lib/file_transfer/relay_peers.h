// Two file-transfer engines on two relay clients: the two network managers of the two-manager
// road set up a peer session over the test relay, each identity's engine sends its frames with
// the managed send (sealed for the peer, layered for the relay's hop, mined, written to the
// relay), the relay checks and hands each packet on with the pair's payload faults, and the
// recipient's side opens it as its receive path does and hands the frame to its engine. The
// recipient's side runs on the recipient's own runtime, one packet after another in the order the
// relay handed them on, as a client's receive path works beside the relay rather than on its
// threads: the relay's hand-on of one connection's packets is serial, and a recipient's opening
// done there would hold up every packet behind it.
//
//   relay_peers::RelayPeers p;
//   p.r.relay->payload_faults(p.a->identity(), p.b->identity(), {.drop = 0.1, .seed = 7});
//   auto id = p.a->send_file(*p.b, p.a->write("f", content));
//   p.b->wait_status(*id, TransferStatus::Completed);
//   p.refusals();                                 // packets the recipient would not open
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "relay_lib/schema/file_transfer.h"
#include "support/transfer_peer.h"
#include "vantor_client_lib/network/peer_sessions/two_managers_fixture.h"
#include "vantor_client_lib/network/receiver/live_fixture.h"

namespace relay_peers {

namespace schema = relay_lib::schema::file_transfer;

struct RelayPeers {
  two_managers_fixture::Road r;
  support::TransferRoad road{*r.a.bench.runtime};  // for its bounded waits only
  std::optional<support::TransferPeer> a, b;

  // `around_b` runs on the relay's thread before (true) and after (false) each hand-over to B (the
  // packet's copy for B's receive path, queued on B's runtime): a benchmark's memory account
  // charges it to B there; the opening itself runs on B's runtime threads.
  explicit RelayPeers(std::function<void(bool)> around_b = {}) : around_b_(std::move(around_b)) {
    (void)r.established_session();
    a.emplace(road, r.a.bench.manager, r.a.text());
    b.emplace(road, r.b.bench.manager, r.b.text());
    r.relay->attach_packets(r.a.text(), [this](const live_fixture::Bytes& bytes) {
      queue_hand(to_a_, *a, *r.a.bench.manager, bytes);
    });
    r.relay->attach_packets(r.b.text(), [this](const live_fixture::Bytes& bytes) {
      if (around_b_) around_b_(true);
      queue_hand(to_b_, *b, *r.b.bench.manager, bytes);
      if (around_b_) around_b_(false);
    });
    a->trust(*b);
    b->trust(*a);
    b->accept_all();
    b->commit_all();
  }
  ~RelayPeers() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    r.relay->attach_packets(r.a.text(), {});
    r.relay->attach_packets(r.b.text(), {});
    {
      // Hand-overs still queued find the fixture closing and do nothing; wait until they have run.
      std::unique_lock lock(mutex_);
      (void)queued_done_.wait_for(lock, std::chrono::seconds(10), [&] { return queued_ == 0; });
    }
    a.reset();
    b.reset();
  }
  RelayPeers(const RelayPeers&) = delete;
  RelayPeers& operator=(const RelayPeers&) = delete;

  // Why the recipients refused packets the relay handed them, in order.
  std::vector<std::string> refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  // How often the chunk most often handed to `to` reached it.
  std::size_t most_arrivals_of_one_chunk(const std::string& to) const {
    std::lock_guard lock(mutex_);
    std::size_t most = 0;
    for (auto& [key, n] : chunk_arrivals_)
      if (key.first == to) most = std::max(most, n);
    return most;
  }
  // The frames of payload P that reached `to`, in order.
  template <typename P>
  std::vector<schema::Message> arrived_at(const std::string& to) const {
    std::lock_guard lock(mutex_);
    std::vector<schema::Message> out;
    for (auto& [who, m] : arrived_)
      if (who == to && std::holds_alternative<P>(m.payload)) out.push_back(m);
    return out;
  }

 private:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // A copy of the packet goes to the recipient's strand; the relay's thread goes on at once.
  void queue_hand(Strand& strand, support::TransferPeer& to, const vantor_client_lib::network::NetworkManager& manager,
                  const live_fixture::Bytes& bytes) {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      ++queued_;
    }
    boost::asio::post(strand, [this, &to, &manager, copy = live_fixture::Bytes(bytes)] {
      hand(to, manager, copy);
      std::lock_guard lock(mutex_);
      if (--queued_ == 0) queued_done_.notify_all();
    });
  }

  // Under the lock throughout, so that nothing is handed to a peer the fixture is taking down.
  void hand(support::TransferPeer& to, const vantor_client_lib::network::NetworkManager& manager,
            const live_fixture::Bytes& bytes) {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      auto opened = live_fixture::open(manager, to.identity(), bytes);
      if (!opened) {
        refusals_.push_back(opened.error());
        return;
      }
      if (auto message = schema::read(opened->payload)) {
        // A chunk's data is not kept: a large file would otherwise stay in memory twice.
        if (auto* chunk = std::get_if<schema::Chunk>(&message->payload)) {
          ++chunk_arrivals_[{to.identity(), chunk->index}];
          chunk->data.clear();
        }
        arrived_.emplace_back(to.identity(), *message);
      }
      (void)to.inbound().try_send(
          vantor_client_lib::file_transfer::InboundFrame{.sender = opened->sender, .bytes = std::move(opened->payload)});
    }
    road.notify();
  }

  std::function<void(bool)> around_b_;
  Strand to_a_ = boost::asio::make_strand(r.a.bench.runtime->executor());
  Strand to_b_ = boost::asio::make_strand(r.b.bench.runtime->executor());
  mutable std::mutex mutex_;
  std::condition_variable queued_done_;
  std::size_t queued_ = 0;  // hand-overs posted and not yet run
  bool closing_ = false;
  std::vector<std::string> refusals_;
  std::map<std::pair<std::string, std::uint32_t>, std::size_t> chunk_arrivals_;
  std::vector<std::pair<std::string, schema::Message>> arrived_;
};

}  // namespace relay_peers
