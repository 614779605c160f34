#include "relay_lib/access_control.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace {

namespace log = common::log;
using relay_lib::access_control::load_address_list;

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
  Loaded loaded({" 10.0.0.0/8 ", "[::1]", "10.0.0.1:80", "", "192.0.2.1", "\u300010.0.0.256"});
  EXPECT_EQ(loaded.set, std::set<std::string>{"192.0.2.1"});
  std::vector<std::string> warnings;
  for (const auto& r : loaded.capture->records()) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "relay_lib::access_control");
    warnings.push_back(r.message);
  }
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

}  // namespace
