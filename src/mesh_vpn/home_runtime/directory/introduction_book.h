// IntroductionBook: which Home members the host introduced to which, for their current Home
// sessions. A requester is a member whose directory lists the members introduced to it (its
// targets, the hidden senders it may take files from); the book bounds a requester to 8 targets,
// forgets what belonged to an earlier session of a member or to a member that left, and collects
// the requesters whose targets changed, so that the directory task sends them a fresh directory.
//
//   IntroductionBook book;
//   if (book.record({listing, listing_session}, {sender, sender_session})) refuse_at_capacity();
//   book.forget_target(*gone);  book.forget_requester(*gone);   // a member left
//   for (const auto& member : book.take_changed()) send_directory(*member);
//
// Invariant, kept by every operation: A is among B's targets exactly when B is among A's
// requesters, and no entry has an empty set.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "mesh_vpn/home_ids.h"

namespace mesh_vpn::home_runtime::directory {

class IntroductionBook {
 public:
  // A member's identity text, shared by every place that names it.
  using Identity = std::shared_ptr<const std::string>;

  // Orders identities by the bytes of their text; finds them by text too.
  struct ByText {
    using is_transparent = void;
    static std::string_view text(const Identity& identity) { return *identity; }
    static std::string_view text(std::string_view identity) { return identity; }
    bool operator()(const auto& a, const auto& b) const { return text(a) < text(b); }
  };
  using Identities = std::set<Identity, ByText>;

  // A member as the directory task sees it: its identity and its current Home session.
  struct Member {
    Identity identity;
    HomeSessionId session;
  };

  // An entry: the member's session when it was made, and the members on the other side.
  struct Entry {
    HomeSessionId session;
    Identities members;
  };
  using Index = std::map<Identity, Entry, ByText>;

  static constexpr std::size_t kTargetsPerRequester = 8;

  // Introduces `target` to `requester`. Entries of an earlier session of either member are
  // forgotten first. True when the requester already has 8 targets and this one is not among
  // them: nothing is recorded. False otherwise; a new introduction marks the requester changed.
  [[nodiscard]] bool record(const Member& requester, const Member& target);
  // Forgets `identity` as a target, marking each of its requesters changed.
  void forget_target(std::string_view identity);
  // Forgets `identity` as a requester, marking it changed when it had targets.
  void forget_requester(std::string_view identity);
  // Forgets everything, marking every requester changed.
  void clear();
  // The requesters whose targets changed since the last call; the set starts empty again.
  [[nodiscard]] Identities take_changed();

  // Per requester its targets, and per target its requesters.
  const Index& requests() const { return requests_; }
  const Index& reverse() const { return reverse_; }

 private:
  Index requests_;
  Index reverse_;
  Identities changed_;
};

}  // namespace mesh_vpn::home_runtime::directory
