// The TCP runner's peers: the source addresses its connections come from. Each peer owns one
// delivery record (the group its sockets' delivery links attach to) and one budget: how many bytes
// all its sockets together may hold unacknowledged in their send buffers. Peers live in slots
// named by (slot, generation), so a name kept past a peer's end no longer resolves.
//
//   TcpPeerTable peers(/*max=*/socket_limit);
//   auto name = allocate_peer(peers, address, iface.deliveries(), send_window, now);
//   TcpPeer* peer = peers.find(*name);
//   (void)remove_peer(peers, *name);   // emits "TCP delivery group stopped" for its snapshot
//
// Dropping the table reports every live peer that holds a snapshot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "ipstack/base/instant.h"
#include "ipstack/socket/tcp/delivery/record.h"
#include "ipstack/wire/address.h"

namespace ipstack_bridge::tcp {

struct PeerName {
  std::uint64_t slot = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const PeerName&, const PeerName&) = default;
};

struct TcpPeer {
  std::optional<ipstack::base::Instant> earliest_deadline;
  std::optional<ipstack::socket::tcp::delivery::DeliverySnapshot> snapshot;
  std::uint64_t retained_bytes = 0;
  std::uint64_t socket_count = 0;
  ipstack::socket::tcp::delivery::DeliveryHandle record;
  std::uint64_t budget = 0;
  ipstack::base::Duration max_rto{};
  std::uint64_t max_mss = 0;
  bool marked = false;
  ipstack::wire::IpAddress address;
};

class TcpPeerTable {
 public:
  explicit TcpPeerTable(std::size_t maximum) : maximum_(maximum) {}
  TcpPeerTable(const TcpPeerTable&) = delete;
  TcpPeerTable& operator=(const TcpPeerTable&) = delete;
  ~TcpPeerTable();

  // The live peer of a name, or null.
  TcpPeer* find(PeerName name);
  std::size_t live() const { return address_map_.size(); }
  std::size_t slots() const { return slots_.size(); }
  std::size_t maximum() const { return maximum_; }
  // Every live peer, in slot order (tests).
  template <typename F>
  void for_each(F f) const {
    for (const auto& slot : slots_) {
      if (slot.peer) f(*slot.peer);
    }
  }
  // The generation a slot carries now (tests).
  std::uint64_t generation(std::size_t slot) const { return slots_.at(slot).generation; }
  // Sets a slot's generation as if it had been reused that often (tests).
  void set_generation_for_test(std::size_t slot, std::uint64_t generation) { slots_.at(slot).generation = generation; }

 private:
  friend common::Result<PeerName, common::IoError> allocate_peer(TcpPeerTable&, const ipstack::wire::IpAddress&,
                                                                 ipstack::socket::tcp::delivery::DeliveryRecordTable&,
                                                                 std::uint64_t, ipstack::base::Instant);
  friend common::Result<void, common::IoError> remove_peer(TcpPeerTable&, PeerName);

  struct Slot {
    std::optional<TcpPeer> peer;
    std::uint64_t generation = 0;
  };
  using AddressKey = std::array<std::uint8_t, 17>;  // family, then the address bytes
  struct KeyHash {
    std::size_t operator()(const AddressKey& k) const;
  };
  static AddressKey key_of(const ipstack::wire::IpAddress& address);

  std::size_t maximum_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> free_;
  std::unordered_map<AddressKey, PeerName, KeyHash> address_map_;
};

// Finds or creates the peer of `address`; a new peer gets a new delivery record (byte cap
// `send_window_bytes`) and that budget. "TCP delivery accounting failed: Capacity" at the
// table's maximum or when memory cannot be had.
common::Result<PeerName, common::IoError> allocate_peer(TcpPeerTable& table, const ipstack::wire::IpAddress& address,
                                                        ipstack::socket::tcp::delivery::DeliveryRecordTable& records,
                                                        std::uint64_t send_window_bytes, ipstack::base::Instant now);

// Ends a peer that retains nothing and has no sockets, reporting its snapshot; every refusal
// changes nothing.
common::Result<void, common::IoError> remove_peer(TcpPeerTable& table, PeerName name);

}  // namespace ipstack_bridge::tcp
