/*
 * Checks how address lists are parsed and how the policy built from a configuration decides on
 * public keys. Two small fixtures capture the log: one around a single list load, the other for
 * the whole life of a test. The tests then compare both the resulting set or decision and the
 * exact log messages. Because the messages are compared as whole lists, an extra, missing or
 * reordered line fails a test just as a changed wording does.
 */
#include "relay_lib/access_control.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace relay_lib_access_control_test {

namespace log = common::log;
using relay_lib::access_control::load_address_list;

// Runs one load with logging captured at info level and keeps the outcome. Logging is switched off
// again in the constructor, so the sink holds the records of that load alone and can be read
// afterwards.
struct Loaded {
  std::set<std::string> set;
  std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>();
  explicit Loaded(const std::vector<std::string>& entries) {
    log::install(*log::Filter::parse("info"), {capture});
    load_address_list(entries, set);
    log::install(*log::Filter::parse("off"), {});
  }
};

TEST(AccessControlAddressList, TrimsUnicodeWhiteSpaceAndKeepsOneEntryPerAddress) {
  Loaded loaded({" \t10.0.0.1\n", "\u00a010.0.0.1\u00a0", "\u300010.0.0.1\u3000", "::1", "0:0:0:0:0:0:0:1", "FD00::A"});
  EXPECT_EQ(loaded.set, (std::set<std::string>{"10.0.0.1", "::1", "fd00::a"}));
  EXPECT_TRUE(loaded.capture->records().empty());
}

TEST(AccessControlAddressList, SkipsWhatIsNoPlainAddressWithAWarningEach) {
  // Five of the six entries are refused, and the valid one after them is still loaded. An empty
  // entry counts as invalid too.
  Loaded loaded({" 10.0.0.0/8 ", "[::1]", "10.0.0.1:80", "", "192.0.2.1", "\u300010.0.0.256"});
  EXPECT_EQ(loaded.set, std::set<std::string>{"192.0.2.1"});
  std::vector<std::string> warnings;
  for (const auto& r : loaded.capture->records()) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "relay_lib::access_control");
    warnings.push_back(r.message);
  }
  // The quoted text is the trimmed entry, and the warnings come in the order of the input.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "AccessControl: skipping invalid IP '10.0.0.0/8': invalid IP address syntax",
                          "AccessControl: skipping invalid IP '[::1]': invalid IP address syntax",
                          "AccessControl: skipping invalid IP '10.0.0.1:80': invalid IP address syntax",
                          "AccessControl: skipping invalid IP '': invalid IP address syntax",
                          "AccessControl: skipping invalid IP '10.0.0.256': invalid IP address syntax",
                      }));
}

TEST(AccessControlAddressList, EmptyListLeavesTheSetAndTheLogAlone) {
  Loaded loaded({});
  EXPECT_TRUE(loaded.set.empty());
  EXPECT_TRUE(loaded.capture->records().empty());
}

// Must be declared before the policy is created, since creation writes the message under test. The
// destructor ends the capture even when an assertion leaves the test early.
struct Built {
  std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>();
  Built() { log::install(*log::Filter::parse("info"), {capture}); }
  ~Built() { log::install(*log::Filter::parse("off"), {}); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : capture->records()) out.push_back(r.message);
    return out;
  }
};

TEST(AccessControl, DefaultPolicyLogsItsCountsAndAdmitsEveryone) {
  Built built;
  auto access = relay_lib::access_control::AccessControl::default_policy();
  // Each pair is the switch and the number of entries. The key blacklist is on but empty, so it
  // refuses nobody, not even the empty key.
  EXPECT_EQ(built.messages(),
            std::vector<std::string>{"AccessControl initialised: ip_wl=false/0 ip_bl=true/95 pk_wl=false/0 pk_bl=true/0"});
  EXPECT_TRUE(access.admits_pub_key("anyone"));
  EXPECT_TRUE(access.admits_pub_key(""));
}

TEST(AccessControl, PublicKeyRule) {
  Built built;
  using relay_lib::access_control::AccessControl;
  const std::string a(43, 'a'), b(43, 'b'), c(43, 'c');
  // A key is admitted if it passes every list that is switched on. In the fourth row b is
  // whitelisted but also blacklisted and so refused, while c fails for not being whitelisted.
  struct Row {
    const char* name;
    bool whitelist_on, blacklist_on;
    std::vector<std::string> whitelist, blacklist;
    bool admits_a, admits_b, admits_c;
  } rows[] = {
      {"both off", false, false, {a}, {a}, true, true, true},
      {"an empty whitelist switched on refuses all", true, false, {}, {}, false, false, false},
      {"only the blacklist on: all but the listed", false, true, {}, {b}, true, false, true},
      {"whitelist and blacklist: listed and not denied", true, true, {a, b}, {b}, true, false, false},
      {"entries are exact texts, untrimmed", true, false, {" " + a}, {}, false, false, false},
  };
  for (const auto& r : rows) {
    relay_lib::config::AccessControlConfig config;
    config.pub_key_whitelist_enabled = r.whitelist_on;
    config.pub_key_blacklist_enabled = r.blacklist_on;
    config.pub_key_whitelist = r.whitelist;
    config.pub_key_blacklist = r.blacklist;
    auto access = AccessControl::create(config);
    EXPECT_EQ(access.admits_pub_key(a), r.admits_a) << r.name;
    EXPECT_EQ(access.admits_pub_key(b), r.admits_b) << r.name;
    EXPECT_EQ(access.admits_pub_key(c), r.admits_c) << r.name;
  }
}

TEST(AccessControl, VpnDevicePolicyIsItsAllowedListAndNothingElse) {
  Built built;
  const std::string device(43, 'd'), stranger(43, 's');
  // The device is given twice but counted once, hence pk_wl=true/1 below.
  auto strict = relay_lib::access_control::vpn_device_policy({device, device}, true);
  EXPECT_TRUE(strict->admits_pub_key(device));
  EXPECT_FALSE(strict->admits_pub_key(stranger));
  EXPECT_FALSE(strict->ip_blacklist_enabled());
  EXPECT_FALSE(strict->ip_whitelist_enabled());
  EXPECT_FALSE(strict->pub_key_blacklist_enabled());
  EXPECT_EQ(strict->ip_blacklist().size(), 95u) << "the built-in addresses are carried all the same";
  // With false the list is still carried (pk_wl=false/1) but not enforced, so a stranger gets in.
  auto open = relay_lib::access_control::vpn_device_policy({device}, false);
  EXPECT_TRUE(open->admits_pub_key(stranger));
  EXPECT_EQ(built.messages(), (std::vector<std::string>{
                                  "AccessControl initialised: ip_wl=false/0 ip_bl=false/95 pk_wl=true/1 pk_bl=false/0",
                                  "AccessControl initialised: ip_wl=false/0 ip_bl=false/95 pk_wl=false/1 pk_bl=false/0",
                              }));
}

}  // namespace relay_lib_access_control_test
