#include "mesh_vpn/controller/refusal.h"

namespace mesh_vpn::controller {

namespace {

struct DeviceRow {
  std::string_view name;
  unsigned status;
  std::string_view sentence;
};

// In the order of the kinds.
constexpr DeviceRow kDeviceRows[] = {
    {"host_stopped", 409, "Start the Home host before adding a device."},
    {"account_not_linked", 403, "Link this host to your Ostrevane account before adding a device."},
    {"busy", 409, "Another device pairing is already in progress."},
    {"changed", 409, "The pairing changed. Check and compare the current code."},
    {"unknown_device", 404, "The device is not registered on this host."},
    {"internal", 500, "The Home host could not complete the request."},
    {"pairing_unavailable", 503, "Ostrevane could not prepare device pairing. Try again shortly."},
};

struct PasswordRow {
  std::string_view name;
  std::string_view sentence;
};

constexpr PasswordRow kPasswordRows[] = {
    {"invalid_password",
     "Use an access password of at least 12 characters, at most 256 bytes, without control characters."},
    {"storage", "The access password could not be saved. Check the host storage and try again."},
    {"internal", "The Home host could not complete the request."},
};

const DeviceRow& row(DevicePairingRefusal::Kind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return kDeviceRows[index < std::size(kDeviceRows) ? index : 5];
}

const PasswordRow& row(AccessPasswordRefusal::Kind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return kPasswordRows[index < std::size(kPasswordRows) ? index : 2];
}

}  // namespace

std::string_view DevicePairingRefusal::name() const { return row(kind).name; }
unsigned DevicePairingRefusal::status() const { return row(kind).status; }
std::string_view DevicePairingRefusal::text() const { return device_pairing::refusal_message(kind); }

std::string_view AccessPasswordRefusal::name() const { return row(kind).name; }
std::string_view AccessPasswordRefusal::text() const { return access_password::refusal_message(kind); }

namespace device_pairing {
std::string_view refusal_message(DevicePairingRefusal::Kind kind) { return row(kind).sentence; }
}  // namespace device_pairing

namespace access_password {
std::string_view refusal_message(AccessPasswordRefusal::Kind kind) { return row(kind).sentence; }
}  // namespace access_password

}  // namespace mesh_vpn::controller
