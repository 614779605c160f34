#include "vantor_client_lib/network/stream_state.h"

#include <algorithm>
#include <new>
#include <optional>

namespace vantor_client_lib::network {
namespace {

using Kind = StreamStateError::Kind;
std::unexpected<StreamStateError> fail(Kind kind) { return std::unexpected(StreamStateError{kind}); }

constexpr std::string_view kDefaultAlias = "default";
constexpr std::uint64_t kAliasOverhead = 40;
constexpr std::uint64_t kSlotCharge = 24;

// base - credit + charge, when it stays within `limit`.
bool fits(std::uint64_t base, std::uint64_t credit, std::uint64_t charge, std::uint64_t limit) {
  const std::uint64_t after_credit = base >= credit ? base - credit : 0;
  if (charge > limit || after_credit > limit - charge) return false;
  return true;
}

}  // namespace

std::string_view StreamStateError::text() const {
  switch (kind) {
    case Kind::InvalidIdentityOrAlias: return "Invalid stream identity or alias";
    case Kind::RecipientNotRegistered: return "Stream recipient is not registered";
    case Kind::IdentityCapacity: return "Stream identity capacity reached";
    case Kind::AliasCapacity: return "Stream alias capacity reached";
    case Kind::RetainedByteCapacity: return "Stream retained byte capacity reached";
    case Kind::Allocation: return "Stream allocation failed";
    case Kind::Unavailable: return "Stream state is unavailable";
  }
  return {};
}

StreamState::Result StreamState::register_recipient(std::string_view identity) {
  if (identity.empty() || identity.size() > 255) return fail(Kind::InvalidIdentityOrAlias);
  std::lock_guard outer(outer_mutex_);
  if (recipients_.contains(identity)) return {};
  auto streams = std::make_shared<Streams>();
  std::lock_guard inner(inner_mutex_);
  if (inner_.recipients.size() >= limits_.recipients) return fail(Kind::IdentityCapacity);
  const std::uint64_t generation = inner_.next_generation++;
  inner_.recipients.emplace(std::string(identity), Accounting{generation, {}});
  recipients_.insert(std::string(identity), Recipient{std::move(streams), generation});
  return {};
}

void StreamState::unregister_recipient(std::string_view identity) {
  std::lock_guard outer(outer_mutex_);
  if (!recipients_.remove(identity)) return;
  std::lock_guard inner(inner_mutex_);
  auto it = inner_.recipients.find(identity);
  if (it == inner_.recipients.end()) return;
  inner_.total.aliases -= std::min(inner_.total.aliases, it->second.usage.aliases);
  inner_.total.bytes -= std::min(inner_.total.bytes, it->second.usage.bytes);
  inner_.recipients.erase(it);
}

void StreamState::close() {
  std::lock_guard outer(outer_mutex_);
  recipients_.clear();
  std::lock_guard inner(inner_mutex_);
  inner_.recipients.clear();
  inner_.total = {};
}

StreamState::Result StreamState::retain(std::string_view recipient, std::string_view stream, std::string_view alias_in,
                                        std::span<const std::uint8_t> payload) {
  if (alias_in.size() > 255 || stream.empty() || stream.size() > 255) return fail(Kind::InvalidIdentityOrAlias);
  if (payload.size() > limits_.stream_bytes) return fail(Kind::RetainedByteCapacity);
  const std::string_view alias = alias_in.empty() ? kDefaultAlias : alias_in;
  std::optional<Recipient> found = recipients_.get(recipient);
  if (!found) return fail(Kind::RecipientNotRegistered);

  // Copied before any count changes, so a failed copy leaves everything as it was.
  std::vector<std::uint8_t> copy;
  try {
    copy.assign(payload.begin(), payload.end());
  } catch (const std::bad_alloc&) {
    return fail(Kind::Allocation);
  }

  bool created = false;
  Result result = found->streams->upsert(
      std::string(stream),
      [&] {
        created = true;
        return StreamRecord{};
      },
      [&](StreamRecord& record) -> Result {
        auto queue = record.aliases.find(alias);
        const bool new_alias = queue == record.aliases.end();
        if (new_alias && record.aliases.size() >= limits_.stream_aliases) return fail(Kind::AliasCapacity);
        const std::size_t held = new_alias ? 0 : queue->second.payloads.size();
        const std::size_t slots = new_alias ? 0 : queue->second.slots;
        const std::uint64_t credit = held >= limits_.alias_payloads ? queue->second.payloads.front().size() : 0;
        std::size_t grown_slots = slots;
        if (held == slots && slots < limits_.alias_payloads)
          grown_slots = std::min(std::max<std::size_t>(slots * 2, 1), limits_.alias_payloads);
        const std::uint64_t growth = kSlotCharge * (grown_slots - slots);
        const std::uint64_t charge = payload.size() + growth + (new_alias ? alias.size() + kAliasOverhead : 0);
        if (!fits(record.bytes, credit, charge, limits_.stream_bytes)) return fail(Kind::RetainedByteCapacity);
        const std::uint64_t new_aliases = new_alias ? 1 : 0;
        {
          std::lock_guard inner(inner_mutex_);
          auto account = inner_.recipients.find(recipient);
          if (account == inner_.recipients.end() || account->second.generation != found->generation)
            return fail(Kind::RecipientNotRegistered);
          StreamUsage& mine = account->second.usage;
          if (mine.aliases + new_aliases > limits_.recipient_aliases) return fail(Kind::AliasCapacity);
          if (!fits(mine.bytes, credit, charge, limits_.recipient_bytes)) return fail(Kind::RetainedByteCapacity);
          if (inner_.total.aliases + new_aliases > limits_.total_aliases) return fail(Kind::AliasCapacity);
          if (!fits(inner_.total.bytes, credit, charge, limits_.total_bytes)) return fail(Kind::RetainedByteCapacity);
          mine.aliases += new_aliases;
          mine.bytes = mine.bytes - credit + charge;
          inner_.total.aliases += new_aliases;
          inner_.total.bytes = inner_.total.bytes - credit + charge;
        }
        try {
          if (new_alias) queue = record.aliases.emplace(std::string(alias), AliasQueue{}).first;
          AliasQueue& q = queue->second;
          if (held >= limits_.alias_payloads) q.payloads.pop_front();
          q.payloads.push_back(std::move(copy));
          q.slots = grown_slots;
          q.bytes = q.bytes - credit + charge;
        } catch (const std::bad_alloc&) {
          // Nothing of this payload was kept: give its charge back (the queue, if new, is empty).
          std::lock_guard inner(inner_mutex_);
          if (auto account = inner_.recipients.find(recipient);
              account != inner_.recipients.end() && account->second.generation == found->generation) {
            account->second.usage.aliases -= new_aliases;
            account->second.usage.bytes = account->second.usage.bytes + credit - charge;
          }
          inner_.total.aliases -= new_aliases;
          inner_.total.bytes = inner_.total.bytes + credit - charge;
          if (new_alias && queue != record.aliases.end() && queue->second.payloads.empty()) record.aliases.erase(queue);
          return fail(Kind::Allocation);
        }
        record.bytes = record.bytes - credit + charge;
        return {};
      });
  // A record made for a refused payload is not kept (unless another payload has filled it since).
  if (!result && created) found->streams->remove_if(stream, [](const StreamRecord& r) { return r.aliases.empty(); });
  return result;
}

StreamUsage StreamState::accounted(std::string_view recipient) const {
  std::lock_guard inner(inner_mutex_);
  auto it = inner_.recipients.find(recipient);
  return it == inner_.recipients.end() ? StreamUsage{} : it->second.usage;
}

StreamUsage StreamState::total() const {
  std::lock_guard inner(inner_mutex_);
  return inner_.total;
}

StreamUsage StreamState::kept(std::string_view recipient) const {
  StreamUsage usage;
  auto found = recipients_.get(recipient);
  if (!found) return usage;
  found->streams->for_each([&](const std::string&, const StreamRecord& r) {
    usage.aliases += r.aliases.size();
    for (const auto& [name, q] : r.aliases) usage.bytes += q.bytes;
  });
  return usage;
}

StreamUsage StreamState::kept(std::string_view recipient, std::string_view stream) const {
  StreamUsage usage;
  auto found = recipients_.get(recipient);
  if (!found) return usage;
  found->streams->with(stream, [&](const StreamRecord& r) { usage = {r.aliases.size(), r.bytes}; });
  return usage;
}

std::size_t StreamState::payloads(std::string_view recipient, std::string_view stream, std::string_view alias) const {
  std::size_t n = 0;
  auto found = recipients_.get(recipient);
  if (!found) return 0;
  found->streams->with(stream, [&](const StreamRecord& r) {
    if (auto it = r.aliases.find(alias.empty() ? kDefaultAlias : alias); it != r.aliases.end()) n = it->second.payloads.size();
  });
  return n;
}

}  // namespace vantor_client_lib::network
