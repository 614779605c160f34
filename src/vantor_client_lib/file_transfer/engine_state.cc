#include "vantor_client_lib/file_transfer/engine_state.h"

#include <atomic>

#include <flatbuffers/flatbuffers.h>

#include "relay_lib/schema/file_transfer.h"

namespace vantor_client_lib::file_transfer {

FileTransferEngineState::FileTransferEngineState(io::IoEventSender channel)
    : engine_channel(std::move(channel)) {}
FileTransferEngineState::FileTransferEngineState(FileTransferEngineState&&) noexcept = default;
FileTransferEngineState& FileTransferEngineState::operator=(FileTransferEngineState&&) noexcept = default;
FileTransferEngineState::~FileTransferEngineState() = default;

namespace {
std::atomic<std::uint64_t> states_created{0};
}  // namespace

std::uint64_t FileTransferEngineState::created_count() { return states_created.load(); }

FileTransferEngineState FileTransferEngineState::create(common::rt::Runtime& runtime,
                                                        std::shared_ptr<const void> runtime_holder,
                                                        std::shared_ptr<const std::string> text,
                                                        const TransferTimings& timings,
                                                        io::IoEventSender engine_channel,
                                                        std::shared_ptr<const void> context) {
  states_created.fetch_add(1);
  FileTransferEngineState state(std::move(engine_channel));
  state.transfers = decltype(transfers)(0, common::siphash::Hasher{});
  state.context = std::move(context);
  state.created = common::Instant::now();
  state.frame_builder = std::make_unique<flatbuffers::FlatBufferBuilder>(relay_lib::schema::file_transfer::kMaxFrame);
  state.runtime = &runtime;
  state.runtime_holder = std::move(runtime_holder);
  state.text = std::move(text);
  state.timings = timings;
  return state;
}

}  // namespace vantor_client_lib::file_transfer
