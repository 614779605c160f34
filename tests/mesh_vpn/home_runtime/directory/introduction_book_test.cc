/*
 * Drives IntroductionBook, which records the targets each requester was introduced to, through
 * scripted steps and through 10,000 random operations. The book keeps one index by requester and a
 * reverse one by target, each entry with a session and a set of identities; consistent() checks
 * after every step that the two mirror each other. Scripted cases also compare the changed
 * requesters, which take_changed hands over and resets, and the final requester index. The random
 * test predicts each refusal from the indexes before it calls record.
 */
#include "mesh_vpn/home_runtime/directory/introduction_book.h"

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace mesh_vpn_introduction_book_test {

using mesh_vpn::HomeSessionId;
using mesh_vpn::home_runtime::directory::IntroductionBook;
using Names = std::vector<std::string>;
using Listing = std::map<std::string, Names>;

// Member `name` in its session numbered `session`.
IntroductionBook::Member member(const std::string& name, std::uint8_t session) {
  // The session number goes in the last of 16 bytes, so equal numbers give equal ids. The name is
  // a new shared string per call, so the cases hold only if the book compares identities by text
  // and not by pointer.
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = session;
  return {std::make_shared<const std::string>(name), HomeSessionId::create(bytes).value()};
}

// Copies in set order, so comparing the result with a literal list checks the ordering too.
Names names(const IntroductionBook::Identities& identities) {
  Names out;
  for (const auto& identity : identities) out.push_back(*identity);
  return out;
}

Listing listing(const IntroductionBook::Index& index) {
  Listing out;
  for (const auto& [identity, entry] : index) out[*identity] = names(entry.members);
  return out;
}

// Both indexes mirror each other, hold no empty set, and no requester exceeds its bound.
::testing::AssertionResult consistent(const IntroductionBook& book) {
  // Both directions are walked: a leftover in the reverse index that no requester points to shows
  // up just in the second loop.
  for (const auto& [requester, entry] : book.requests()) {
    if (entry.members.empty()) return ::testing::AssertionFailure() << *requester << " has no targets";
    if (entry.members.size() > IntroductionBook::kTargetsPerRequester)
      return ::testing::AssertionFailure() << *requester << " has " << entry.members.size() << " targets";
    for (const auto& target : entry.members) {
      auto back = book.reverse().find(*target);
      if (back == book.reverse().end() || !back->second.members.contains(*requester))
        return ::testing::AssertionFailure() << *target << " lacks requester " << *requester;
    }
  }
  for (const auto& [target, entry] : book.reverse()) {
    if (entry.members.empty()) return ::testing::AssertionFailure() << *target << " has no requesters";
    for (const auto& requester : entry.members) {
      auto ahead = book.requests().find(*requester);
      if (ahead == book.requests().end() || !ahead->second.members.contains(*target))
        return ::testing::AssertionFailure() << *requester << " lacks target " << *target;
    }
  }
  return ::testing::AssertionSuccess();
}

// refused is the value record() is expected to return, true when the requester is already at its
// bound.
struct Record {
  std::string requester;
  std::uint8_t requester_session;
  std::string target;
  std::uint8_t target_session;
  bool refused;
};
struct ForgetTarget {
  std::string identity;
};
struct ForgetRequester {
  std::string identity;
};
struct Clear {};
// Names the requesters marked since the previous Take, in byte order. Taking also empties the
// marks, so a second Take straight after expects none.
struct Take {
  Names changed;
};
using Step = std::variant<Record, ForgetTarget, ForgetRequester, Clear, Take>;

// "a" introduced to the eight senders s0..s7, in session 1 of everyone.
std::vector<Step> eight_for_a() {
  // The closing Take clears the mark on "a", so a case appended to this prefix sees just the marks
  // its own steps make.
  std::vector<Step> steps;
  for (int i = 0; i < 8; ++i) steps.push_back(Record{"a", 1, "s" + std::to_string(i), 1, false});
  steps.push_back(Take{{"a"}});
  return steps;
}

std::vector<Step> then(std::vector<Step> first, const std::vector<Step>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

const Names kEight = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"};

struct Case {
  const char* name;
  std::vector<Step> steps;
  Listing requests;  // at the end
};

TEST(IntroductionBook, Operations) {
  // In the first case the refused s8 marks nobody, forgetting s3 brings a down to seven and marks
  // it, and s8 then fits as the eighth. When a itself moves to session 2, its eight old targets go
  // before the bound is applied, so s8 is accepted at once. When c is introduced to t in session
  // 2, the entries for session 1 of t go: a had just t and disappears, b keeps u, and both are
  // marked along with c.
  const Case cases[] = {
      {"the ninth is refused until one of the eight is forgotten",
       then(eight_for_a(), {Record{"a", 1, "s8", 1, true}, Take{{}}, ForgetTarget{"s3"}, Take{{"a"}},
                            Record{"a", 1, "s8", 1, false}, Take{{"a"}}}),
       {{"a", {"s0", "s1", "s2", "s4", "s5", "s6", "s7", "s8"}}}},
      {"one of the eight again changes nothing",
       then(eight_for_a(), {Record{"a", 1, "s5", 1, false}, Take{{}}}),
       {{"a", kEight}}},
      {"the bound is per requester",
       then(eight_for_a(), {Record{"b", 1, "s8", 1, false}, Record{"b", 1, "s0", 1, false}, Take{{"b"}}}),
       {{"a", kEight}, {"b", {"s0", "s8"}}}},
      {"a new session of the requester drops its earlier entries",
       then(eight_for_a(), {Record{"a", 2, "s8", 1, false}, Take{{"a"}}}),
       {{"a", {"s8"}}}},
      {"a new session of the target drops what it was introduced to",
       {Record{"a", 1, "t", 1, false}, Record{"b", 1, "t", 1, false}, Record{"b", 1, "u", 1, false}, Take{{"a", "b"}},
        Record{"c", 1, "t", 2, false}, Take{{"a", "b", "c"}}},
       {{"b", {"u"}}, {"c", {"t"}}}},
      {"the same sessions keep everything",
       {Record{"a", 1, "t", 1, false}, Record{"c", 1, "t", 1, false}, Take{{"a", "c"}}},
       {{"a", {"t"}}, {"c", {"t"}}}},
      {"forgetting the only target removes the requester and marks it",
       {Record{"a", 1, "t", 1, false}, Record{"b", 1, "t", 1, false}, Record{"b", 1, "u", 1, false}, Take{{"a", "b"}},
        ForgetTarget{"t"}, Take{{"a", "b"}}},
       {{"b", {"u"}}}},
      {"forgetting a requester unlinks its targets and marks it",
       {Record{"a", 1, "t", 1, false}, Record{"b", 1, "t", 1, false}, Take{{"a", "b"}}, ForgetRequester{"a"},
        Take{{"a"}}},
       {{"b", {"t"}}}},
      {"forgetting whom the book does not know marks nobody",
       {Record{"a", 1, "t", 1, false}, Take{{"a"}}, ForgetTarget{"a"}, ForgetRequester{"t"}, ForgetTarget{"x"},
        ForgetRequester{"x"}, Take{{}}},
       {{"a", {"t"}}}},
      {"clearing marks every former requester and empties both indexes",
       {Record{"a", 1, "t", 1, false}, Record{"b", 1, "a", 1, false}, Take{{"a", "b"}}, Clear{}, Take{{"a", "b"}}},
       {}},
      {"names order by their bytes",
       {Record{"a", 1, "\xC3\xA9", 1, false}, Record{"a", 1, "Z", 1, false}, Record{"a", 1, "b", 1, false}},
       {{"a", {"Z", "b", "\xC3\xA9"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntroductionBook book;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      // decay_t strips const and the reference from the visited step; without it none of the
      // is_same_v tests would match. The last branch serves Take, the one alternative not named.
      std::visit(
          [&](const auto& step) {
            using S = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<S, Record>) {
              EXPECT_EQ(book.record(member(step.requester, step.requester_session), member(step.target, step.target_session)),
                        step.refused);
            } else if constexpr (std::is_same_v<S, ForgetTarget>) {
              book.forget_target(step.identity);
            } else if constexpr (std::is_same_v<S, ForgetRequester>) {
              book.forget_requester(step.identity);
            } else if constexpr (std::is_same_v<S, Clear>) {
              book.clear();
            } else {
              EXPECT_EQ(names(book.take_changed()), step.changed);
            }
          },
          c.steps[i]);
      // Checked after refused steps as well, so a broken index is reported at the step that broke
      // it and not at the end.
      EXPECT_TRUE(consistent(book));
    }
    EXPECT_EQ(listing(book.requests()), c.requests);
    if (c.requests.empty()) {
      EXPECT_TRUE(book.reverse().empty());
    }
  }
}

// Random operations over a few members whose sessions change now and then: the indexes stay each
// other's mirror, and a record is refused exactly when the requester, after the session checks,
// already has 8 other targets.
TEST(IntroductionBook, StaysConsistentUnderRandomOperations) {
  std::mt19937 random(113);  // a fixed seed: a failure replays
  // A refusal needs at least nine names: eight targets held and another one asked for. With 14 the
  // bound can be reached, and names still repeat often enough for sessions to clash.
  constexpr int kMembers = 14;
  std::array<std::uint8_t, kMembers> sessions{};
  sessions.fill(1);
  auto pick = [&] { return static_cast<int>(random() % kMembers); };
  IntroductionBook book;
  int refused = 0;
  for (int i = 0; i < 10'000; ++i) {
    // Out of 100 values, 75 record, 10 forget a target, 10 forget a requester, 4 change a session
    // and 1 clears. Records dominate, so sets can fill to eight between removals.
    const unsigned op = random() % 100;
    // Both picks may give the same number, so a member introduced to itself is exercised too.
    const int a = pick();
    const int b = pick();
    const std::string name_a = "m" + std::to_string(a);
    const std::string name_b = "m" + std::to_string(b);
    if (op < 75) {
      const auto requester = member(name_a, sessions[a]);
      const auto target = member(name_b, sessions[b]);
      // The requester's targets once the session checks have run: none when its entry is of an
      // older session, and without the target when the target's entry is.
      IntroductionBook::Identities effective;
      // Worked out before record() runs, since that call changes the indexes. The set is copied,
      // so the erase below leaves the book alone.
      if (auto ahead = book.requests().find(name_a);
          ahead != book.requests().end() && ahead->second.session == requester.session) {
        effective = ahead->second.members;
      }
      if (auto back = book.reverse().find(name_b); back != book.reverse().end() && back->second.session != target.session) {
        if (auto found = effective.find(name_b); found != effective.end()) effective.erase(found);
      }
      // With eight targets that include name_b the repeat is accepted, with eight others it is
      // refused, and with seven others it is added.
      const bool expected = !effective.contains(name_b) && effective.size() >= 8;
      const bool result = book.record(requester, target);
      EXPECT_EQ(result, expected) << "operation " << i;
      refused += result ? 1 : 0;
    } else if (op < 85) {
      book.forget_target(name_a);
    } else if (op < 95) {
      book.forget_requester(name_a);
    } else if (op < 99) {
      // Changes just the number kept here; the book meets the new session at the next record that
      // names this member and until then may hold entries of the old one. About 400 changes over
      // 14 members are some 29 each, so the byte stays far from wrapping.
      ++sessions[a];
    } else {
      book.clear();
    }
    // The multiples of 7 are 15 of the 100 values, so marks pile up over several operations before
    // they are taken.
    if (op % 7 == 0) (void)book.take_changed();
    // ASSERT stops at the first broken state, since later operations would run on damaged indexes.
    ASSERT_TRUE(consistent(book)) << "after operation " << i;
  }
  EXPECT_GT(refused, 0);  // the bound was reached along the way
}

}  // namespace mesh_vpn_introduction_book_test
