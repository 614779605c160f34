/*
 * Recognises a firewall script by comparing its text exactly, takes the program and scope from its
 * prelude, and carries out its body on two stores: the kernel's nftables ruleset and a JSON file
 * kept for boot. rule_of turns a rule object from either store into the same Rule form, so owned
 * and exact judge both alike, and owned_object builds the one form written to both. Apply and
 * remove first refuse foreign or doubled rules, then write the file, then change the kernel, then
 * read both back. Boot goes the other way, from file to kernel, and checks the file far more
 * strictly. Failures raised as Thrown or Untrusted become exit code 1 in run and boot.
 */
#include "ostrevane_winshim/firewall.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ip_network.h"
#include "ostrevane_host/firewall_scripts.h"
#include "ostrevane_winshim/nft.h"
#include "ostrevane_winshim/scripts.h"
#include "platform/key_store.h"
#include "platform/private_file.h"

namespace ostrevane_winshim::firewall {
namespace {

namespace fs = std::filesystem;
namespace ks = platform::key_store;
namespace texts = ostrevane_host::firewall_scripts;
using json = nlohmann::json;

// 1,048,576, shared by the script bodies and the boot step, so a store that one can read is not
// refused for its size by the other.
constexpr std::size_t kStoreLimit = 1u << 20;
// Written into the rule, while owned compares the listed port with texts::kPort. The two must name
// the same port, or a rule just applied would be taken for a foreign one.
constexpr std::uint16_t kPortNumber = 58443;

// A text the script throws: its message reaches standard error.
struct Thrown {
  std::string message;
};
[[noreturn]] void fail(std::string message) { throw Thrown{std::move(message)}; }

// Status and Existence only read; Apply and Remove change both stores.
enum class Body { Status, Apply, Remove, Existence };

// Filled by parse from a script, or by stored_rule from a saved rule. The latter leaves
// mask_network empty and body at its default, as the boot step compares only program, address and
// network.
struct Prelude {
  std::string program;
  std::string address, network, mask_network;  // all empty without a scope
  Body body = Body::Status;
};

std::string lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
  // of a non-ASCII path can be.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A literal after `head` at the front of `rest`; advances past both.
std::optional<std::string> take(std::string_view& rest, std::string_view head) {
  // Once the head has matched, rest has already moved past it even if no literal follows, so a
  // caller must give up on nullopt and not try another head at the same place.
  if (!rest.starts_with(head)) return std::nullopt;
  rest.remove_prefix(head.size());
  auto literal = scripts::literal_at(rest);
  if (!literal) return std::nullopt;
  rest.remove_prefix(literal->second);
  return literal->first;
}

// The scope texts as the host writes them: all empty, or the address, its canonical network and
// that network with its mask.
bool scope_texts_valid(const Prelude& p) {
  // A half-filled scope does not pass here and goes on to the parsers: an address without a
  // network, for instance, is refused because the network does not parse.
  if (p.address.empty() && p.network.empty() && p.mask_network.empty()) return true;
  auto address = common::ip_network::parse_ipv4(p.address);
  auto network = common::ip_network::parse_network(p.network);
  if (!address || !network || !network->is_ipv4() || !network->is_canonical()) return false;
  const unsigned prefix = network->prefix_length;
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  const auto dotted = [](std::uint32_t v) { return boost::asio::ip::address_v4(v).to_string(); };
  return p.mask_network == network->address.to_string() + "/" + dotted(mask);
}

// The takes run in the order the host writes its prelude, each only if the one before succeeded. A
// failure anywhere leaves mask empty, so testing mask alone covers all six and makes the
// dereferences after it valid.
std::optional<Prelude> parse(std::string_view script) {
  std::string_view rest = script;
  Prelude p;
  auto name = take(rest, texts::kPreludeHead);
  auto group = name ? take(rest, texts::kPreludeGroup) : std::nullopt;
  auto program = group ? take(rest, texts::kPreludeProgram) : std::nullopt;
  auto address = program ? take(rest, texts::kPreludeAddress) : std::nullopt;
  auto network = address ? take(rest, texts::kPreludeNetwork) : std::nullopt;
  auto mask = network ? take(rest, texts::kPreludeMaskNetwork) : std::nullopt;
  if (!mask || *name != texts::kRuleName || *group != texts::kRuleGroup || !program->starts_with('/')) return std::nullopt;
  const std::string middle = std::string(texts::kPreludeTail) + "\n" + std::string(texts::kLibrary) + "\n";
  if (!rest.starts_with(middle)) return std::nullopt;
  rest.remove_prefix(middle.size());
  // The whole remainder must equal a body, so even one extra character after a known body makes
  // the script unrecognised.
  if (rest == texts::kStatusBody) {
    p.body = Body::Status;
  } else if (rest == texts::kApplyBody) {
    p.body = Body::Apply;
  } else if (rest == texts::kRemoveBody) {
    p.body = Body::Remove;
  } else if (rest == texts::kExistenceBody) {
    p.body = Body::Existence;
  } else {
    return std::nullopt;
  }
  p.program = std::move(*program);
  p.address = std::move(*address);
  p.network = std::move(*network);
  p.mask_network = std::move(*mask);
  if (!scope_texts_valid(p)) return std::nullopt;
  // Apply needs a scope because owned_object dereferences the parsed network unchecked. The other
  // bodies work without one, since ownership does not depend on the scope.
  if (p.body == Body::Apply && p.address.empty()) return std::nullopt;
  return p;
}

// A rule of the firewall table as its properties.
struct Rule {
  // Apply and remove read the kernel's handle from here to address the rule they replace or
  // delete.
  json object;  // as listed (with its handle in the kernel)
  std::vector<std::string> comment;
  std::string protocol;
  std::vector<std::string> ports;
  std::vector<std::string> local, remote;
  // Stays false for a rule with another verdict, such as drop, which owned then rejects.
  bool accept = false;
  // Set by anything rule_of does not understand, so that an extra condition or statement makes a
  // rule foreign instead of being overlooked.
  bool other = false;
};

// Gives at least one part for any text: "a|b" becomes "a" and "b", and an empty text becomes one
// empty part. The boot step relies on this when it takes the front of a comment.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto bar = text.find('|', start);
    // For the last part bar is npos, and the very large count that results makes substr run to the
    // end of the text.
    parts.push_back(text.substr(start, bar - start));
    if (bar == std::string::npos) return parts;
    start = bar + 1;
  }
}

std::string address_text(const json& right) {
  if (right.is_string()) return right.get<std::string>();
  if (right.is_object() && right.contains("prefix") && right["prefix"].is_object()) {
    return right["prefix"].value("addr", "") + "/" + std::to_string(right["prefix"].value("len", 0));
  }
  return "?";
}

Rule rule_of(const json& object) {
  Rule r;
  r.object = object;
  r.comment = split(object.value("comment", ""));
  for (const auto& e : object.value("expr", json::array())) {
    if (e.contains("accept")) {
      r.accept = true;
    } else if (e.contains("counter")) {
      // A counter does not change which packets the rule accepts, so it does not count against
      // ownership.
      continue;
    } else if (e.contains("match") && e["match"].value("op", "") == "==") {
      const auto& left = e["match"].value("left", json());
      const auto& right = e["match"].value("right", json());
      const std::string protocol = left.contains("payload") ? left["payload"].value("protocol", "") : "";
      const std::string field = left.contains("payload") ? left["payload"].value("field", "") : "";
      // The chain hooks input, so the destination address is this machine's own and the source is
      // the remote side.
      if (protocol == "ip" && field == "daddr") {
        r.local.push_back(address_text(right));
      } else if (protocol == "ip" && field == "saddr") {
        r.remote.push_back(address_text(right));
      } else if ((protocol == "tcp" || protocol == "udp") && field == "dport") {
        // A second port match marks the rule as foreign, even if it repeats the same protocol.
        if (!r.protocol.empty()) r.other = true;
        r.protocol = protocol;
        if (right.is_number_unsigned()) {
          r.ports.push_back(std::to_string(right.get<unsigned>()));
        } else if (right.is_object() && right.contains("set")) {
          // Each member of a set counts as a port, so a set of two ports fails owned's demand for
          // exactly one.
          for (const auto& p : right["set"]) r.ports.push_back(p.dump());
        } else {
          r.other = true;
        }
      } else {
        r.other = true;
      }
    } else {
      r.other = true;
    }
  }
  return r;
}

bool in_firewall(const json& rule) {
  return rule.value("family", "") == "inet" && rule.value("table", "") == kTable && rule.value("chain", "") == kChain;
}

// The properties that make a rule of the owned name ours, the scope aside.
bool owned(const Rule& r, const Prelude& p) {
  // A rule with a different scope still counts as ours, which lets apply replace it when the
  // address or network changes and lets remove work with no scope at all. Only exact looks at the
  // scope values.
  return r.comment.size() == 5 && r.comment[0] == texts::kRuleName && r.comment[1] == texts::kRuleGroup &&
         lower(r.comment[2]) == lower(p.program) && r.comment[3] == "Private" && r.comment[4] == "Block" && r.accept &&
         !r.other && r.protocol == "tcp" && r.ports.size() == 1 && r.ports[0] == texts::kPort && r.local.size() <= 1 &&
         r.remote.size() <= 1;
}

bool exact(const Rule& r, const Prelude& p) {
  const auto& a = p.address;
  return r.local.size() == 1 && r.remote.size() == 1 &&
         (r.local[0] == a || r.local[0] == a + "/32" || r.local[0] == a + "/255.255.255.255" || r.local[0] == a + "-" + a) &&
         (r.remote[0] == p.network || r.remote[0] == p.mask_network);
}

// The owned rule's object as both stores hold it (no handle).
json owned_object(const Prelude& p) {
  // Needs a network that parses. Parse ensures this for Apply, and stored_rule tests the network
  // before it calls here.
  auto network = *common::ip_network::parse_network(p.network);
  json expr = json::array({
      {{"match", {{"op", "=="}, {"left", {{"payload", {{"protocol", "ip"}, {"field", "daddr"}}}}}, {"right", p.address}}}},
      {{"match",
        {{"op", "=="},
         {"left", {{"payload", {{"protocol", "ip"}, {"field", "saddr"}}}}},
         {"right", {{"prefix", {{"addr", network.address.to_string()}, {"len", network.prefix_length}}}}}}}},
      {{"match", {{"op", "=="}, {"left", {{"payload", {{"protocol", "tcp"}, {"field", "dport"}}}}}, {"right", kPortNumber}}}},
      {{"accept", nullptr}},
  });
  // The five parts that split takes apart again and owned checks one by one.
  const std::string comment = std::string(texts::kRuleName) + "|" + std::string(texts::kRuleGroup) + "|" + p.program +
                              "|Private|Block";
  return {{"family", "inet"}, {"table", kTable}, {"chain", kChain}, {"expr", expr}, {"comment", comment}};
}

json table_object() { return {{"table", {{"family", "inet"}, {"name", kTable}}}}; }

// The batch that puts `rule` at the head of the firewall's chain, creating table and chain (policy
// accept) where missing; with `replacing`, the kernel's rule of that handle is replaced instead.
json insert_batch(const json& rule, std::optional<std::uint64_t> replacing) {
  // Adding a table or chain that already exists is no error in nftables, so the same batch serves
  // a first and a later run. A replaced rule keeps its place in the chain, while an inserted one
  // goes to the front.
  json batch = json::array({{{"add", table_object()}},
                            {{"add", {{"chain", {{"family", "inet"}, {"table", kTable}, {"name", kChain}, {"type", "filter"},
                                                 {"hook", "input"}, {"prio", 0}, {"policy", "accept"}}}}}}});
  if (replacing) {
    json replaced = rule;
    replaced["handle"] = *replacing;
    batch.push_back({{"replace", {{"rule", replaced}}}});
  } else {
    batch.push_back({{"insert", {{"rule", rule}}}});
  }
  return batch;
}

class Firewall {
 public:
  Firewall(const fs::path& system_root, Prelude prelude)
      : system_root_(system_root), state_root_(system_root.parent_path()), p_(std::move(prelude)) {}

  Outcome run() {
    switch (p_.body) {
      case Body::Status: return status();
      case Body::Apply: apply(); return Outcome{};
      case Body::Remove: remove(); return Outcome{};
      // Goes by the name alone: a foreign rule that carries the owned name also answers "True".
      case Body::Existence: return Outcome{.exit_code = 0, .output = active_named().empty() ? "False\n" : "True\n", .errors = {}};
    }
    return Outcome{};
  }

 private:
  // --- the stores ---------------------------------------------------------------------------------

  std::vector<Rule> active_named() {
    auto objects = nft_.ruleset();
    if (!objects) fail("Windows Defender Firewall is unavailable: " + objects.error());
    std::vector<Rule> found;
    for (const auto& object : *objects) {
      // The ruleset also lists tables, chains and other objects, and rules of other tables; these
      // are passed over.
      if (!object.contains("rule") || !in_firewall(object["rule"])) continue;
      Rule r = rule_of(object["rule"]);
      if (!r.comment.empty() && r.comment[0] == texts::kRuleName) found.push_back(std::move(r));
    }
    return found;
  }

  std::vector<Rule> persistent_named() {
    auto text = platform::private_file::read_text(persistent_store(system_root_), kStoreLimit);
    if (!text) {
      // No file means nothing was ever saved, which is an empty store. Any other read failure
      // stops the script, so an unreadable store is never taken for an empty one.
      if (text.error().kind == platform::private_file::FailureKind::NotFound) return {};
      fail("Windows firewall persistent store is unavailable: " + text.error().text());
    }
    // With exceptions off, bad JSON comes back as a discarded value and is reported through fail
    // like the other errors.
    auto parsed = json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) fail("Windows firewall persistent store is unreadable");
    std::vector<Rule> found;
    for (const auto& object : parsed) {
      if (!object.is_object()) fail("Windows firewall persistent store is unreadable");
      Rule r = rule_of(object);
      if (!r.comment.empty() && r.comment[0] == texts::kRuleName) found.push_back(std::move(r));
    }
    return found;
  }

  void write_persistent(const std::vector<json>& rules) {
    const fs::path file = persistent_store(system_root_);
    // The mode is set only when create_directories has just made the folder; a folder that was
    // already there keeps the mode it has.
    std::error_code ec;
    // The boot step trusts only a folder that nobody but root can write, whatever the caller's umask.
    if (fs::create_directories(file.parent_path(), ec)) fs::permissions(file.parent_path(), fs::perms(0755), ec);
    // An empty list is saved as "[]" and the file stays; both readers take that as no rule.
    if (auto ok = platform::private_file::replace(file, json(rules).dump()); !ok) {
      fail("Windows could not save the firewall policy: " + ok.error().text());
    }
  }

  // Owned-Rule: none, the one owned rule, or a refusal.
  std::optional<Rule> owned_rule(std::vector<Rule> named) {
    if (named.empty()) return std::nullopt;
    if (named.size() > 1) fail(std::string(texts::kNotUnique));
    if (!owned(named[0], p_)) fail(std::string(texts::kForeign));
    return std::move(named[0]);
  }

  // --- the profile ----------------------------------------------------------------------------------

  std::optional<std::string> value(std::string_view key, std::string_view name) {
    auto read = ks::read_value(state_root_, "HKLM", key, name, 256);
    if (!read) fail("Windows firewall profile is unavailable: " + read.error().text());
    return *read;
  }

  bool private_active() {
    const std::string profile = std::string(kPolicyKey) + "/StandardProfile";
    // An absent value is an empty optional and never equals "0", so absent means on.
    if (value(profile, "EnableFirewall") == "0" || value(profile, "AllowLocalRules") == "0") return false;
    auto address = common::ip_network::parse_ipv4(p_.address);
    // A status script without a scope ends here, so its private_profile_active is false.
    if (!address) return false;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) fail("Windows could not list its network addresses");
    std::vector<std::string> interfaces;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // The interface holds its address in network byte order, the parsed one is in host order.
      if (ntohl(in->sin_addr.s_addr) == address->to_uint()) interfaces.emplace_back(a->ifa_name);
    }
    ::freeifaddrs(list);
    // The names were copied and the list freed before this loop, because value can throw and the
    // list would then leak. One Private interface that holds the address is enough.
    for (const auto& name : interfaces) {
      if (value(std::string(kCategoryKey) + "/" + name, "Category") == "Private") return true;
    }
    return false;
  }

  bool policy_modify_allowed() {
    auto state = value(kPolicyKey, "LocalPolicyModifyState");
    return !state || *state == "0";
  }

  // --- the bodies ---------------------------------------------------------------------------------

  Outcome status() {
    // Answers from the kernel alone; the saved file is not read.
    auto named = active_named();
    const Rule* rule = named.empty() ? nullptr : &named[0];
    if (rule != nullptr && !owned(*rule, p_)) fail(std::string(texts::kForeign));
    const bool matches = rule != nullptr && exact(*rule, p_);
    const bool private_profile = private_active() && policy_modify_allowed();
    json answer = {{"matches", matches}, {"exists", rule != nullptr}, {"private_profile_active", private_profile}};
    return Outcome{.exit_code = 0, .output = answer.dump() + "\n", .errors = {}};
  }

  void nft_apply(const json& commands) {
    if (auto ok = nft_.apply(commands); !ok) fail("Windows rejected the firewall change: " + ok.error());
  }

  void apply() {
    // A refusal up to the try block leaves both stores untouched, so its text goes out without the
    // partial-change prefix.
    if (!private_active()) fail(std::string(texts::kNotPrivate));
    // Both stores are looked at before anything changes: a foreign or doubled rule refuses.
    auto persistent = owned_rule(persistent_named());
    auto active = owned_rule(active_named());
    (void)persistent;
    try {
      const json rule = owned_object(p_);
      json batch = insert_batch(rule, active ? std::optional<std::uint64_t>(active->object.value("handle", std::uint64_t{0}))
                                             : std::nullopt);
      // The file is written first. If the kernel then rejects the batch, the file already holds
      // the new rule, which is why failures from here on carry kPartial.
      write_persistent({rule});
      nft_apply(batch);
      // Reads both stores again instead of relying on the calls' success, and checks the profile
      // once more in case it changed meanwhile.
      auto now_persistent = owned_rule(persistent_named());
      auto now_active = owned_rule(active_named());
      if (!now_persistent || !exact(*now_persistent, p_) || !now_active || !exact(*now_active, p_) || !private_active()) {
        fail(std::string(texts::kNotActivated));
      }
    } catch (const Thrown& thrown) {
      fail(std::string(texts::kPartial) + thrown.message);
    }
  }

  void remove() {
    auto persistent = owned_rule(persistent_named());
    auto active = owned_rule(active_named());
    // The saved rule goes first, so if the kernel delete then fails, the next boot at least does
    // not bring the rule back.
    if (persistent) write_persistent({});
    if (active) {
      nft_apply(json::array({{{"delete", {{"rule", {{"family", "inet"}, {"table", kTable}, {"chain", kChain},
                                                    {"handle", active->object.value("handle", 0)}}}}}}}));
      drop_empty_table();
    }
    if (owned_rule(persistent_named()) || owned_rule(active_named())) fail(std::string(texts::kNotRemoved));
  }

  // The table goes with its last rule; one that holds other rules (a block after ours) stays.
  void drop_empty_table() {
    auto objects = nft_.ruleset();
    // A failed listing or delete of the table is ignored: our rule is already gone, and remove
    // still checks that afterwards.
    if (!objects) return;
    bool present = false, rules = false;
    for (const auto& object : *objects) {
      if (object.contains("table") && object["table"].value("family", "") == "inet" && object["table"].value("name", "") == kTable) present = true;
      if (object.contains("rule") && object["rule"].value("family", "") == "inet" && object["rule"].value("table", "") == kTable) rules = true;
    }
    if (present && !rules) (void)nft_.apply(json::array({{{"delete", table_object()}}}));
  }

  fs::path system_root_, state_root_;
  Prelude p_;
  nft::Session nft_;
};

// --- the firewall's start at boot ---------------------------------------------------------------

struct Untrusted {
  // A fragment that boot places between its own opening and closing words.
  std::string reason;
};

// Modes 0755 and 0644 pass for root; 0775 fails on the group's write bit.
bool system_owned(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// The object goes to the kernel unchanged; the fields serve to recognise the same rule there.
struct Stored {
  json object;
  Prelude fields;
};
// The stored rules as the host's apply wrote them: nothing at all, or one owned rule whose
// object is exactly the one this stand-in builds from its own fields (so no stored expression
// other than ours can reach the kernel). The folder and the file must be root's, writable by
// nobody else, and neither may be a link.
std::optional<Stored> stored_rule(const fs::path& system_root) {
  const fs::path file = persistent_store(system_root);
  struct stat folder {};
  // lstat does not follow a link, so a link in the folder's place fails the directory test below.
  if (::lstat(file.parent_path().c_str(), &folder) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Untrusted{"its folder cannot be examined"};
  }
  if (!S_ISDIR(folder.st_mode) || !system_owned(folder)) throw Untrusted{"its folder is not the system's own"};
  auto opened = platform::private_file::open_for_reading(file, kStoreLimit);
  if (!opened) {
    if (opened.error().kind == platform::private_file::FailureKind::NotFound) return std::nullopt;
    throw Untrusted{"it is not a regular file: " + opened.error().text()};
  }
  struct stat st {};
  // Examines the opened descriptor, not the path, so the file checked is the file read even if the
  // path is replaced in between. A link count other than 1 means the file has another name
  // elsewhere.
  if (::fstat(opened->fd.get(), &st) != 0 || !system_owned(st) || st.st_nlink != 1) throw Untrusted{"it is not the system's own"};
  auto bytes = platform::private_file::read_open(*opened);
  if (!bytes) throw Untrusted{"it cannot be read: " + bytes.error().text()};
  auto parsed = json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array() || parsed.size() > 1) throw Untrusted{"it is not a list of at most one rule"};
  if (parsed.empty()) return std::nullopt;
  if (!parsed[0].is_object()) throw Untrusted{"its rule is not the owned rule"};
  const Rule r = rule_of(parsed[0]);
  Prelude p;
  // A part that is missing or doubled leaves its field empty, and the checks below then refuse the
  // rule.
  if (r.comment.size() == 5) p.program = r.comment[2];
  if (r.local.size() == 1) p.address = r.local[0];
  if (r.remote.size() == 1) p.network = r.remote[0];
  auto address = common::ip_network::parse_ipv4(p.address);
  auto network = common::ip_network::parse_network(p.network);
  if (!p.program.starts_with('/') || !owned(r, p) || !address || !network || !network->is_ipv4() || !network->is_canonical() ||
      parsed[0] != owned_object(p)) {
    throw Untrusted{"its rule is not the owned rule"};
  }
  return Stored{parsed[0], std::move(p)};
}

Outcome boot_run(const fs::path& system_root) {
  auto rule = stored_rule(system_root);
  if (!rule) return Outcome{.exit_code = 0, .output = "No saved LAN administration rule\n", .errors = {}};
  nft::Session nft;
  auto objects = nft.ruleset();
  if (!objects) fail("Windows Defender Firewall is unavailable: " + objects.error());
  std::vector<Rule> named;
  for (const auto& object : *objects) {
    if (!object.contains("rule") || !in_firewall(object["rule"])) continue;
    Rule r = rule_of(object["rule"]);
    if (r.comment.front() == texts::kRuleName) named.push_back(std::move(r));
  }
  // A restarted boot step finds its rule in place and adds no second one; any other rule of the
  // owned name is left alone, and so is the stored one.
  if (named.size() == 1 && owned(named[0], rule->fields) && exact(named[0], rule->fields)) {
    return Outcome{.exit_code = 0, .output = "The saved LAN administration rule is active\n", .errors = {}};
  }
  // Unlike apply, the boot step never replaces: an owned rule with another scope also ends here.
  if (!named.empty()) fail("Windows Defender Firewall already holds another rule of the Ostrevane name; the saved rule was not applied");
  if (auto ok = nft.apply(insert_batch(rule->object, std::nullopt)); !ok) fail("Windows rejected the firewall change: " + ok.error());
  return Outcome{.exit_code = 0, .output = "Applied the saved LAN administration rule\n", .errors = {}};
}

}  // namespace

Outcome boot(const fs::path& system_root) {
  try {
    // Untrusted comes only from stored_rule, which finishes before a kernel session is opened, so
    // "nothing was applied" holds.
    return boot_run(system_root);
  } catch (const Untrusted& untrusted) {
    return Outcome{.exit_code = 1, .output = {},
                   .errors = "Windows firewall persistent store is not trusted: " + untrusted.reason + "; nothing was applied\n"};
  } catch (const Thrown& thrown) {
    return Outcome{.exit_code = 1, .output = {}, .errors = thrown.message + "\n"};
  }
}

std::optional<Outcome> run(std::string_view script, const fs::path& system_root) {
  auto prelude = parse(script);
  if (!prelude) return std::nullopt;
  try {
    return Firewall(system_root, std::move(*prelude)).run();
  } catch (const Thrown& thrown) {
    return Outcome{.exit_code = 1, .output = {}, .errors = thrown.message + "\n"};
  }
}

}  // namespace ostrevane_winshim::firewall
