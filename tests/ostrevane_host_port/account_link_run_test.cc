// The account link with the real executable: `ostrevane-host run` unlinked on its home network,
// the website's inbox holding a registration for it, the owner typing the PIN the host shows.
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/storage/account_binding.h"
#include "mesh_vpn/storage/pairing_code.h"
#include "support/home_host_process.h"
#include "support/paths.h"
#include "support/test_relay.h"

namespace ostrevane_host_port_account_link_run_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::PairingWebsite;

// The host shows a PIN for the request and hands the website the same one; it asks for the
// verification until the owner typed it, confirms, saves the binding for its own key, and tells
// the website, 1, 2 and 4 s apart while that fails; the code file goes. Started again, the host
// runs linked: it reports to the website as the linked host.
TEST(AccountLinkRun, TheOwnerTypesThePinAndTheNextRunIsLinked) {
  support::HomeHostProcess run(true, support::PairingScript{.pending_answers = 3, .linked_failures = 3});
  if (run.skip) GTEST_SKIP() << *run.skip;
  auto& website = *run.pairing_website;
  const auto expires_at = static_cast<std::uint64_t>(std::time(nullptr)) + 300;
  website.set_challenge(PairingWebsite::challenge_for(run.host_identity, expires_at, "Living room"));
  ASSERT_EQ(run.launch(), "");
  const auto state = run.dir.path() / "administration";

  ASSERT_TRUE(support::TestRelay::wait([&] { return website.count("/verification") == 4; }, 60s)) << run.log();
  const auto pin = website.ready_code();
  ASSERT_TRUE(pin) << "ready bodies: " << website.ready_bodies().size();
  EXPECT_EQ(website.ready_bodies(), std::vector<std::string>{R"({"code":")" + *pin + R"("})"});
  auto stored = mesh_vpn::storage::pairing_code::read(state);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->verification_code, *pin) << "the PIN shown is the PIN kept";
  EXPECT_EQ((*stored)->expires_at, expires_at);
  ASSERT_TRUE(website.owner_types(*pin));

  ASSERT_TRUE(support::TestRelay::wait([&] { return website.count("/linked") == 4; }, 60s)) << run.log();
  ASSERT_TRUE(support::TestRelay::wait([&] { return !fs::exists(state / mesh_vpn::storage::pairing_code::kFileName); }, 10s));
  const auto linked = website.arrivals("/linked");
  for (std::size_t i = 1; i < linked.size(); ++i) {
    const auto wait = std::chrono::seconds(1 << (i - 1));
    SCOPED_TRACE(wait.count());
    EXPECT_GE(linked[i] - linked[i - 1], wait - 100ms);
    EXPECT_LT(linked[i] - linked[i - 1], wait + 2s);
  }
  EXPECT_EQ(website.count("/verification"), 4u);
  EXPECT_EQ(website.count("/confirm"), 1u);
  for (const auto& request : website.requests()) EXPECT_EQ(request.token_problem, "") << request.target;

  // The binding names the website's host id and holds the key file's public key (read checks it).
  auto configuration = mesh_vpn::config::AppConfig::read_toml_text(support::read_text(run.config_path()));
  ASSERT_TRUE(configuration);
  EXPECT_FALSE(configuration->ostrevane) << "the configuration file is left as it was";
  ASSERT_TRUE(mesh_vpn::storage::account_binding::read(state, *configuration));
  ASSERT_TRUE(configuration->ostrevane);
  EXPECT_EQ(common::uuid::to_string(configuration->ostrevane->host_id), "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  EXPECT_EQ(configuration->ostrevane->display_name, "Living room");
  // Each line after its time stamp ("2026-12-15T20:03:15.123456Z  INFO ...").
  const std::regex alone("(^|[^0-9])" + *pin + "([^0-9]|$)");
  std::istringstream lines(run.log());
  for (std::string line; std::getline(lines, line);) {
    const auto stamp = line.find("Z ");
    EXPECT_FALSE(std::regex_search(line.substr(stamp == std::string::npos ? 0 : stamp + 1), alone))
        << "the PIN is never logged: " << line;
  }

  run.host->signal(SIGTERM);
  EXPECT_EQ(run.host->wait(60s), 0) << run.log() << run.host->errors();
  ASSERT_EQ(run.start(), "") << "a linked host reports and takes the website's policy";
  bool reported = false;
  for (const auto& request : website.requests())
    reported |= request.target.starts_with("/api/hosts/6f9619ff-8b86-d011-b42d-00cf4fc964ff/metadata");
  EXPECT_TRUE(reported);
  EXPECT_FALSE(run.logged("Ostrevane account binding could not be verified")) << run.log();
}

}  // namespace ostrevane_host_port_account_link_run_test
