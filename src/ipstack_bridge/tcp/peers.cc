#include "ipstack_bridge/tcp/peers.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <variant>

#include "ipstack_bridge/tcp/delivery.h"

namespace ipstack_bridge::tcp {

namespace delivery = ipstack::socket::tcp::delivery;

namespace {

std::unexpected<common::IoError> peer_broken(const char* text) { return std::unexpected(common::IoError(EIO, text)); }

}  // namespace

std::size_t TcpPeerTable::KeyHash::operator()(const AddressKey& k) const {
  // FNV-1a: the addresses are the devices' own tunnel addresses, at most the socket limit of them.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (auto b : k) h = (h ^ b) * 0x100000001b3ull;
  return static_cast<std::size_t>(h);
}

TcpPeerTable::AddressKey TcpPeerTable::key_of(const ipstack::wire::IpAddress& address) {
  AddressKey key{};
  if (const auto* v4 = std::get_if<ipstack::wire::Ipv4Address>(&address)) {
    key[0] = 4;
    std::copy(v4->octets.begin(), v4->octets.end(), key.begin() + 1);
  } else {
    const auto& v6 = std::get<ipstack::wire::Ipv6Address>(address);
    key[0] = 6;
    std::copy(v6.octets.begin(), v6.octets.end(), key.begin() + 1);
  }
  return key;
}

TcpPeerTable::~TcpPeerTable() {
  for (auto& slot : slots_) {
    if (slot.peer) delivery_report(slot.peer->snapshot);
  }
}

TcpPeer* TcpPeerTable::find(PeerName name) {
  if (name.slot >= slots_.size()) return nullptr;
  auto& slot = slots_[name.slot];
  if (slot.generation != name.generation || !slot.peer) return nullptr;
  return &*slot.peer;
}

common::Result<PeerName, common::IoError> allocate_peer(TcpPeerTable& table, const ipstack::wire::IpAddress& address,
                                                        delivery::DeliveryRecordTable& records,
                                                        std::uint64_t send_window_bytes, ipstack::base::Instant now) {
  const auto key = TcpPeerTable::key_of(address);
  if (auto it = table.address_map_.find(key); it != table.address_map_.end()) return it->second;
  try {
    if (table.free_.empty()) {
      if (table.slots_.size() >= table.maximum_) return std::unexpected(delivery_failure(delivery::DeliveryError::Capacity));
      if (table.slots_.size() == table.slots_.capacity()) {
        const std::size_t grown = std::min(std::max<std::size_t>(table.slots_.size() * 2, 4), table.maximum_);
        table.slots_.reserve(grown);
        table.free_.reserve(grown);
      }
    }
    table.address_map_.reserve(table.address_map_.size() + 1);
  } catch (const std::bad_alloc&) {
    return std::unexpected(delivery_failure(delivery::DeliveryError::Capacity));
  } catch (const std::length_error&) {
    return std::unexpected(delivery_failure(delivery::DeliveryError::Capacity));
  }
  auto record = records.new_record(send_window_bytes, now);
  if (!record) return std::unexpected(delivery_failure(record.error()));

  std::size_t index;
  if (!table.free_.empty()) {
    index = table.free_.back();
    if (index >= table.slots_.size()) {
      (void)records.release(*record);
      return peer_broken("TCP peer allocation lost slot");
    }
    table.free_.pop_back();
  } else {
    index = table.slots_.size();
    table.slots_.emplace_back();
  }
  auto& slot = table.slots_[index];
  if (slot.peer) {
    (void)records.release(*record);
    return peer_broken("TCP peer allocation reused live slot");
  }
  slot.peer.emplace(TcpPeer{.earliest_deadline = std::nullopt,
                           .snapshot = std::nullopt,
                           .retained_bytes = 0,
                           .socket_count = 0,
                           .record = *record,
                           .budget = send_window_bytes,
                           .max_rto = {},
                           .max_mss = 0,
                           .marked = false,
                           .address = address});
  const PeerName name{index, slot.generation};
  table.address_map_.emplace(key, name);
  return name;
}

common::Result<void, common::IoError> remove_peer(TcpPeerTable& table, PeerName name) {
  if (name.slot >= table.slots_.size() || table.slots_[name.slot].generation != name.generation) {
    return peer_broken("TCP peer removal lost slot generation");
  }
  auto& slot = table.slots_[name.slot];
  if (!slot.peer) return peer_broken("TCP peer removal lost budget");
  if (slot.peer->retained_bytes != 0 || slot.peer->socket_count != 0) return peer_broken("TCP peer removal retained resources");
  if (slot.generation == std::numeric_limits<std::uint64_t>::max()) return peer_broken("TCP peer slot generation exhausted");
  const auto key = TcpPeerTable::key_of(slot.peer->address);
  auto it = table.address_map_.find(key);
  if (it == table.address_map_.end() || !(it->second == name)) return peer_broken("TCP peer removal lost address binding");
  table.address_map_.erase(it);
  auto snapshot = std::move(slot.peer->snapshot);
  slot.peer.reset();
  delivery_report(snapshot);
  ++slot.generation;
  table.free_.push_back(name.slot);  // room was reserved when the slot was made
  return {};
}

}  // namespace ipstack_bridge::tcp
