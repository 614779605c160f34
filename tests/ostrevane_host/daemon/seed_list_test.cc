// The seed list of a run: compiled in, or in a test build the file OSTREVANE_TEST_SEED_RELAYS
// names, read as a private regular file and checked like the compiled-in list.
#include "ostrevane_host/daemon/seed_list.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/log.h"
#include "relay_lib/config/network_config.h"
#include "support/temp_dir.h"

namespace ostrevane_host::daemon::seed_list {
namespace seed_list_test {

// Sets an environment variable for the life of the object, so a block decides which load calls see
// it. The destructor removes the variable, and later loads in the process find it absent.
struct Variable {
  explicit Variable(const std::filesystem::path& p, const char* name = kTestSeedVariable) : name(name) {
    ::setenv(name, p.c_str(), 1);
  }
  ~Variable() { ::unsetenv(name); }
  const char* name;
};

TEST(SeedList, ATestBuildReadsTheNamedListOnceWarnedAndRefusesWhatIsNoPrivateFile) {
  ASSERT_TRUE(reads_test_list());
  // No Variable exists yet, so this is the compiled-in list; it also runs before the capture is
  // installed and adds nothing to the count below.
  auto compiled = load();
  ASSERT_TRUE(compiled) << compiled.error().text();
  EXPECT_FALSE(compiled->empty());

  support::TempDir dir;
  const auto list = dir.path() / "seeds.toml";
  // The entry has a name as well, but the loaded list holds just the address.
  support::write_file(list, "[[relay]]\naddress = \"127.0.0.1:4433\"\nname = \"test\"\n");
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("warn"), {capture});
  {
    Variable v(list);
    auto seeds = load();
    ASSERT_TRUE(seeds) << seeds.error().text();
    EXPECT_EQ(*seeds, std::vector<std::string>{"127.0.0.1:4433"});
  }
  // Exactly one load ran since the sink was installed, so one record means one warning for that
  // load.
  EXPECT_EQ(capture->records().size(), 1u);
  EXPECT_TRUE(capture->contains("test seed relay list in use"));

  std::filesystem::create_symlink(list, dir.path() / "link.toml");
  std::filesystem::create_directory(dir.path() / "folder");
  support::write_file(dir.path() / "empty.toml", "");
  // One byte over the limit, the smallest size that must be refused.
  support::write_file(dir.path() / "huge.toml", std::string(kTestListLimit + 1, '#'));
  // A link to a valid list is refused although its target was accepted above. A missing file is an
  // error too: a set variable does not fall back to the compiled-in list.
  for (const char* name : {"link.toml", "folder", "empty.toml", "huge.toml", "missing.toml"}) {
    Variable v(dir.path() / name);
    auto seeds = load();
    ASSERT_FALSE(seeds) << name;
    EXPECT_EQ(seeds.error().kind(), mesh_vpn::VpnError::Kind::Config) << name << ": " << seeds.error().text();
  }
  // Log sinks are global to the process; this detaches the capture from later tests.
  common::log::install(*common::log::Filter::parse("off"), {});
}

// The relay configuration follows the same rules; its content is the engine start's to check.
TEST(SeedList, ATestBuildReadsTheNamedRelayConfigurationOnceWarnedAndRefusesWhatIsNoPrivateFile) {
  auto compiled = load_configuration();
  ASSERT_TRUE(compiled) << compiled.error().text();
  EXPECT_EQ(*compiled, relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);

  support::TempDir dir;
  const auto file = dir.path() / "relay.toml";
  // A bare table header is enough, because the text is handed back byte for byte without its
  // content being judged.
  support::write_file(file, "[difficulty]\n");
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("warn"), {capture});
  {
    Variable v(file, kTestConfigurationVariable);
    auto text = load_configuration();
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, "[difficulty]\n");
  }
  EXPECT_EQ(capture->records().size(), 1u);
  EXPECT_TRUE(capture->contains("test relay configuration in use"));

  std::filesystem::create_symlink(file, dir.path() / "link.toml");
  std::filesystem::create_directory(dir.path() / "folder");
  // With the content left unjudged, size is the only ground for refusing this file.
  support::write_file(dir.path() / "huge.toml", std::string(kTestListLimit + 1, '#'));
  // Unlike the seed list's cases, these include no empty file.
  for (const char* name : {"link.toml", "folder", "huge.toml", "missing.toml"}) {
    Variable v(dir.path() / name, kTestConfigurationVariable);
    EXPECT_FALSE(load_configuration()) << name;
  }
  common::log::install(*common::log::Filter::parse("off"), {});
}

}  // namespace seed_list_test
}  // namespace ostrevane_host::daemon::seed_list
