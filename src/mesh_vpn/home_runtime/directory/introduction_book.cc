/*
 * Edits two mirrored maps together, so a link added or dropped on one side is added or dropped on
 * the other too. Adding a link first clears what either member left from another session. Each
 * path that alters a requester's targets also puts it in a change set, which stays until it is
 * taken.
 */
#include "mesh_vpn/home_runtime/directory/introduction_book.h"

#include <utility>

namespace mesh_vpn::home_runtime::directory {

namespace {

// Removes `member` from the set of `owner`'s entry in `index`, and the entry once its set is empty.
void unlink(IntroductionBook::Index& index, std::string_view owner, std::string_view member) {
  auto entry = index.find(owner);
  if (entry == index.end()) return;
  auto& members = entry->second.members;
  if (auto found = members.find(member); found != members.end()) members.erase(found);
  if (members.empty()) index.erase(entry);
}

}  // namespace

bool IntroductionBook::record(const Member& requester, const Member& target) {
  const std::string_view r = *requester.identity;
  const std::string_view t = *target.identity;
  if (auto found = requests_.find(r); found != requests_.end() && found->second.session != requester.session) {
    forget_requester(r);
  }
  if (auto found = reverse_.find(t); found != reverse_.end() && found->second.session != target.session) {
    forget_target(t);
  }
  // Looked up only now because both calls above can erase this entry: dropping the target's old
  // session also removes the requester's entry if that was its sole target.
  auto entry = requests_.find(r);
  if (entry != requests_.end()) {
    // Tested before the limit, so repeating one of 8 recorded targets returns false, while a ninth
    // new one returns true.
    if (entry->second.members.contains(t)) return false;
    if (entry->second.members.size() >= kTargetsPerRequester) return true;
  } else {
    entry = requests_.emplace(requester.identity, Entry{requester.session, {}}).first;
  }
  entry->second.members.insert(target.identity);
  auto back = reverse_.find(t);
  if (back == reverse_.end()) back = reverse_.emplace(target.identity, Entry{target.session, {}}).first;
  back->second.members.insert(entry->first);
  changed_.insert(entry->first);
  return false;
}

void IntroductionBook::forget_target(std::string_view identity) {
  auto found = reverse_.find(identity);
  if (found == reverse_.end()) return;
  // Extracting the node keeps its set alive and out of the map while the loop edits the other
  // index.
  auto node = reverse_.extract(found);
  for (const auto& requester : node.mapped().members) {
    unlink(requests_, *requester, identity);
    changed_.insert(requester);
  }
}

void IntroductionBook::forget_requester(std::string_view identity) {
  auto found = requests_.find(identity);
  if (found == requests_.end()) return;
  auto node = requests_.extract(found);
  for (const auto& target : node.mapped().members) unlink(reverse_, *target, identity);
  changed_.insert(node.key());
}

void IntroductionBook::clear() {
  // Must run before the maps are emptied, since the requesters are read from them.
  for (const auto& [requester, entry] : requests_) changed_.insert(requester);
  requests_.clear();
  reverse_.clear();
}

IntroductionBook::Identities IntroductionBook::take_changed() { return std::exchange(changed_, {}); }

}  // namespace mesh_vpn::home_runtime::directory
