/*
 * Turns the current member records into the directory frames that have to go out. A rebuild makes
 * a fresh member view, sends departure frames if members rejoined, brings the introductions in
 * line with the view, and then compares each recipient with what it was last sent. The generation
 * counter stands for the state of the shared list, so one number per recipient tells whether its
 * list is stale. The steps share the directory state and depend on their order, above all where
 * revisions are taken.
 */
#include "mesh_vpn/home_runtime/directory/rebuild.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "mesh_vpn/label.h"

namespace mesh_vpn::home_runtime::directory {

namespace {

constexpr std::string_view kTarget = "mesh_vpn::home_runtime::directory";

// Drops the introductions of members that left, or that came back under another session since.
void sync_members(IntroductionBook& grants, const MemberView& view) {
  auto gone = [&](const IntroductionBook::Identity& identity, const HomeSessionId& session) {
    auto member = view.members.find(*identity);
    return member == view.members.end() || member->second.sharing.session() != session;
  };
  // Collected first, because forgetting erases entries from the map being walked. The copied
  // pointers also keep each identity's text alive during the call.
  std::vector<IntroductionBook::Identity> requesters;
  for (const auto& [identity, entry] : grants.requests()) {
    if (gone(identity, entry.session)) requesters.push_back(identity);
  }
  for (const auto& identity : requesters) grants.forget_requester(*identity);
  // Read only after the requesters are dropped, which may already have removed some targets'
  // entries.
  std::vector<IntroductionBook::Identity> targets;
  for (const auto& [identity, entry] : grants.reverse()) {
    if (gone(identity, entry.session)) targets.push_back(identity);
  }
  for (const auto& identity : targets) grants.forget_target(*identity);
}

}  // namespace

void DirectoryState::queue_answer(DirectoryDelivery delivery) {
  // The newer answer takes over the old one's place in the queue, so the order of recipients does
  // not change.
  auto same = std::ranges::find_if(pending, [&](const DirectoryDelivery& d) { return *d.recipient == *delivery.recipient; });
  if (same != pending.end()) {
    *same = std::move(delivery);
  } else {
    pending.push_back(std::move(delivery));
  }
}

common::Result<std::vector<std::uint8_t>, DirectoryFrameError> encode_for_recipient(
    DirectoryState& state, const MemberView& view, const MemberTableEntry& recipient, std::uint8_t reason,
    std::uint64_t revision, const Exclusions& exclusions) {
  std::vector<Member> list;
  // For the other reasons the list stays empty and the frame carries just the reason and revision.
  if (reason == kOffered) {
    list.reserve(view.listed.size());
    for (const DirectoryEntry& entry : view.listed) {
      if (*entry.identity == *recipient.identity || exclusions.contains(*entry.identity)) continue;
      list.push_back({*entry.identity, entry.display_name, entry.role});
    }
    if (auto granted = state.grants.requests().find(*recipient.identity); granted != state.grants.requests().end()) {
      for (const auto& sender : granted->second.members) {
        if (exclusions.contains(*sender)) continue;
        auto member = view.members.find(*sender);
        // A member that shows itself again is listed already, under its own role.
        if (member == view.members.end() || !member->second.display_name || member->second.hidden == 0) continue;
        list.push_back({*sender, *member->second.display_name, kIntroducedRole});
      }
    }
  }
  return build_directory(state.builder, revision, reason, list);
}

std::vector<DirectoryDelivery> announce_departure(DirectoryState& state, const MemberView& view,
                                                  const Exclusions& rejoined) {
  std::vector<DirectoryDelivery> out;
  if (state.delivered.empty()) return out;
  // One revision is shared by all departure frames and stored only if at least one was built.
  const std::uint64_t revision = next_revision(state.last_revision);
  for (const auto& [identity, entry] : view.members) {
    if (!entry.sharing.takes_part() || rejoined.contains(identity)) continue;
    auto delivered = state.delivered.find(identity);
    // A recipient last sent an empty directory, or one under another session, has no offered list
    // to correct here.
    if (delivered == state.delivered.end() || delivered->second.reason != kOffered ||
        delivered->second.session != entry.sharing.session()) {
      continue;
    }
    auto frame = encode_for_recipient(state, view, entry, kOffered, revision, rejoined);
    if (!frame) {
      common::log::warn(kTarget, "Home directory departure could not be encoded",
                        {{"client", label::abbreviate_label(identity)}, {"error", frame.error().text()}});
      continue;
    }
    out.push_back({std::move(*frame), entry.identity, entry.sharing, entry.hidden, revision});
  }
  if (!out.empty()) state.last_revision = revision;
  return out;
}

Batches rebuild(DirectoryState& state, std::span<const MemberRecord> records, const RegistrySnapshot& registry,
                bool sharing_on) {
  Batches out;
  MemberView view = build_member_view(records, registry);
  const auto rejoined = track_sessions(state.sessions, view);
  if (sharing_on && !rejoined.empty()) {
    // Departure frames leave the delivered records untouched. Raising the generation makes those
    // recipients due again below, so they get the rejoined members back even if the list itself is
    // unchanged.
    ++state.generation;
    out.departures = announce_departure(state, view, Exclusions(rejoined.begin(), rejoined.end()));
  }
  // Nothing is published on the first rebuild, so the generation is at least 1 before a list is
  // offered, and 0 stays free for frames without members. Two raises in one rebuild do no harm, as
  // generations are only compared for equality.
  if (!state.published || state.published->listed != view.listed) ++state.generation;
  if (sharing_on) {
    sync_members(state.grants, view);
  } else {
    state.grants.clear();
  }
  const IntroductionBook::Identities refresh = state.grants.take_changed();
  // A member that left loses its record, so on its return it counts as never sent.
  prune_members(state.delivered, view.members);
  // Taken after the departures, which may have used a revision: with 4 as the last one, departures
  // carry 5 and these frames 6.
  const std::uint64_t revision = next_revision(state.last_revision);
  out.deliveries = std::exchange(state.pending, {});

  bool built = false;
  for (const auto& [identity, entry] : view.members) {
    if (!entry.sharing.takes_part()) continue;
    const bool excluded = entry.sharing.excluded();
    if (!excluded && !entry.display_name) continue;
    // Sharing being off outranks exclusion, so an excluded recipient is then told that sharing is
    // off.
    const std::uint8_t reason = !sharing_on ? kSharingOff : excluded ? kExcluded : kOffered;
    // With 0 here, changes to the list do not make a recipient due whose frame shows no members.
    const std::uint64_t generation = reason == kOffered ? state.generation : 0;
    const bool resend = entry.sharing.take_resend();
    auto delivered = state.delivered.find(identity);
    // The test for a missing record must come before the comparisons that read it. For example, a
    // record at generation 3 is due once the state is at 4, while an equal generation, session and
    // reason need a resend or a changed introduction.
    const bool due = resend || (reason == kOffered && refresh.contains(std::string_view(identity))) ||
                     delivered == state.delivered.end() || delivered->second.generation != generation ||
                     delivered->second.session != entry.sharing.session() || delivered->second.reason != reason;
    if (!due) continue;
    // No exclusions this time, so members left out of the departure frames are listed again.
    auto frame = encode_for_recipient(state, view, entry, reason, revision, {});
    if (!frame) {
      common::log::warn(kTarget, "Home directory could not be encoded",
                        {{"client", label::abbreviate_label(identity)}, {"error", frame.error().text()}});
      continue;
    }
    out.deliveries.push_back({std::move(*frame), entry.identity, entry.sharing, entry.hidden, revision});
    state.delivered.insert_or_assign(identity, DeliveredState{entry.sharing.session(), generation, reason});
    built = true;
  }
  // Waiting answers alone do not use up a revision.
  if (built) state.last_revision = revision;
  // Moved last because the loop above still reads the view; the next rebuild compares its list
  // with this one.
  state.published = std::move(view);
  return out;
}

}  // namespace mesh_vpn::home_runtime::directory
