#include "ostrevane_host/web_admin/devices/removal.h"

#include <utility>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/controller/controller.h"
#include "mesh_vpn/home_runtime/allowlist.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/label.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/blocking.h"
#include "ostrevane_host/web_admin/live.h"
#include "ostrevane_host/web_admin/session_headers.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace ostrevane_host::web_admin::devices {
namespace {

namespace asio = boost::asio;
namespace home_runtime = mesh_vpn::home_runtime;
using Json = nlohmann::ordered_json;

using mesh_vpn::controller::DevicePairingRefusal;

Response refused(DevicePairingRefusal kind) { return device_error(ApiError::of(kind)); }

// The identity text as the registry keys it: a key that reads, in its canonical text and nothing
// else (no padding, no standard alphabet, no white space).
bool canonical_identity(const std::string& text) {
  auto key = relay_lib::crypto::asymmetric::parse_verifying_key(text);
  return key && relay_lib::crypto::asymmetric::encode_identity(*key) == text;
}

// The removal itself, with the host action lock held by the caller.
asio::awaitable<Response> remove_with_lock(AdminState& state, std::string identity) {
  if (!canonical_identity(identity)) co_return device_error(ApiError{422, "Unprocessable Entity", std::nullopt});
  if (!state.controller || !state.blocking) co_return refused(DevicePairingRefusal::internal());
  auto runtime = state.controller->home_runtime();
  if (!runtime) co_return refused(runtime.error());
  if (!*runtime) co_return refused(DevicePairingRefusal::host_stopped());
  const std::shared_ptr<home_runtime::HomeHostRuntime> home = std::move(*runtime);
  if (!home->device_registry) co_return refused(DevicePairingRefusal::internal());

  auto remove = [registry = home->device_registry, identity] { return registry->remove(identity); };
  auto removed = co_await blocking::run(*state.blocking, std::move(remove));
  if (!removed || !*removed) co_return refused(DevicePairingRefusal::internal());
  if (!**removed) co_return refused(DevicePairingRefusal::unknown_device());
  common::log::info("mesh_vpn::home_runtime", "Home device removed in the host administration",
                    {{"client", mesh_vpn::label::abbreviate_label(identity)}});

  // The device's sessions end with the run's allowlist rebuilt without it.
  if (auto attachment = home->state_snapshot(); attachment && attachment->run) {
    const std::shared_ptr<mesh_vpn::admission::AdmissionState> run = attachment->run;
    if (auto applied = co_await home_runtime::update_device_allowlist(*home, *run); !applied) {
      co_return refused(DevicePairingRefusal::internal());
    }
  }
  if (home->status) home->status->notify_observer();
  co_return json_reply(Json{{"devices", live::live_devices(state)}});
}

}  // namespace

asio::awaitable<Response> remove_device(ApiRequest request, std::string identity) {
  if (!request.security) co_return bare(500);
  AdminState& state = *request.state;
  auto session = authentication::require_write_session(*state.authentication, session_headers(request.request),
                                                       *request.security);
  if (!session) co_return device_error(session.error());
  // The one host action lock: a start, stop or settings change blocks a removal and the other way.
  auto permit = state.host_action.try_acquire();
  if (!permit) co_return refused(DevicePairingRefusal::busy());
  Response answer = co_await remove_with_lock(state, std::move(identity));
  permit->release();
  co_return answer;
}

}  // namespace ostrevane_host::web_admin::devices
