// A Home member's sharing session and its download storage: the report codes of every engine
// state, the published status, a link replaced or detached late, and the files an attacker can
// put in the download folder (names that climb out of it, a link or a FIFO at the name a download
// wants, a link in place of a partial file).
#include "mesh_vpn/sharing/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/sharing/storage/storage.h"
#include "support/temp_dir.h"
#include "support/transfer_peer.h"
#include "vantor_client_lib/file_transfer/safe_file_name.h"

namespace sharing_session_test {

namespace session = mesh_vpn::sharing::session;
namespace storage = mesh_vpn::sharing::storage;
namespace file_transfer = vantor_client_lib::file_transfer;
using file_transfer::TransferStatus;

// ---- report codes ----

struct CodeCase {
  TransferStatus status;
  std::uint8_t reason;
  bool incoming;
  // 255 means no override, and in want_reason it means that the report carries no reason.
  std::uint8_t override;
  std::uint8_t want_status;
  std::uint8_t want_reason;
};

TEST(TransferReportCodes, EveryEngineStateGivesItsReport) {
  using S = TransferStatus;
  // Columns follow CodeCase: engine status, engine reason, incoming, override, then the expected
  // status and reason. Direction matters for the first two stop reasons: reason 0 reports 7 for an
  // incoming transfer and 6 for an outgoing one, and reason 1 gives the reverse. An override turns
  // the status into 8 and becomes the reason itself, so Sending with 16 reports 8 and 16.
  const std::vector<CodeCase> cases = {
      // active states 3..7 → 0..4, no reason
      {S::Offered, 0, false, 255, 0, 255},
      {S::OfferReceived, 0, true, 255, 1, 255},
      {S::Sending, 0, true, 255, 2, 255},
      {S::Finishing, 0, false, 255, 3, 255},
      {S::Verified, 0, true, 255, 4, 255},
      {S::Completed, 0, true, 255, 5, 255},
      // stopped, by reason
      {S::Stopped, 0, true, 255, 7, 7},
      {S::Stopped, 0, false, 255, 7, 6},
      {S::Stopped, 1, true, 255, 7, 6},
      {S::Stopped, 1, false, 255, 7, 7},
      {S::Stopped, 2, true, 255, 8, 8},
      {S::Stopped, 3, true, 255, 7, 9},
      {S::Stopped, 4, true, 255, 8, 10},
      {S::Stopped, 5, true, 255, 8, 14},
      {S::Stopped, 6, true, 255, 8, 13},
      {S::Stopped, 7, true, 255, 8, 12},
      {S::Stopped, 8, true, 255, 8, 15},
      // refused, by reason
      {S::Refused, 0, false, 255, 6, 0},
      {S::Refused, 1, false, 255, 8, 1},
      {S::Refused, 2, false, 255, 8, 2},
      {S::Refused, 3, false, 255, 8, 3},
      {S::Refused, 4, false, 255, 8, 4},
      {S::Refused, 5, false, 255, 8, 5},
      {S::Refused, 6, false, 255, 8, 11},
      {S::Refused, 7, false, 255, 8, 5},
      {S::Refused, 8, false, 255, 8, 5},
      // overrides: an introduction refused, a link's end; never over a completed transfer
      {S::Stopped, 0, false, 17, 8, 17},
      {S::Sending, 0, true, 16, 8, 16},
      {S::Offered, 0, false, 15, 8, 15},
      {S::Completed, 0, true, 17, 5, 255},
  };
  for (const auto& c : cases) {
    file_transfer::TransferSnapshot snapshot;
    snapshot.peer = "p";
    // The slash makes the two directions distinguishable: the name may only change for an incoming
    // transfer.
    snapshot.name = "a/b";
    snapshot.status = c.status;
    snapshot.reason = c.reason;
    snapshot.direction = c.incoming ? 1 : 0;
    auto report = session::transfer_status_codes(snapshot, std::nullopt, c.override, std::nullopt);
    // The casts print the codes as numbers; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(report.status, c.want_status) << int(c.status) << "/" << int(c.reason) << " incoming " << c.incoming
                                            << " override " << int(c.override);
    EXPECT_EQ(report.reason, c.want_reason) << int(c.status) << "/" << int(c.reason) << " incoming " << c.incoming
                                            << " override " << int(c.override);
    // An incoming name is shown made safe, an outgoing one as offered.
    EXPECT_EQ(report.name, c.incoming ? file_transfer::safe_file_name("a/b") : "a/b");
  }
}

// ---- storage ----

// A partial file of `folder` with `content`, as the accept makes one.
storage::DownloadFile partial(const std::filesystem::path& folder, const session::TransferId& id, std::string_view content) {
  // O_DIRECTORY makes the open fail if the path is not a folder. The descriptor is shared, so it
  // stays open as long as any copy of the DownloadFile holds it.
  auto fd = std::make_shared<common::UniqueFd>(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  storage::DownloadFile file{.folder = fd, .folder_path = folder, .name = storage::part_file_name(id)};
  // The temporary stream closes at the end of this statement, so the content is on file before
  // anything reads or moves it.
  std::ofstream(folder / file.name, std::ios::binary) << content;
  struct stat info {};
  EXPECT_EQ(::stat((folder / file.name).c_str(), &info), 0);
  // Device and inode record which file this is apart from its name, so something else put at the
  // same path later can be told from it.
  file.device = info.st_dev;
  file.inode = info.st_ino;
  return file;
}

// A file that cannot be opened gives an empty string rather than an error, so a comparison with
// the expected content fails for a missing file too.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Different values of n give different ids, which keeps the partial files of several downloads in
// one folder apart.
session::TransferId id_of(std::uint8_t n) {
  session::TransferId id{};
  id[0] = n;
  id[15] = 0xab;
  return id;
}

// Resolves links and dot segments on both sides, then requires the folder to be the direct parent,
// so a file in a subfolder does not count. A path that does not exist gives false.
bool inside(const std::filesystem::path& folder, const std::filesystem::path& stored) {
  char resolved[PATH_MAX], base[PATH_MAX];
  // The folder is resolved as well, because the temporary directory may itself be reached through
  // a link and would then never equal the resolved parent.
  if (!::realpath(stored.c_str(), resolved) || !::realpath(folder.c_str(), base)) return false;
  return std::filesystem::path(resolved).parent_path() == std::filesystem::path(base);
}

TEST(DownloadStorage, AttackersNamesAllLandInsideTheFolder) {
  support::TempDir dir;
  struct Case {
    std::string offered;
    std::string stored;
  };
  // All cases share one folder, so their stored names must differ from each other; a repeated one
  // would come back with a number added and miss the expected name.
  const std::vector<Case> cases = {
      {"../../.bashrc", file_transfer::safe_file_name("../../.bashrc")},
      {"a/b", file_transfer::safe_file_name("a/b")},
      {"CON.txt", file_transfer::safe_file_name("CON.txt")},
      {"", "received-file"},
      {std::string(400, 'x') + ".pdf", file_transfer::safe_file_name(std::string(400, 'x') + ".pdf")},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    // Each case gets its own id, and the same id names the partial file and goes to the store.
    auto stored = storage::store_download(partial(dir.path(), id_of(n), "x"), c.offered, id_of(n));
    ++n;
    ASSERT_TRUE(stored) << c.offered << ": " << stored.error().text();
    EXPECT_EQ(stored->filename().string(), c.stored) << c.offered;
    // 255 bytes is the usual limit for one file name on Linux. The last case offers 404 bytes, 400
    // letters and the extension, so it has to be shortened.
    EXPECT_LE(stored->filename().string().size(), 255u);
    EXPECT_TRUE(inside(dir.path(), *stored)) << *stored;
    EXPECT_NE(c.stored.find('/'), 0u);
  }
  // The table takes its expected name from safe_file_name itself, so this line shows that a
  // reserved device name really is changed and not just passed through.
  EXPECT_NE(file_transfer::safe_file_name("CON.txt"), "CON.txt");
}

TEST(DownloadStorage, TakenNamesAreNumberedThenMarkedAndTheLastLongNameStaysWithinLimits) {
  support::TempDir dir;
  auto first = storage::store_download(partial(dir.path(), id_of(1), "one"), "report.pdf", id_of(1));
  auto second = storage::store_download(partial(dir.path(), id_of(2), "two"), "report.pdf", id_of(2));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "report.pdf");
  // The number goes before the extension, so the file keeps its type.
  EXPECT_EQ(second->filename(), "report (1).pdf");
  EXPECT_EQ(slurp(*first), "one");
  EXPECT_EQ(slurp(*second), "two");
  // The plain name and number 1 are taken by the two stores above; these empty files take 2 to 99,
  // which leaves no number for the next store to use.
  for (int i = 2; i < 100; ++i) std::ofstream(dir.path() / ("report (" + std::to_string(i) + ").pdf")) << "";
  auto marked = storage::store_download(partial(dir.path(), id_of(3), "three"), "report.pdf", id_of(3));
  ASSERT_TRUE(marked);
  // With the numbers used up, the transfer id in hex takes the place of the number.
  EXPECT_EQ(marked->filename(), "report (" + common::hex::encode(id_of(3)) + ").pdf");
  // The same id leads to the same marked name, which the previous store has just taken, so there
  // is no name left to try and the store reports that it already exists.
  auto none = storage::store_download(partial(dir.path(), id_of(3), "again"), "report.pdf", id_of(3));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().already_exists());
  // No reserved name is left behind by the failed store; its partial file stays for its removal.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / storage::part_file_name(id_of(3))));
}

TEST(DownloadStorage, ALinkAndAFifoAtTheNameAreNeitherFollowedNorOpened) {
  support::TempDir dir, outside;
  const auto target = outside.path() / "victim";
  std::ofstream(target) << "keep";
  // The link points to an existing file outside the folder, so a store that wrote through it would
  // change the content of victim.
  std::filesystem::create_symlink(target, dir.path() / "report.pdf");
  auto through_link = storage::store_download(partial(dir.path(), id_of(1), "data"), "report.pdf", id_of(1));
  ASSERT_TRUE(through_link);
  // The link counts as a taken name, and the download moves on to the first number.
  EXPECT_EQ(through_link->filename(), "report (1).pdf");
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "report.pdf"));

  support::TempDir fifo_dir;
  const auto fifo = fifo_dir.path() / "report.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that would see a writer appear if the store opened the FIFO.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // O_NONBLOCK lets the read end open at once without a writer; a blocking open would wait here
  // for one. With this reader in place, an open for writing would succeed too and so leave a
  // trace.
  ASSERT_GE(reader, 0);
  auto beside_fifo = storage::store_download(partial(fifo_dir.path(), id_of(2), "data"), "report.pdf", id_of(2));
  ASSERT_TRUE(beside_fifo);
  EXPECT_EQ(beside_fifo->filename(), "report (1).pdf");
  // poll reports a hangup even though only POLLIN is asked for, so a writer that came and went
  // without sending data would also end the wait. A result of 0 after 50 ms means that nothing
  // happened on the FIFO.
  pollfd p{.fd = reader, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0) << "the FIFO was opened for writing";
  char byte;
  // On a nonblocking FIFO, 0 means that no writer has it open; an open but silent writer would
  // give -1 instead.
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // no writer ever: end of file, no data
  ::close(reader);
}

// The fault: the removal of a partial file by its path follows whatever was put at it.
TEST(DownloadStorage, APartialFileSwappedForALinkIsLeftWithItsTargetAndNeverStored) {
  support::TempDir dir, outside;
  const auto target = outside.path() / "victim";
  std::ofstream(target) << "keep";
  auto part = partial(dir.path(), id_of(1), "data");
  // The DownloadFile still carries the device and inode of the removed file, while its path now
  // leads to the link.
  std::filesystem::remove(part.path());
  std::filesystem::create_symlink(target, part.path());

  auto capture = std::make_shared<common::log::CaptureSink>();
  // Warnings go to the capture, so the test can tell a refused removal, which is logged, from a
  // file that is simply gone, which is not.
  common::log::install(*common::log::Filter::parse("warn"), {capture});
  storage::remove_unfinished_download(part);
  // The link itself must survive as well as its target: the removal leaves alone whatever is not
  // the recorded file.
  EXPECT_TRUE(std::filesystem::is_symlink(part.path()));
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_TRUE(capture->contains("an unfinished download could not be removed"));
  // Stored through the link neither: the store checks the partial file is still the one it was.
  auto stored = storage::store_download(part, "report.pdf", id_of(1));
  EXPECT_FALSE(stored);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "report.pdf"));
  EXPECT_EQ(slurp(target), "keep");

  // A partial file already gone is no failure and logs nothing.
  capture->clear();
  // The capture was emptied just before, so the warning about the link cannot be mistaken for one
  // about this file.
  auto gone = partial(dir.path(), id_of(2), "x");
  std::filesystem::remove(gone.path());
  storage::remove_unfinished_download(gone);
  EXPECT_TRUE(capture->records().empty());
  // Replaces the capture with no sinks at all, so that tests running later do not keep logging
  // into it.
  common::log::install(*common::log::Filter::parse("off"), {});
}

// ---- the session ----

struct SharingSessions : ::testing::Test {
  // Declared first and so destroyed last: the members below are built on the runtime or hold
  // engines that run on it.
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "session-test", .worker_threads = 2, .blocking_threads = 2}).value();
  support::TransferRoad road{*runtime};
  // Atomic because the callback may run on a worker thread while the test reads it. It stands
  // before the session, whose callback writes to it, so it outlives the session's member here.
  std::atomic<int> changes{0};
  std::shared_ptr<session::SharingSession> sharing = session::SharingSession::create([this] { ++changes; });
  support::TestDevice device;
  // Keeps the sending end of every engine's inbound channel. If it were dropped when engine()
  // returns, the engine would see its input closed.
  std::vector<common::rt::BoundedSender<file_transfer::InboundFrame>> inbound;

  // The body runs before any member is destroyed, so work on the runtime is stopped, within five
  // seconds, while the road, the session and the device still exist.
  ~SharingSessions() override { runtime->shutdown(std::chrono::seconds(5)); }

  // Starts a real engine on the fixture's runtime, with a channel of its own for each call but the
  // same device identity and road. That lets one test attach several links in a row.
  std::shared_ptr<file_transfer::FileTransferEngine> engine() {
    auto [tx, rx] = common::rt::bounded_channel<file_transfer::InboundFrame>(128);
    inbound.push_back(std::move(tx));
    // The fixture owns the runtime, so the engine gets a plain pointer and no holder. The upload
    // rate callback returns no value.
    file_transfer::EngineRoad engine_road{.runtime = runtime.get(),
                                          .runtime_holder = nullptr,
                                          .sender = road.sender_for(device.identity()),
                                          .upload_rate = [] { return std::optional<std::uint64_t>(); },
                                          .clock = road.clock()};
    auto started = file_transfer::engine::start(std::move(engine_road), device.identity(), std::move(rx),
                                                std::make_shared<support::RecordingEvents>(),
                                                file_transfer::make_peer_set({}), file_transfer::TransferTimings::sharing_link());
    return std::make_shared<file_transfer::FileTransferEngine>(std::move(*started));
  }
  common::rt::BoundedSender<session::IntroductionCommand> commands() {
    // Only the sender is kept; the receiver goes away with the temporary pair, so nothing reads
    // the introduction commands in these tests.
    return common::rt::bounded_channel<session::IntroductionCommand>(16).first;
  }
  std::shared_ptr<mesh_vpn::sharing::link::DirectorySnapshot> directory(std::uint8_t sharing) {
    auto d = std::make_shared<mesh_vpn::sharing::link::DirectorySnapshot>();
    d->sharing = sharing;
    // Only a directory with sharing 0 lists a member, entered in both the index and the list so
    // that the two agree.
    if (sharing == 0) {
      d->index.emplace("peer", mesh_vpn::sharing::link::DirectorySnapshot::Indexed{"Phone", 0});
      d->members.push_back({"peer", "Phone", 0});
    }
    return d;
  }
};

TEST_F(SharingSessions, TheStatusFollowsTheLinkItsFlagAndTheDirectory) {
  using St = session::SharingStatus;
  EXPECT_EQ(sharing->snapshot()->status, St::Idle);
  // The last argument is the link's flag. With 0 the status is NotOffered at once, before any
  // directory arrives.
  auto generation = sharing->attach_link(engine(), commands(), nullptr, 0);
  EXPECT_EQ(sharing->snapshot()->status, St::NotOffered);
  sharing->install_directory(generation, directory(0));
  EXPECT_EQ(sharing->snapshot()->status, St::NotOffered) << "a flag other than 1 wins over the directory";
  EXPECT_TRUE(sharing->snapshot()->members.empty());

  // Attaching again starts over: the directory installed for the previous generation does not
  // carry across, so the status waits for a new one.
  generation = sharing->attach_link(engine(), commands(), nullptr, 1);
  EXPECT_EQ(sharing->snapshot()->status, St::AwaitingDirectory);
  struct Case {
    std::uint8_t sharing;
    St status;
    std::size_t members;
  };
  // Sharing 0 comes last, so the loop ends with the one member that the checks below read. It also
  // shows that a link can go from Excluded to Available without a new attach.
  for (auto c : {Case{1, St::SharingOff, 0}, Case{2, St::Excluded, 0}, Case{0, St::Available, 1}}) {
    sharing->install_directory(generation, directory(c.sharing));
    EXPECT_EQ(sharing->snapshot()->status, c.status) << int(c.sharing);
    EXPECT_EQ(sharing->snapshot()->members.size(), c.members) << int(c.sharing);
  }
  // Stops the test here if the list is empty, since the next line reads its first element.
  ASSERT_EQ(sharing->snapshot()->members.size(), 1u);
  EXPECT_EQ(sharing->snapshot()->members[0].display_name, "Phone");
}

TEST_F(SharingSessions, AnOutdatedGenerationChangesNothingButStillPublishes) {
  const auto first = sharing->attach_link(engine(), commands(), nullptr, 1);
  const auto second = sharing->attach_link(engine(), commands(), nullptr, 1);
  EXPECT_EQ(second, first + 1);
  // Later publishing makes a new snapshot, so this one keeps the old revision and status to
  // compare with.
  const auto before = sharing->snapshot();
  const int calls = changes.load();
  // The first generation was replaced by the second, so the detach returns no value and ends
  // nothing. It still publishes once: the revision and the callback count both go up by one.
  EXPECT_FALSE(sharing->detach_link(first, 15));
  EXPECT_EQ(sharing->snapshot()->revision, before->revision + 1);
  EXPECT_EQ(sharing->snapshot()->status, before->status);
  EXPECT_EQ(changes.load(), calls + 1);
  EXPECT_FALSE(sharing->set_accepting(first, 1));
  // Had this directory counted, sharing 0 would have made the status Available.
  sharing->install_directory(first, directory(0));
  EXPECT_EQ(sharing->snapshot()->status, session::SharingStatus::AwaitingDirectory);
  EXPECT_FALSE(sharing->store_job(first, id_of(1)));

  auto ended = sharing->detach_link(second, 15);
  // For the current generation the detach does return a list. It is empty because no transfer was
  // started, which is different from the missing value that the outdated detach returned.
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->empty());
  EXPECT_EQ(sharing->snapshot()->status, session::SharingStatus::Ended);
}

TEST_F(SharingSessions, AnAcceptThatCannotMakeItsPartialFileWritesNothingAndRefuses) {
  support::TempDir folder;
  // Kept for the last check, which shows that the failed accepts did not move the generation.
  const auto generation = sharing->attach_link(engine(), commands(), nullptr, 1);
  // An accept with no offer to take fails, and leaves no partial file behind.
  auto accepted = sharing->accept_incoming(device.identity(), id_of(1), folder.path());
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  // A link at the partial file's name: the accept fails without writing through it.
  support::TempDir outside;
  std::ofstream(outside.path() / "victim") << "keep";
  // The name of a partial file follows from the transfer id alone, so the link can be put in place
  // before the accept for id 2.
  std::filesystem::create_symlink(outside.path() / "victim", folder.path() / storage::part_file_name(id_of(2)));
  EXPECT_FALSE(sharing->accept_incoming(device.identity(), id_of(2), folder.path()));
  EXPECT_EQ(slurp(outside.path() / "victim"), "keep");
  // The link is still there: the failed accept neither replaced nor deleted what it found at the
  // name.
  EXPECT_TRUE(std::filesystem::is_symlink(folder.path() / storage::part_file_name(id_of(2))));
  // The session still takes a new link after both failures, and its generation is the next number.
  EXPECT_EQ(sharing->attach_link(engine(), commands(), nullptr, 1), generation + 1);
}

}  // namespace sharing_session_test
