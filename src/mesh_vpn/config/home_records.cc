/*
 * Converts the Home records to and from TOML and checks the selected home interface. The policy,
 * the DNS preferences and the client profile are each described by a member table, which the
 * generic table reader and writer walk, so one row serves both directions. The interface selection
 * is handled by hand, because its form has to be worked out from the keys present. Reading settles
 * shape and number ranges; whether a selection is usable on this host is left to validate(), which
 * the policy check calls later.
 */
#include "mesh_vpn/config/home_records.h"

#include <fmt/format.h>

#include "common/hex.h"
#include "common/result.h"
#include "common/toml/network.h"
#include "common/toml/read.h"
#include "common/toml/record.h"
#include "mesh_vpn/config/toml_fields.h"

namespace mesh_vpn::config {
namespace toml = common::toml;
using toml::ReadError;
using toml::Value;

namespace {

// The words stand in enumerator order, "home_only" for 0 and "home_internet" for 1. The asserts
// compare each list's length with its last enumerator plus one, here 1 + 1 = 2; they would not
// notice two words being swapped.
constexpr std::string_view kConnectionModes[] = {"home_only", "home_internet"};
static_assert(std::size(kConnectionModes) == static_cast<std::size_t>(HomeConnectionMode::HomeInternet) + 1);
constexpr std::string_view kAccessWords[] = {"paired", "password"};
static_assert(std::size(kAccessWords) == static_cast<std::size_t>(HomeClientAccess::Password) + 1);
constexpr std::string_view kVisibilityWords[] = {"visible", "hidden"};
static_assert(std::size(kVisibilityWords) == static_cast<std::size_t>(SharingVisibility::Hidden) + 1);

// One form of the untagged selection: a table with exactly `name` and `second`, both present.
template <typename ReadSecond>
bool read_form(const Value& v, std::string_view second, std::string& name, ReadSecond read_second) {
  // `name` and whatever read_second fills may already be changed when this returns false, so each
  // form is tried with an object of its own.
  if (!v.is_table()) return false;
  bool has_name = false;
  bool has_second = false;
  for (const auto& entry : v.table) {
    if (entry.key == "name") {
      if (entry.value.kind != Value::Kind::String) return false;
      name = entry.value.string;
      has_name = true;
    } else if (entry.key == second) {
      if (!read_second(entry.value)) return false;
      has_second = true;
    } else {
      // An unknown key rejects the form. This is what keeps the two forms apart.
      return false;
    }
  }
  return has_name && has_second;
}

// Accepts 1 to 15 ASCII characters, the longest name a Linux interface can have. The dot lets
// names such as eth0.10 through.
bool is_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// A GUID in braces, 8-4-4-4-12 hexadecimal digits in either case.
bool is_braced_guid(std::string_view name) {
  // 32 digits, 4 hyphens and 2 braces make 38 characters. With the length settled first, the fixed
  // indexes below stay in range.
  if (name.size() != 38 || name.front() != '{' || name.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    char c = name[i];
    // The hyphens follow the groups: 8 digits fill 1 to 8, so the first is at 9, then come 14, 19
    // and 24 after groups of four. The last 12 digits fill 25 to 36.
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return false;
    } else if (!common::hex::digit_value(c)) {
      return false;
    }
  }
  return true;
}


// Each row ties a key to the reader and the writer of one field, so a new field needs its row here
// to be both loaded and saved. Fields with a special text form or range, such as the networks, the
// resolver and the nonzero generation, bring their own functions.
constexpr toml::Member<HostHomePolicy> kPolicyMembers[] = {
    {"display_name", true, toml::read_field<&HostHomePolicy::display_name>,
     toml::write_field<&HostHomePolicy::display_name>},
    {"generation", true, [](HostHomePolicy& p, const Value& v) { return assign(p.generation, toml::read_nonzero_u64(v)); },
     toml::write_field<&HostHomePolicy::generation>},
    {"selected_interface", true, toml::read_nested<&HostHomePolicy::selected_interface>,
     toml::write_nested<&HostHomePolicy::selected_interface>},
    {"approved_networks", true,
     [](HostHomePolicy& p, const Value& v) { return assign(p.approved_networks, toml::read_networks(v)); },
     [](const HostHomePolicy& p, toml::Writer& w, std::size_t table, std::string_view key) -> WriteResult {
       w.line(table, key, toml::networks_array(p.approved_networks));
       return {};
     }},
    {"allow_home_internet", true, toml::read_field<&HostHomePolicy::allow_home_internet>,
     toml::write_field<&HostHomePolicy::allow_home_internet>},
    {"strict_resolver", true,
     [](HostHomePolicy& p, const Value& v) { return assign(p.strict_resolver, read_socket_address(v)); },
     [](const HostHomePolicy& p, toml::Writer& w, std::size_t table, std::string_view key) -> WriteResult {
       // to_string() yields the form that SocketAddress::parse accepts, brackets and scope
       // included, so a written resolver reads back as the same address and port.
       w.line(table, key, toml::quote(p.strict_resolver.to_string()));
       return {};
     }},
    {"loopback_resolver_explicitly_accepted", false,
     toml::read_field<&HostHomePolicy::loopback_resolver_explicitly_accepted>,
     toml::write_field<&HostHomePolicy::loopback_resolver_explicitly_accepted>},
};
constexpr toml::RecordTable<HostHomePolicy> kPolicy{"HostHomePolicy", kPolicyMembers};

constexpr toml::Member<HomeDnsPreferences> kDnsPreferencesMembers[] = {
    {"home_only_strict", false, toml::read_field<&HomeDnsPreferences::home_only_strict>,
     toml::write_field<&HomeDnsPreferences::home_only_strict>},
    {"home_internet_strict", false, toml::read_field<&HomeDnsPreferences::home_internet_strict>,
     toml::write_field<&HomeDnsPreferences::home_internet_strict>},
};
constexpr toml::RecordTable<HomeDnsPreferences> kDnsPreferences{"HomeDnsPreferences", kDnsPreferencesMembers};

// `access` and `sharing_visibility` are written only when they differ from their defaults.
constexpr toml::Member<HomeClientProfile> kProfileMembers[] = {
    {"requested_mode", false, toml::read_word_field<&HomeClientProfile::requested_mode, kConnectionModes>,
     toml::write_word_field<&HomeClientProfile::requested_mode, kConnectionModes>},
    {"dns_preferences", false, toml::read_nested<&HomeClientProfile::dns_preferences>,
     toml::write_nested<&HomeClientProfile::dns_preferences>},
    {"access", false, toml::read_word_field<&HomeClientProfile::access, kAccessWords>,
     [](const HomeClientProfile& p, toml::Writer& w, std::size_t table, std::string_view key) -> WriteResult {
       if (p.access == HomeClientAccess::Password) w.line(table, key, toml::quote("password"));
       return {};
     }},
    {"sharing_visibility", false, toml::read_word_field<&HomeClientProfile::sharing_visibility, kVisibilityWords>,
     [](const HomeClientProfile& p, toml::Writer& w, std::size_t table, std::string_view key) -> WriteResult {
       if (p.sharing_visibility == SharingVisibility::Hidden) w.line(table, key, toml::quote("hidden"));
       return {};
     }},
};
constexpr toml::RecordTable<HomeClientProfile> kProfile{"HomeClientProfile", kProfileMembers};

}  // namespace

const std::string& HomeInterfaceSelection::name() const {
  // The explicit reference return type matters: without it the lambda would return a copy of the
  // string, and name() would hand out a reference to a destroyed temporary.
  return std::visit([](const auto& f) -> const std::string& { return f.name; }, form);
}

// Tries the hardware form, then the Android form. A table with both hardware_address and
// android_network matches neither, since each form rejects the other's key.
common::Result<HomeInterfaceSelection, ReadError> HomeInterfaceSelection::read_toml(const Value& v) {
  Hardware hardware;
  bool is_hardware = read_form(v, "hardware_address", hardware.name, [&](const Value& a) {
    // Exactly six elements are required, which also keeps the index into the fixed array in range.
    if (!a.is_array() || a.array.size() != 6) return false;
    for (std::size_t i = 0; i < 6; ++i) {
      const Value& e = a.array[i];
      // Sign and magnitude are stored apart, so -1 has magnitude 1 and would pass the range test
      // alone. Values from 0 to 255 fit the narrowing cast below.
      if (e.kind != Value::Kind::Integer || e.integer.negative || e.integer.magnitude > 255) return false;
      hardware.hardware_address[i] = static_cast<std::uint8_t>(e.integer.magnitude);
    }
    return true;
  });
  if (is_hardware) return HomeInterfaceSelection{std::move(hardware)};
  Android android;
  bool is_android = read_form(v, "android_network", android.name, [&](const Value& n) {
    // Zero is refused along with negative numbers; the handle must be at least 1.
    if (n.kind != Value::Kind::Integer || n.integer.negative || n.integer.magnitude == 0) return false;
    android.android_network = n.integer.magnitude;
    return true;
  });
  if (is_android) return HomeInterfaceSelection{std::move(android)};
  // One error at the table's own position covers both attempts, so it does not tell which key or
  // value was at fault.
  return std::unexpected(
      ReadError::at(v.position, "data did not match any variant of untagged enum HomeInterfaceSelection"));
}

WriteResult HomeInterfaceSelection::write_toml(toml::Writer& w, std::size_t table) const {
  if (auto r = write_text(w, table, "name", name()); !r) return r;
  if (const auto* hardware = std::get_if<Hardware>(&form)) {
    std::vector<std::string> bytes;
    // Bytes are written as decimal integers, the form read_toml expects: 0x1a becomes 26.
    for (auto b : hardware->hardware_address) bytes.push_back(fmt::format("{}", b));
    w.line(table, "hardware_address", toml::array(bytes));
  } else {
    // With two alternatives, a selection that is not Hardware holds Android, so this get finds its
    // value.
    w.line(table, "android_network", fmt::format("{}", std::get<Android>(form).android_network));
  }
  return {};
}

common::Result<void, VpnError> HomeInterfaceSelection::validate() const {
  // The name may follow either rule: a short interface name, or a GUID in braces, which at 38
  // characters is too long for the first.
  if (!is_interface_name(name()) && !is_braced_guid(name())) {
    return std::unexpected(VpnError::config("Home interface name is invalid"));
  }
  // Must come before the std::get<Hardware> below, which would throw for an Android selection.
  if (std::holds_alternative<Android>(form)) {
    return std::unexpected(VpnError::config("Android network selection requires the Android host runtime"));
  }
  const auto& address = std::get<Hardware>(form).hardware_address;
  bool all_zero = true;
  for (auto b : address) all_zero = all_zero && b == 0;
  // The lowest bit of the first byte marks a group address. 01:00:5e:00:00:01 has it set and is
  // refused, as is the broadcast address, whose first byte is ff; 02:00:00:00:00:01 passes.
  if (all_zero || (address[0] & 1) != 0) {
    return std::unexpected(VpnError::config("Home interface hardware address is invalid"));
  }
  return {};
}

// Checks the record's shape and field types. The policy's own rules are applied separately by
// validate_approved_networks.
common::Result<HostHomePolicy, ReadError> HostHomePolicy::read_toml(const Value& v) { return toml::read_table(v, kPolicy); }

WriteResult HostHomePolicy::write_toml(toml::Writer& w, std::size_t table) const {
  return toml::write_table(*this, w, table, kPolicy);
}

common::Result<HomeDnsPreferences, ReadError> HomeDnsPreferences::read_toml(const Value& v) {
  return toml::read_table(v, kDnsPreferences);
}

WriteResult HomeDnsPreferences::write_toml(toml::Writer& w, std::size_t table) const {
  return toml::write_table(*this, w, table, kDnsPreferences);
}

common::Result<HomeClientProfile, ReadError> HomeClientProfile::read_toml(const Value& v) {
  return toml::read_table(v, kProfile);
}

WriteResult HomeClientProfile::write_toml(toml::Writer& w, std::size_t table) const {
  return toml::write_table(*this, w, table, kProfile);
}

}  // namespace mesh_vpn::config
