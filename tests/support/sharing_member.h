// The sharing side of a Home member in a test: its SharingSession, its download folder and, with
// `accept` set, the application that accepts every offer reaching it into that folder (once per
// transfer, `before_accept` first); with what a test reads of it. How the member's sharing link
// runs (a scripted mesh, or a native Home session with a real host) is the test's own.
//
//   class Member : public support::SharingMember { ... starts a link on `sharing` ... };
//   m1.accept = true;
//   ASSERT_TRUE(support::eventually([&] { return m1.available() && m1.lists(m3.identity()); }));
//   auto report = m1.finished(id);                 // the final report, once the transfer ended
//   EXPECT_TRUE(m1.part_files().empty());
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "mesh_vpn/sharing/session.h"
#include "support/temp_dir.h"

namespace support {

class SharingMember {
  // First: the session's callback reaches these.
  TempDir folder_;
  std::mutex mutex_;
  std::set<mesh_vpn::sharing::session::TransferId> accepted_;

 public:
  using Session = mesh_vpn::sharing::session::SharingSession;
  using Snapshot = mesh_vpn::sharing::session::SharingSnapshot;
  using Report = mesh_vpn::sharing::session::TransferReport;
  using TransferId = mesh_vpn::sharing::session::TransferId;

  SharingMember() = default;
  SharingMember(const SharingMember&) = delete;
  SharingMember& operator=(const SharingMember&) = delete;

  const std::filesystem::path& folder() const { return folder_.path(); }

  std::shared_ptr<const Snapshot> snapshot() const { return sharing->snapshot(); }
  bool available() const { return snapshot()->status == mesh_vpn::sharing::session::SharingStatus::Available; }
  // Whether the snapshot lists `identity` among the members.
  bool lists(std::string_view identity) const {
    for (const auto& m : snapshot()->members)
      if (m.identity == identity) return true;
    return false;
  }
  // The transfer's final report; none while it runs.
  std::optional<Report> finished(const TransferId& id) const {
    for (const auto& r : sharing->finished_reports())
      if (r.transfer == id) return r;
    return std::nullopt;
  }
  // The transfer as the live snapshot shows it; none once it ended (or before it began).
  std::optional<Report> active(const TransferId& id) const {
    for (const auto& t : snapshot()->transfers)
      if (t.transfer == id) return t;
    return std::nullopt;
  }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> part_files() const {
    auto names = folder_names();
    std::erase_if(names, [](const std::string& n) { return !n.ends_with(".ostrevane-part"); });
    return names;
  }

  std::atomic<bool> accept{false};
  std::function<void(const TransferId&)> before_accept;
  std::shared_ptr<Session> sharing = Session::create([this] { on_change(); });

 private:
  void on_change() {
    if (!accept.load()) return;
    for (const auto& t : sharing->snapshot()->transfers) {
      if (t.incoming != 1 || t.status != 1) continue;
      {
        std::lock_guard lock(mutex_);
        if (!accepted_.insert(t.transfer).second) continue;
      }
      if (before_accept) before_accept(t.transfer);
      (void)sharing->accept_incoming(t.peer, t.transfer, folder());
    }
  }
};

// How many captured records carry `message` (and, when given, the field `reason` equal to it).
inline std::size_t count_logged(const common::log::CaptureSink& capture, std::string_view message,
                                std::string_view reason = {}) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) {
    if (r.message != message) continue;
    const auto* field = r.field("reason");
    if (reason.empty() || (field && *field == reason)) ++n;
  }
  return n;
}

}  // namespace support
