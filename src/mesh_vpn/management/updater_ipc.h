// The hand-off to the root updater (a separate privileged program) through its inbox directory:
// one update lifecycle record per named file, written atomically through "record.pending".
//
//   auto ok = updater_ipc::write_record(updater_ipc::kInbox, updater_ipc::kRequestFile, ApplyRequest{frame});
//   if (!ok) log(ok.error().text());
#pragma once

#include <filesystem>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"
#include "relay_lib/schema/update_lifecycle.h"

namespace mesh_vpn::management::updater_ipc {

inline constexpr std::string_view kInbox = "/var/lib/ostrevane-host-update/inbox";
inline constexpr std::string_view kRequestFile = "request.vlvu";
inline constexpr std::string_view kHealthFile = "health.vlvu";
inline constexpr std::string_view kPendingFile = "record.pending";

// Encodes `record` (an encoding failure is an error carrying the encoder's text, and nothing is
// written) and installs it as `directory`/`name` through `record.pending`. An existing
// `record.pending` fails the write and is left; one this write created is removed on failure.
common::Result<void, common::IoError> write_record(const std::filesystem::path& directory,
                                                                std::string_view name,
                                                                const relay_lib::schema::UpdateLifecycleRecord& record);

}  // namespace mesh_vpn::management::updater_ipc
