// The host's standard streams: lines of its own (the start banner, the readiness and clean-stop
// lines), the results of the short-lived modes, and the error-stream lines of the failure report.
//
//   console::guard_standard_streams();                       // first thing in host_main
//   console::write_line("Ostrevane host stopped cleanly.");  // never fails
//   if (auto shown = console::print(id + "\n"); !shown) return shown;
//   console::print_error("Ostrevane could not complete this action: ...\n");
//
// Every write is made with an explicit length, so a NUL byte inside a text cuts nothing.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace ostrevane_host::console {

// Keeps descriptors 0 to 2 taken: a stream that the caller closed is opened read-only on
// /dev/null, so that no file the host opens lands on it, and a write to it fails instead of going
// into that file. A write to a pipe without reader fails (EPIPE) instead of ending the process
// by SIGPIPE; programs that the host starts get the default SIGPIPE back.
void guard_standard_streams();

// Writes `text` and a line break to standard output; never fails. A host started without a
// reader on standard output (a service, a closed or broken pipe) must keep running: a write
// that fails is dropped.
void write_line(std::string_view text);

// Writes `text` whole to standard output: the result of a mode, which is lost when the write
// fails. "cannot write to standard output", caused by the system's error.
common::Result<void, common::Error> print(std::string_view text);

// Writes `text` whole to the error stream; a failure is dropped, there being nowhere left to
// report it.
void print_error(std::string_view text);

}  // namespace ostrevane_host::console
