// Home members of the real host: `ostrevane-host run` as a linked Home host over the test relay,
// and each member a native Home client session of the VPN runtime (as a paired computer runs
// one), with its own stand-in of the VPN helper service and its own sharing session. The host
// gives the members its directory and introductions; the members' file-transfer engines send to
// one another over the relay.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/home_runtime/directory/frame.h"
#include "mesh_vpn/native_home/home_session.h"
#include "mesh_vpn/native_home/native_home.h"
#include "mesh_vpn/sharing/session.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/storage/identity.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "ostrevane_host_port/local_session.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fake_lister.h"
#include "support/helper_server.h"
#include "support/home_host_process.h"
#include "support/home_member.h"
#include "support/paths.h"
#include "support/sharing_member.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"
#include "vantor_client_lib/file_transfer/engine_state.h"

namespace home_members_run_test {

namespace asio = boost::asio;
namespace native_home = mesh_vpn::native_home;
namespace session = mesh_vpn::sharing::session;
using namespace std::chrono_literals;
using Outcome = common::Result<void, mesh_vpn::VpnError>;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  return support::eventually(done, limit, 20ms);
}

std::string sha256sum(const std::filesystem::path& path) {
  auto out = support::run_command("sha256sum '" + path.string() + "'");
  return out.substr(0, out.find(' '));
}

// A Home member: its identity, a native Home session with the real host (the helper's stand-in
// prepares, activates with a tunnel channel and acknowledges), its sharing session and its download
// folder.
class Member : public support::SharingMember {
 public:
  Member(support::HomeHostProcess& run, common::rt::Runtime& runtime, std::string name)
      : run_(run), runtime_(runtime), name_(std::move(name)) {
    auto key = mesh_vpn::storage::identity::load_or_create(dir_.path() / "client.key");
    EXPECT_TRUE(key);
    if (key) identity_ = relay_lib::crypto::asymmetric::encode_identity((*key)->identity());
  }
  ~Member() { stop(); }

  const std::string& identity() const { return identity_; }
  using SharingMember::lists;
  bool lists(const Member& other) const { return lists(other.identity()); }

  // Starts the member's Home session; returns once its relay hello passed.
  bool start() {
    helper_ = std::make_unique<support::HelperServer>([this](support::HelperPeer& peer) {
      namespace frames = support::helper_frames;
      while (auto frame = peer.read_frame(300s)) {
        const std::string kind = frames::request_kind(*frame);
        if (kind == "Prepare") peer.send(frames::prepared());
        else if (kind == "Activate") peer.send(frames::activated(7, "ostrevane0", channel_path()));
        else peer.send(frames::acknowledged());
      }
    });
    {
      std::lock_guard lock(mutex_);
      channel_path_ = helper_->path() + "-tun";
    }
    channel_ = std::make_unique<support::ChannelEnd>(channel_path());
    auto config = mesh_vpn::config::AppConfig::default_config();
    config.mode = mesh_vpn::config::VpnMode::Client;
    config.identity_path = dir_.path() / "client.key";
    config.gateway_identity = run_.host_identity;
    config.home_client = mesh_vpn::config::HomeClientProfile{};
    auto checked = mesh_vpn::config::ValidatedConfig::check(config);
    if (!checked) {
      ADD_FAILURE() << checked.error().text();
      return false;
    }
    std::ofstream(dir_.path() / "resolv.conf") << "nameserver 192.168.1.1\n";
    native_home::SessionArguments arguments{
        .config = std::move(*checked),
        .seed_relays = {"127.0.0.1:" + std::to_string(run_.relay->address().port)},
        .pipe_name = helper_->path(),
        .token = token_,
        .status = status,
        .sharing = native_home::HomeSharingState{
            .sharing_hidden = std::shared_ptr<const common::rt::Watch<bool>>(sharing, &sharing->hidden_watch()),
            .directory = directory,
            .session = sharing},
        .connected_since = std::make_shared<native_home::ConnectedSince>()};
    native_home::SessionServices services{.runtime = &runtime_,
                                          .relay_configuration = std::string(support::cheapest_relay_configuration()),
                                          .helper_uid = ::geteuid(),
                                          .clock = nullptr,
                                          .lister = std::make_shared<support::FakeLister>(support::home_lister()),
                                          .resolver_files = std::vector{dir_.path() / "resolv.conf"}};
    ended_ = asio::co_spawn(runtime_.executor(), native_home::run_home_session(std::move(arguments), std::move(services)),
                            asio::use_future);
    return eventually([&] { return run_.side->serves(identity_); });
  }
  void stop() {
    if (!ended_.valid()) return;
    token_.cancel();
    EXPECT_EQ(ended_.wait_for(60s), std::future_status::ready) << name_;
    ended_ = {};
  }
  bool started() const { return ended_.valid(); }
  bool running() const { return ended_.valid() && ended_.wait_for(0s) != std::future_status::ready; }
  std::string outcome() {
    if (running() || !ended_.valid()) return "running";
    auto got = ended_.get();
    return got ? "ended" : got.error().text();
  }

  std::shared_ptr<mesh_vpn::status::VpnRuntimeState> status = mesh_vpn::status::VpnRuntimeState::create();
  std::shared_ptr<mesh_vpn::sharing::link::DirectoryState> directory =
      std::make_shared<mesh_vpn::sharing::link::DirectoryState>();

 private:
  // The channel the helper's stand-in offers.
  std::string channel_path() {
    std::lock_guard lock(mutex_);
    return channel_path_;
  }

  support::HomeHostProcess& run_;
  common::rt::Runtime& runtime_;
  std::string name_;
  support::TempDir dir_;
  std::string identity_;
  std::string channel_path_;
  std::unique_ptr<support::HelperServer> helper_;
  std::unique_ptr<support::ChannelEnd> channel_;
  common::rt::CancellationToken token_;
  std::future<Outcome> ended_;
  std::mutex mutex_;
};

// The host on its home network with members; each member made before the host starts (so that
// it is paired) and started after it.
struct HomeMembers : ::testing::Test {
  support::HomeHostProcess run{true};
  std::unique_ptr<common::rt::Runtime> runtime;
  std::vector<std::unique_ptr<Member>> members;

  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();

  void SetUp() override {
    if (run.skip) GTEST_SKIP() << *run.skip;
    common::log::install(*common::log::Filter::parse("info,mesh_vpn::sharing=debug"), {capture});
    // Made in the host's namespace, where the relay is.
    runtime = common::rt::Runtime::create({.name = "members", .worker_threads = 2, .blocking_threads = 4}).value();
  }
  void TearDown() override {
    for (auto& m : members) m->stop();
    members.clear();
    if (runtime) runtime->shutdown(10s);
    common::log::install(*common::log::Filter::parse("off"), {});
  }
  // Starts `m` after the host; every client of the relay is then announced to all the others
  // (a relay's JOINED notices reach only the connections it serves at the time).
  bool start(Member& m) {
    if (!m.start()) return false;
    run.side->push(run.side->notice_frame(25, {.pub_key = run.host_identity}));
    for (const auto& other : members)
      if (other->started()) run.side->push(run.side->notice_frame(25, {.pub_key = other->identity()}));
    return true;
  }
  Member& member(std::string name) {
    members.push_back(std::make_unique<Member>(run, *runtime, name));
    EXPECT_TRUE(run.pair(members.back()->identity(), name));
    return *members.back();
  }
  std::size_t logged(std::string_view message, std::string_view reason = {}) const {
    return support::count_logged(*capture, message, reason);
  }
  std::string story() const {
    std::string text;
    for (const auto& m : members) text += m->identity().substr(0, 8) + ": " + m->status->snapshot().message + "\n";
    for (const auto& r : capture->records()) {
      text += "member " + r.target + ": " + r.message;
      for (const auto& f : r.fields) text += " " + f.name + "=" + f.value;
      text += "\n";
    }
    return text + run.log();
  }
};

TEST_F(HomeMembers, AHiddenMemberSendsToAVisibleOneWhoseSnapshotThenListsIt) {
  auto& m1 = member("Member 1");
  auto& m3 = member("Member 3");
  m3.sharing->set_visibility(mesh_vpn::config::SharingVisibility::Hidden);
  m1.accept = true;
  const auto engines = vantor_client_lib::file_transfer::FileTransferEngineState::created_count();
  ASSERT_EQ(run.start(), "");
  ASSERT_TRUE(start(m1)) << story();
  ASSERT_TRUE(start(m3)) << story();
  ASSERT_TRUE(eventually([&] { return m1.available() && m3.available(); }, 120s)) << story();
  EXPECT_EQ(vantor_client_lib::file_transfer::FileTransferEngineState::created_count(), engines + 2)
      << "one engine for each member's Home session";
  EXPECT_TRUE(m3.lists(m1));
  EXPECT_FALSE(m1.lists(m3)) << "a hidden member is listed to nobody";

  // The same name again is stored beside the first.
  const std::vector<std::pair<std::size_t, std::string>> sizes = {
      {0, "report.pdf"}, {49'153, "report (1).pdf"}, {64u << 20, "report (2).pdf"}};
  for (const auto& [size, stored] : sizes) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + size) & 0xff);
    const auto source = m3.folder() / "report.pdf";
    std::ofstream(source, std::ios::binary | std::ios::trunc) << content;
    auto sent = m3.sharing->send_file(m1.identity(), source, "application/pdf");
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(eventually([&] { return m3.finished(*sent) && m1.finished(*sent); }, 180s)) << size << story();
    EXPECT_EQ(m3.finished(*sent)->status, 5) << size;
    EXPECT_EQ(m1.finished(*sent)->stored_path, m1.folder() / stored);
    EXPECT_EQ(sha256sum(m1.folder() / stored), sha256sum(source)) << stored;
    EXPECT_TRUE(m1.lists(m3)) << "the introduction lists the hidden sender at its target";
  }
  EXPECT_TRUE(m1.part_files().empty());
  EXPECT_EQ(vantor_client_lib::file_transfer::FileTransferEngineState::created_count(), engines + 2);
}

// The administrator switches file sharing off on the host while M3 sends M1 64 MiB: M1 is told
// sharing is off, and the transfer stops as the engine stops it for that (report 7, reason 9),
// leaving no partial file.
TEST_F(HomeMembers, SharingSwitchedOffOnTheHostStopsATransferUnderWay) {
  auto& m1 = member("Member 1");
  auto& m3 = member("Member 3");
  m1.accept = true;
  support::ChildProcess configure(support::host_executable(),
                                  {"--config", run.config_path().string(), "configure-admin", "--no-password"},
                                  support::user_environment(run.dir.path(), run.environment));
  ASSERT_EQ(configure.wait(30s), 0) << configure.errors();
  ASSERT_EQ(run.start(), "");
  ASSERT_TRUE(start(m1)) << story();
  ASSERT_TRUE(start(m3)) << story();
  ASSERT_TRUE(eventually([&] { return m1.lists(m3) && m3.lists(m1); }, 120s)) << story();

  const auto source = m3.folder() / "big.bin";
  std::ofstream(source, std::ios::binary) << std::string(64u << 20, 'x');
  auto sent = m3.sharing->send_file(m1.identity(), source, std::nullopt);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : m1.snapshot()->transfers)
      if (t.transfer == *sent && t.status == 2 && t.progress > 0) return true;
    return false;
  })) << story();
  const auto [cookie, csrf] = ostrevane_host_port_test::local_session();
  ASSERT_FALSE(csrf.empty());
  const std::string body = R"({"enabled":false})";
  // The body follows the header lines (the helper ends the head after them).
  const auto off = ostrevane_host_test::http_get(
      58443, "/api/file-sharing", "POST", 30s,
      cookie + "x-ostrevane-csrf: " + csrf + "\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(off.status, 200) << off.head << off.body;

  ASSERT_TRUE(eventually([&] { return m1.finished(*sent).has_value(); })) << story();
  EXPECT_EQ(m1.snapshot()->status, session::SharingStatus::SharingOff);
  EXPECT_EQ(m1.finished(*sent)->status, 7);
  EXPECT_EQ(m1.finished(*sent)->reason, 9);
  ASSERT_TRUE(eventually([&] { return m3.finished(*sent).has_value(); })) << story();
  EXPECT_NE(m3.finished(*sent)->status, 5);
  EXPECT_TRUE(eventually([&] { return m1.folder_names().empty(); })) << "no partial file left";
}

// A member's renewals offer only the five base capabilities (0x1f), yet it stays a member of the
// directory: each visibility change reaches the host only with the member's next renewal, so a
// change seen by the other member shows that renewal was taken; after two of M1's renewals M3
// still lists M1 as a member that takes part (role 0), M1 still gets the host's frames (it sees M3
// hide) and still receives a file.
TEST_F(HomeMembers, AMemberStaysInTheDirectoryAcrossItsRenewals) {
  auto& m1 = member("Member 1");
  auto& m3 = member("Member 3");
  m1.accept = true;
  ASSERT_EQ(run.start(), "");
  ASSERT_TRUE(start(m1)) << story();
  ASSERT_TRUE(start(m3)) << story();
  ASSERT_TRUE(eventually([&] { return m1.lists(m3) && m3.lists(m1); }, 120s)) << story();

  m1.sharing->set_visibility(mesh_vpn::config::SharingVisibility::Hidden);
  ASSERT_TRUE(eventually([&] { return m3.available() && !m3.lists(m1); })) << "M1's first renewal" << story();
  m1.sharing->set_visibility(mesh_vpn::config::SharingVisibility::Visible);
  ASSERT_TRUE(eventually([&] { return m3.lists(m1); })) << "M1's second renewal" << story();
  for (const auto& listed : m3.snapshot()->members)
    if (listed.identity == m1.identity()) {
      EXPECT_EQ(listed.role, 0) << "M1 still takes part in the directory";
    }

  const auto revision = m1.directory->highest_revision.load();
  m3.sharing->set_visibility(mesh_vpn::config::SharingVisibility::Hidden);
  ASSERT_TRUE(eventually([&] { return !m1.lists(m3); })) << "M1 still gets the host's frames" << story();
  EXPECT_GT(m1.directory->highest_revision.load(), revision);
  EXPECT_TRUE(m1.available());

  const auto source = m3.folder() / "after-renewal.txt";
  std::ofstream(source) << std::string(1024, 'r');
  auto sent = m3.sharing->send_file(m1.identity(), source, std::nullopt);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(eventually([&] { return m3.finished(*sent) && m1.finished(*sent); })) << story();
  EXPECT_EQ(m1.finished(*sent)->status, 5);
  EXPECT_EQ(sha256sum(m1.folder() / "after-renewal.txt"), sha256sum(source));
  EXPECT_EQ(logged("VPN host has not acknowledged admission renewal; refreshing relay topology"), 0u);
}

// Another member that the directory lists (the tablet, a device of the test's own) reaches M1 but
// cannot pass for the host: its directory frame is dropped and M1's view stays. A paired device
// that is no member of M1's directory (the phone, never admitted) gets no peer session with M1.
TEST_F(HomeMembers, AnotherMembersDirectoryIsDroppedAndAnUnlistedDevicesSessionRefused) {
  auto& m1 = member("Member 1");
  ASSERT_EQ(run.start(), "");
  ASSERT_TRUE(start(m1)) << story();
  support::HomeMember m2(run, run.tablet);
  auto admitted = m2.admit();
  ASSERT_TRUE(admitted && std::holds_alternative<mesh_vpn::HomeAdmissionAccepted>(*admitted)) << story();
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : m1.snapshot()->members)
      if (m.identity == m2.identity()) return true;
    return false;
  }, 120s)) << story();
  const auto before = m1.snapshot();

  ASSERT_TRUE(run.tablet.establish_over(*run.road, m1.identity())) << story();
  namespace directory = mesh_vpn::home_runtime::directory;
  directory::DirectoryBuilder builder;
  const std::vector<directory::Member> none;
  auto forged = directory::build_directory(builder, 1u << 20, 0, none);
  ASSERT_TRUE(forged);
  run.tablet.send(*run.side, m1.identity(), *forged);
  EXPECT_TRUE(eventually([&] { return logged("Home directory frame dropped", "sender is not the Home host") == 1; }))
      << story();
  EXPECT_EQ(m1.snapshot()->members, before->members);
  EXPECT_LT(m1.directory->highest_revision.load(), 1u << 20) << "the forged revision was not taken";

  run.phone.attach(*run.road);
  EXPECT_FALSE(run.phone.establish_over(*run.road, m1.identity())) << "a device M1's directory does not list";
}

}  // namespace home_members_run_test
