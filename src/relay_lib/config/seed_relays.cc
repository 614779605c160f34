/*
 * Turns the text of a seed list into a checked vector of addresses. The two member tables map TOML
 * keys to struct fields, load parses the text and fills a config through them, and validate then
 * consumes that config. The first failure ends the run with a message, so a caller gets the whole
 * list or none of it.
 */
#include "relay_lib/config/seed_relays.h"

#include <unordered_set>

#include "common/result.h"
#include "common/toml/record.h"
#include "common/utf8.h"

namespace relay_lib::config {
namespace toml = common::toml;
namespace {

constexpr toml::Member<SeedRelay> kRelayMembers[] = {
    {"address", true, toml::read_field<&SeedRelay::address>},
    {"name", false, toml::read_field<&SeedRelay::name>},
    {"region", false, toml::read_field<&SeedRelay::region>},
};
constexpr toml::RecordTable<SeedRelay> kRelay{"SeedRelay", kRelayMembers, true, true};
constexpr toml::Member<SeedRelayConfig> kConfigMembers[] = {
    {"relay", true,
     [](SeedRelayConfig& c, const toml::Value& v) {
       return toml::assign(c.relay, toml::read_sequence<SeedRelay>(v, [](const toml::Value& e) {
                             return toml::read_table(e, kRelay);
                           }));
     }},
};
constexpr toml::RecordTable<SeedRelayConfig> kConfig{"SeedRelayConfig", kConfigMembers, true, true};

}  // namespace

common::Result<std::vector<std::string>, std::string> SeedRelayConfig::validate() && {
  std::vector<std::string> addresses;
  // Moves the texts out of the entries, so the config is spent afterwards; hence the && qualifier.
  for (auto& r : relay) addresses.push_back(std::move(r.address));
  if (addresses.empty()) return std::unexpected(std::string("seed_relays.toml must contain at least one relay"));
  // Holds views into addresses, which must not grow or change while this set is in use.
  std::unordered_set<std::string_view> seen(addresses.size());
  for (const auto& address : addresses) {
    // Trimming serves the blank test only: "host" fails for its missing colon, while " a:1" passes
    // and is returned with its space.
    if (common::utf8::trim_white_space(address).empty() || address.find(':') == std::string::npos) {
      return std::unexpected("invalid seed relay address: " + address);
    }
    // Compares exact texts, so "a:1" and " a:1" count as different.
    if (!seen.insert(address).second) return std::unexpected("duplicate seed relay address: " + address);
  }
  return addresses;
}

namespace seed_relays {

common::Result<std::vector<std::string>, std::string> load(std::string_view text) {
  auto fail = [&](const toml::ReadError& e) {
    return std::unexpected("cannot parse embedded seed_relays.toml: " + toml::render(e, text));
  };
  auto doc = toml::parse(text);
  if (!doc) return fail(doc.error());
  SeedRelayConfig config;
  if (auto r = toml::read_into(doc->root, config, kConfig); !r) return fail(r.error());
  return std::move(config).validate();
}

}  // namespace seed_relays
}  // namespace relay_lib::config
