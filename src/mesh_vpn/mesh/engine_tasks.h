// The engine's own task list, as the engine and its stop share it: the running tasks and the
// asynchronous lock that a stop holds from taking them until it ends, so that a second stop of
// the same engine waits for the first at that point.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "common/rt/semaphore.h"
#include "common/rt/task_set.h"
#include "mesh_vpn/mesh/engine.h"

namespace mesh_vpn::mesh::engine {

struct MeshEngine::Tasks {
  explicit Tasks(boost::asio::any_io_executor on) : executor(std::move(on)), set(std::make_unique<common::rt::TaskSet<void>>(executor)) {}
  boost::asio::any_io_executor executor;
  common::rt::Semaphore stop_lock{1};
  std::mutex mutex;  // guards `set`
  std::unique_ptr<common::rt::TaskSet<void>> set;
};

}  // namespace mesh_vpn::mesh::engine
