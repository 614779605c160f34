#include "relay_lib/circuit/bandwidth_policy.h"

#include <fmt/format.h>

#include "common/kind_table.h"

namespace relay_lib::circuit {

namespace kind_table = common::kind_table;

namespace {

using ErrorKind = AssignmentInstallError::Kind;
constexpr kind_table::Entry<ErrorKind> kErrorKinds[] = {
    {ErrorKind::Stale, "Stale", ""},  // the two generations
    {ErrorKind::Superseded, "Superseded", "assignment belongs to a connection superseded by a newer one"},
    {ErrorKind::OutOfBounds, "OutOfBounds",
     "assignment is outside the authenticated bounds; this identity's policy was revoked: "},
    {ErrorKind::Unavailable, "Unavailable", "assignment could not be installed: "},
};
static_assert(kind_table::complete(kErrorKinds, ErrorKind::Unavailable));

}  // namespace

std::string AssignmentInstallError::text() const {
  switch (kind) {
    case ErrorKind::Stale: return fmt::format("assignment generation {} precedes adopted generation {}", received, adopted);
    case ErrorKind::OutOfBounds: return kind_table::text(kErrorKinds, kind) + (policy ? policy->text() : std::string());
    case ErrorKind::Unavailable: return kind_table::text(kErrorKinds, kind) + detail;
    default: return kind_table::text(kErrorKinds, kind);
  }
}

std::string AssignmentInstallError::debug() const {
  switch (kind) {
    case ErrorKind::Stale: return fmt::format("{} {{ received: {}, adopted: {} }}", kind_table::name(kErrorKinds, kind), received, adopted);
    case ErrorKind::OutOfBounds: return kind_table::name_of_carrying(kErrorKinds, kind, policy ? policy->debug() : "");
    case ErrorKind::Unavailable: return kind_table::name_of_carrying(kErrorKinds, kind, kind_table::quoted(detail));
    default: return kind_table::name(kErrorKinds, kind);
  }
}

}  // namespace relay_lib::circuit
