// Lines of the host's own on standard output (the start banner, the readiness and clean-stop
// lines). A host started without a reader on standard output (a service, a closed or broken
// pipe) must keep running: a write that fails is dropped, and a broken pipe raises no SIGPIPE.
//
//   console::write_line("Ostrevane host stopped cleanly.");
#pragma once

#include <string_view>

namespace ostrevane_host::console {

// Writes `text` and a line break to standard output; never fails.
void write_line(std::string_view text);

}  // namespace ostrevane_host::console
