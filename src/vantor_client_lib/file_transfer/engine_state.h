// The core state of one file-transfer engine, built once its timings are valid: the runtime whose
// blocking pool runs the transfers' readers, the handles the engine start hands in, the one frame
// builder (sized for the largest frame, so that encoding never grows it), the transfer tables and
// the sending end of the channel on which the readers report.
//
//   if (auto valid = timings.validate(); !valid) return std::unexpected(valid.error());
//   auto state = file_transfer::FileTransferEngineState::create(runtime, holder, text, timings, events, context);
//   auto credits = io::start_io_task(*state.runtime, id, std::move(source), size, chunks, state.engine_channel);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/instant.h"
#include "common/siphash.h"
#include "vantor_client_lib/file_transfer/deadline_queue.h"
#include "vantor_client_lib/file_transfer/io.h"
#include "vantor_client_lib/file_transfer/timings.h"

namespace flatbuffers {
class FlatBufferBuilder;
}

namespace vantor_client_lib::file_transfer {

// What the engine keeps of one transfer here: the credits of its reader once reading began.
struct TransferSlot {
  std::optional<io::CreditSender> credits;
};

struct FileTransferEngineState {
  common::rt::Runtime* runtime = nullptr;
  std::shared_ptr<const void> runtime_holder;  // keeps `runtime` alive
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const void> context;  // the engine start's, as handed in
  std::unique_ptr<flatbuffers::FlatBufferBuilder> frame_builder;
  common::Instant created;
  TransferTimings timings;
  // Keyed by transfer identifier under a key of its own, since peers choose the identifiers.
  std::unordered_map<io::TransferId, TransferSlot, common::siphash::Hasher> transfers;
  std::map<std::uint64_t, io::TransferId> ordered;
  DeadlineQueue timers;  // the transfers' and the engine's deadlines
  std::uint64_t counter = 0;
  io::IoEventSender engine_channel;  // the one I/O event queue (128), readers and sink writers alike

  // `timings` must have passed validate().
  static FileTransferEngineState create(common::rt::Runtime& runtime, std::shared_ptr<const void> runtime_holder,
                                        std::shared_ptr<const std::string> text, const TransferTimings& timings,
                                        io::IoEventSender engine_channel,
                                        std::shared_ptr<const void> context);
  // How many states were created in this process: one per engine started (tests count them).
  static std::uint64_t created_count();
  FileTransferEngineState(FileTransferEngineState&&) noexcept;
  FileTransferEngineState& operator=(FileTransferEngineState&&) noexcept;
  ~FileTransferEngineState();

 private:
  explicit FileTransferEngineState(io::IoEventSender channel);
};

}  // namespace vantor_client_lib::file_transfer
