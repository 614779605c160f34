#include "relay_lib/management.h"

#include <gtest/gtest.h>

namespace relay_lib_management_test {
namespace management = relay_lib::management;
namespace asym = relay_lib::crypto::asymmetric;

std::string fresh() { return asym::generate_signing_key().second.text(); }

struct Case {
  const char* name;
  std::size_t admins;
  std::string expected;  // empty: accepted
};

TEST(ManagementIdentities, AdministratorCountLimits) {
  std::string host = fresh();
  std::vector<std::string> texts;
  for (int i = 0; i < 66; ++i) texts.push_back(fresh());
  for (auto [name, n, expected] : {Case{"none", 0, "management administrators must be nonempty and within the configured limit"},
                                   Case{"32", 32, ""},
                                   Case{"33", 33, "management administrators must be nonempty and within the configured limit"}}) {
    std::vector<management::AdministratorTexts> admins;
    for (std::size_t i = 0; i < n; ++i) admins.push_back({texts[2 * i], texts[2 * i + 1]});
    auto r = management::validate_identities({.host_identity = host, .administrators = admins});
    EXPECT_EQ(r ? "" : r.error(), expected) << name;
    if (r) {
      EXPECT_EQ(r->administrators.size(), n);
    }
  }
}

TEST(ManagementIdentities, MappingsAndIdentities) {
  std::string host = fresh(), a = fresh(), b = fresh(), t1 = fresh(), t2 = fresh();
  auto run = [&](std::string_view host_text, std::vector<management::AdministratorTexts> admins) {
    auto r = management::validate_identities({.host_identity = host_text, .administrators = admins});
    return r ? std::string() : r.error();
  };
  const std::string unique = "management administrator mappings must be unique and unambiguous";
  EXPECT_EQ(run(host, {{a, t1}, {a, t2}}), "");  // one signer, several transports
  EXPECT_EQ(run(host, {{a, t1}, {b, t1}}), unique);
  EXPECT_EQ(run(host, {{a, t1}, {a, t1}}), unique);
  EXPECT_EQ(run("nope", {{a, t1}}), "management host_identity is not a valid Ed25519 identity");
  EXPECT_EQ(run(host, {{"nope", t1}}), "administrator signing identity is invalid");
  EXPECT_EQ(run(host, {{a, "nope"}}), "administrator transport identity is invalid");
  EXPECT_EQ(run(host + "=", {{a, t1}}), "");  // lenient reading

  auto key = asym::parse_verifying_key(host).value();
  auto other = asym::parse_verifying_key(a).value();
  std::vector<management::AdministratorTexts> admins{{a, t1}};
  EXPECT_TRUE(management::check_host_identity({.host_identity = host, .administrators = admins}, key.bytes()));
  EXPECT_EQ(management::check_host_identity({.host_identity = host, .administrators = admins}, other.bytes()).error(),
            "management host_identity does not match the loaded host key");
}

}  // namespace relay_lib_management_test
