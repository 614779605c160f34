/*
 * Holds the two refusal types to the exact wording they hand out. Two tables written by hand are
 * walked row by row: each row builds a refusal from its kind and compares name and sentence, and
 * for device pairing the status as well. The sentence is looked up by kind through a free
 * function, and a pairing refusal must give the same sentence itself.
 */
#include "mesh_vpn/controller/refusal.h"

#include <string>

#include <gtest/gtest.h>

namespace controller_refusal_test {

using mesh_vpn::controller::AccessPasswordRefusal;
using mesh_vpn::controller::DevicePairingRefusal;

// Each refusal as the administration page shows it: its name, its status and its sentence,
// verbatim, final full stop included.
TEST(AdministrationRefusals, EveryKindWithItsNameStatusAndSentence) {
  using Kind = DevicePairingRefusal::Kind;
  // The loop visits just the rows written here, so a kind added to the enum stays unchecked until
  // it gets its own row.
  struct Case {
    Kind kind;
    const char* name;
    unsigned status;
    const char* sentence;
  };
  const Case cases[] = {
      {Kind::HostStopped, "host_stopped", 409, "Start the Home host before adding a device."},
      {Kind::AccountNotLinked, "account_not_linked", 403, "Link this host to your Ostrevane account before adding a device."},
      {Kind::Busy, "busy", 409, "Another device pairing is already in progress."},
      {Kind::Changed, "changed", 409, "The pairing changed. Check and compare the current code."},
      {Kind::UnknownDevice, "unknown_device", 404, "The device is not registered on this host."},
      {Kind::Internal, "internal", 500, "The Home host could not complete the request."},
      {Kind::PairingUnavailable, "pairing_unavailable", 503, "Ostrevane could not prepare device pairing. Try again shortly."},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since all rows share the checks below.
    SCOPED_TRACE(c.name);
    const DevicePairingRefusal refusal{c.kind};
    EXPECT_EQ(refusal.name(), c.name);
    EXPECT_EQ(refusal.status(), c.status);
    EXPECT_EQ(mesh_vpn::controller::device_pairing::refusal_message(c.kind), c.sentence);
    EXPECT_EQ(refusal.text(), c.sentence);
  }
  // The factory and the plain construction must compare equal, so callers may use either.
  EXPECT_EQ(DevicePairingRefusal::busy(), DevicePairingRefusal{Kind::Busy});

  using PasswordKind = AccessPasswordRefusal::Kind;
  // There is no status column: password refusals are checked by name and sentence alone.
  struct PasswordCase {
    PasswordKind kind;
    const char* name;
    const char* sentence;
  };
  const PasswordCase passwords[] = {
      {PasswordKind::InvalidPassword, "invalid_password",
       "Use an access password of at least 12 characters, at most 256 bytes, without control characters."},
      {PasswordKind::Storage, "storage", "The access password could not be saved. Check the host storage and try again."},
      {PasswordKind::Internal, "internal", "The Home host could not complete the request."},
  };
  for (const auto& c : passwords) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AccessPasswordRefusal{c.kind}.name(), c.name);
    EXPECT_EQ(mesh_vpn::controller::access_password::refusal_message(c.kind), c.sentence);
  }
}

}  // namespace controller_refusal_test
