// The refusals the administration's device and access-password operations answer with: a kind,
// its name (the code sent beside the sentence), the HTTP status of a device route, and the short
// English sentence the page shows as it stands.
//
//   auto refusal = controller::DevicePairingRefusal::busy();
//   reply(refusal.status(), {{"error", refusal.name()}, {"message", refusal.text()}});
#pragma once

#include <cstdint>
#include <string_view>

namespace mesh_vpn::controller {

struct DevicePairingRefusal {
  enum class Kind : std::uint8_t { HostStopped, AccountNotLinked, Busy, Changed, UnknownDevice, Internal, PairingUnavailable };
  Kind kind;
  static DevicePairingRefusal host_stopped() { return {Kind::HostStopped}; }
  static DevicePairingRefusal account_not_linked() { return {Kind::AccountNotLinked}; }
  static DevicePairingRefusal busy() { return {Kind::Busy}; }
  static DevicePairingRefusal changed() { return {Kind::Changed}; }
  static DevicePairingRefusal unknown_device() { return {Kind::UnknownDevice}; }
  static DevicePairingRefusal internal() { return {Kind::Internal}; }
  static DevicePairingRefusal pairing_unavailable() { return {Kind::PairingUnavailable}; }
  std::string_view name() const;  // "host_stopped", ...
  unsigned status() const;        // 409, 403, 409, 409, 404, 500, 503
  std::string_view text() const;  // the sentence
  friend bool operator==(const DevicePairingRefusal&, const DevicePairingRefusal&) = default;
};

struct AccessPasswordRefusal {
  enum class Kind : std::uint8_t { InvalidPassword, Storage, Internal };
  Kind kind;
  std::string_view name() const;  // "invalid_password", "storage", "internal"
  std::string_view text() const;
  friend bool operator==(const AccessPasswordRefusal&, const AccessPasswordRefusal&) = default;
};

namespace device_pairing {
// The sentence of a kind, exactly, with no prefix, suffix or line break.
std::string_view refusal_message(DevicePairingRefusal::Kind kind);
}  // namespace device_pairing

namespace access_password {
std::string_view refusal_message(AccessPasswordRefusal::Kind kind);
}  // namespace access_password

}  // namespace mesh_vpn::controller
