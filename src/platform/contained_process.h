// Starting a program so that every process it starts ends with it. Killing a process group is
// not enough: a child that calls setsid() leaves the group and would outlive the program. So the
// program runs in one of two containers:
// - a PID namespace of its own, as its first process (needs root): when it ends, however it
//   ends, the kernel ends every process left in the namespace;
// - under a small reaper process of ours that is the child subreaper of the program's tree
//   (orphans of the tree come to it, not to init) and ends whatever is left once the program
//   has ended or is to be ended. The reaper alone is subreaper: the caller's own process never
//   adopts anything.
// The one program meant to outlive its handle (a watcher that must still run after its owner
// crashed) is started with no container at all.
//
// The program gets only what the spawn names: its three standard streams, the environment (the
// caller's unless one is given), and no other descriptor of the caller, also none opened without
// close-on-exec.
//
//   auto child = contained_process::start({.program = path, .arguments = {"--self-test"},
//                                          .standard_output = pipe_write_end,
//                                          .containment = contained_process::for_this_process()});
//   if (!child) return child.error();
//   poll(child->exit_fd());           // readable once the program and what it started are gone
//   int status = child->end();        // or before that: ends them all; a waitpid() status
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace platform::contained_process {

enum class Containment : std::uint8_t {
  PidNamespace,  // where the kernel refuses one, the start falls back to the reaper
  Subreaper,
  // Not contained: the program alone, in a process group of its own. Ending the handle ends the
  // program (not what it started); dropping it leaves the program running (and, once it exits,
  // uncollected: its owner is expected to end it).
  None,
};

// A PID namespace when the effective user is root, else the reaper.
Containment for_this_process();

struct Spawn {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program's own name
  int standard_output = -1;            // becomes the program's standard output
  Containment containment = Containment::Subreaper;
  int standard_input = -1;             // becomes its standard input; -1: /dev/null
  int standard_error = -1;             // becomes its standard error; -1: the caller's
  // NAME=VALUE entries, exactly the program's environment; none: the caller's environment.
  std::optional<std::vector<std::string>> environment = std::nullopt;
};

class ContainedProcess {
 public:
  ContainedProcess(ContainedProcess&& other) noexcept;
  ContainedProcess& operator=(ContainedProcess&&) = delete;
  ContainedProcess(const ContainedProcess&) = delete;
  // Ends the program as end() does; one started without a container is left running.
  ~ContainedProcess();

  // Readable once the program has exited and no process it started is left.
  int exit_fd() const { return pidfd_.get(); }
  // Ends the program and every process it started (if they have not ended), collects them and
  // returns the program's waitpid() status; later calls return the same status.
  int end();

 private:
  friend common::Result<ContainedProcess, common::IoError> start(const Spawn& spawn);
  ContainedProcess(pid_t pid, common::UniqueFd pidfd, common::UniqueFd control, bool contained)
      : pid_(pid), pidfd_(std::move(pidfd)), control_(std::move(control)), contained_(contained) {}
  pid_t pid_;                  // the program (namespace) or the reaper; -1 once collected
  common::UniqueFd pidfd_;
  common::UniqueFd control_;   // the reaper's: closing it tells the reaper to end the tree
  int status_ = -1;
  bool contained_ = true;
};

// Starts the program. Its own start failing (not found, not executable) is that error.
common::Result<ContainedProcess, common::IoError> start(const Spawn& spawn);

}  // namespace platform::contained_process
