// The Home directory task's state and its rebuild: from the current members to the directory
// frames that are due, each recipient's frame built from one member view shared by all of them.
//
//   directory::DirectoryState state;                               // one per VPN run, the task's own
//   auto batches = directory::rebuild(state, records, registry, sharing_on);
//   deliver(batches.departures); deliver(batches.deliveries);      // in this order, one after the other
//
// A frame goes only to a recipient whose last frame is stale (another member list, another
// session, another sharing state, an introduction, or its own request for a fresh frame), so a
// rebuild after a change that alters nothing sends nothing. Revisions grow by one per rebuild
// that built a frame (saturating) and start at 1 in every run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/home_runtime/directory/frame.h"
#include "mesh_vpn/home_runtime/directory/introduction_book.h"
#include "mesh_vpn/home_runtime/directory/view.h"

namespace mesh_vpn::home_runtime::directory {

// Why a recipient's frame offers no members: 0 it does, 1 the host's file sharing is off, 2 the
// recipient is excluded (sent as reason + 1).
inline constexpr std::uint8_t kOffered = 0;
inline constexpr std::uint8_t kSharingOff = 1;
inline constexpr std::uint8_t kExcluded = 2;

// The role of a hidden member listed for the recipient it was introduced to (sent as 3).
inline constexpr std::uint8_t kIntroducedRole = 2;

// What a recipient was last sent.
struct DeliveredState {
  HomeSessionId session;
  std::uint64_t generation = 0;  // 0: that frame offered no members
  std::uint8_t reason = kOffered;
};

// One queued send of a finished frame.
struct DirectoryDelivery {
  std::vector<std::uint8_t> frame;
  Identity recipient;
  admission::MemberSharingState sharing;
  std::uint8_t hidden = 0;
  std::uint64_t revision = 0;  // 0: an introduction answer
};

using Exclusions = std::set<std::string, std::less<>>;

struct DirectoryState {
  // Introduction answers waiting for the next rebuild: at most one per member, the newest.
  std::vector<DirectoryDelivery> pending;
  std::optional<MemberView> published;
  // Per listing member the hidden members introduced to it (the book's requester is the member
  // whose directory lists them, its targets the hidden senders).
  IntroductionBook grants;
  std::map<std::string, DeliveredState, std::less<>> delivered;
  SessionTable sessions;
  std::uint64_t last_revision = 0;
  std::uint64_t generation = 0;
  DirectoryBuilder builder;

  // Queues an answer for `delivery.recipient`, replacing the one still waiting for it.
  void queue_answer(DirectoryDelivery delivery);
};

// The frame for one recipient: with reason 0 the listed members but the recipient and
// `exclusions`, then the hidden members introduced to it that have a display name and are not
// listed already; with any other reason no members.
common::Result<std::vector<std::uint8_t>, DirectoryFrameError> encode_for_recipient(
    DirectoryState& state, const MemberView& view, const MemberTableEntry& recipient, std::uint8_t reason,
    std::uint64_t revision, const Exclusions& exclusions);

// The departure frames after members rejoined: for each up-to-date recipient whose last frame
// offered members under its current session (and that did not rejoin itself), a frame without
// the rejoined members at the next revision, which becomes the last revision when one was built.
// WARN "Home directory departure could not be encoded" for a recipient whose frame fails.
std::vector<DirectoryDelivery> announce_departure(DirectoryState& state, const MemberView& view,
                                                  const Exclusions& rejoined);

struct Batches {
  std::vector<DirectoryDelivery> departures;
  std::vector<DirectoryDelivery> deliveries;  // the waiting answers first, then the frames due
};

// One rebuild of the member view and the frames that are due. WARN "Home directory could not be
// encoded" for a recipient whose frame fails; it keeps its old delivered state.
Batches rebuild(DirectoryState& state, std::span<const MemberRecord> records, const RegistrySnapshot& registry,
                bool sharing_on);

inline std::uint64_t next_revision(std::uint64_t revision) {
  return revision == UINT64_MAX ? revision : revision + 1;
}

}  // namespace mesh_vpn::home_runtime::directory
