// TcpTupleIndex: the (source, destination) socket-address pairs of every connection a stack
// holds, so that a repeated SYN of a known connection is forwarded to it rather than admitted
// twice. A TcpTupleRegistration is the proof that one key is in the index: it travels with the
// connection's socket and takes the key out when dropped.
//
//   auto index = TcpTupleIndex::create();
//   auto registration = index->register_key(key);   // "TCP tuple already registered" when present
//   index->contains(key);                           // true until `registration` is dropped
//
// The set is hashed under a random key of its own, so that peers cannot aim their tuples at one
// bucket. Its mutex is held for one lookup, insertion or removal, never across a wait.
#pragma once

#include <memory>
#include <unordered_set>

#include "common/io_error.h"
#include "common/poison_mutex.h"
#include "common/result.h"
#include "common/siphash.h"
#include "ipstack/wire/address.h"

namespace ipstack_bridge::tcp::packet_input {

// The two socket addresses of an initial SYN: the remote peer (source) and the address it wanted
// to reach (destination). Keys of different families are never equal.
struct TcpConnectionKey {
  ipstack::wire::IpEndpoint source;
  ipstack::wire::IpEndpoint destination;
  friend bool operator==(const TcpConnectionKey&, const TcpConnectionKey&) = default;
};

class TcpTupleRegistration;

// SipHash-1-3 over both endpoints, under a random key drawn per table.
struct TcpConnectionKeyHasher {
  common::siphash::Key key = common::siphash::Key::random();
  std::size_t operator()(const TcpConnectionKey& k) const;
};

class TcpTupleIndex : public std::enable_shared_from_this<TcpTupleIndex> {
 public:
  static std::shared_ptr<TcpTupleIndex> create();

  // EIO "TCP tuple index poisoned".
  common::Result<bool, common::IoError> contains(const TcpConnectionKey& key) const;
  // Adds the key; EIO "TCP tuple index poisoned", "TCP tuple already registered", or the
  // allocation failure of growing the set.
  common::Result<TcpTupleRegistration, common::IoError> register_key(const TcpConnectionKey& key);
  std::size_t size() const;

  // Marks the index broken, as a holder that failed half-way would.
  void poison_for_test() { mutex_.poison(); }

 private:
  friend class TcpTupleRegistration;
  TcpTupleIndex() = default;
  // Takes the key out; a missing key or a poisoned index is logged.
  void remove(const TcpConnectionKey& key);

  mutable common::PoisonMutex mutex_;
  std::unordered_set<TcpConnectionKey, TcpConnectionKeyHasher> keys_;
};

// Holds one key in its index (and the index alive); removes the key when dropped.
class TcpTupleRegistration {
 public:
  TcpTupleRegistration(TcpTupleRegistration&&) noexcept = default;
  TcpTupleRegistration& operator=(TcpTupleRegistration&& other) noexcept {
    if (this != &other) {
      reset();
      key_ = other.key_;
      index_ = std::move(other.index_);
    }
    return *this;
  }
  ~TcpTupleRegistration() { reset(); }

  const TcpConnectionKey& key() const { return key_; }
  // Removes the key now (the registration is then empty).
  void reset() {
    if (auto index = std::move(index_)) index->remove(key_);
  }

 private:
  friend class TcpTupleIndex;
  TcpTupleRegistration(TcpConnectionKey key, std::shared_ptr<TcpTupleIndex> index)
      : key_(std::move(key)), index_(std::move(index)) {}
  TcpConnectionKey key_;
  std::shared_ptr<TcpTupleIndex> index_;
};

}  // namespace ipstack_bridge::tcp::packet_input
