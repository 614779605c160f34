#include "ostrevane_host/web_admin/account_linking.h"

#include <utility>

#include "mesh_vpn/controller/controller.h"
#include "mesh_vpn/storage/account_binding.h"
#include "ostrevane_host/host_files.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/blocking.h"
#include "ostrevane_host/web_admin/host_state.h"
#include "ostrevane_host/web_admin/supervisor.h"

namespace ostrevane_host::web_admin::account_linking {

namespace {
namespace asio = boost::asio;
namespace config = mesh_vpn::config;
}  // namespace

std::optional<std::string> notice_of(LinkOutcome outcome) {
  switch (outcome) {
    case LinkOutcome::NotApplied: return std::string(kNotApplied);
    case LinkOutcome::NotRunning: return std::string(kNotRunning);
    case LinkOutcome::Running: break;
  }
  return std::nullopt;
}

common::Result<RebuiltSettings, common::Error> rebuild_start_settings(config::AppConfig config,
                                                                      const std::filesystem::path& administration_directory,
                                                                      const dns_settings::DnsSettingsStore& store,
                                                                      const mesh_vpn::status::LinkedAccount& link) {
  // The binding must come from the file just saved, not from the settings the host started with.
  config.ostrevane.reset();
  if (auto read = mesh_vpn::storage::account_binding::read(administration_directory, config); !read) {
    return std::unexpected(host_files::from_vpn(read.error()));
  }
  if (!config.ostrevane || config.ostrevane->host_id != link.host_id || config.ostrevane->display_name != link.display_name) {
    return std::unexpected(common::Error("saved account binding does not match the completed linking request"));
  }
  if (auto applied = dns_settings::load_dns_settings(store, config); !applied) return std::unexpected(applied.error());
  auto checked = config::ValidatedConfig::check(std::move(config));
  if (!checked) return std::unexpected(host_files::from_vpn(checked.error()));
  auto host_name = dns_settings::read_private_toml(store);
  if (!host_name) return std::unexpected(host_name.error());
  return RebuiltSettings{std::move(*checked), std::move(*host_name)};
}

asio::awaitable<LinkOutcome> apply_link(std::shared_ptr<AdminState> state, mesh_vpn::status::LinkedAccount link) {
  if (!state->controller || !state->blocking) co_return LinkOutcome::NotApplied;
  config::AppConfig clone;
  {
    std::lock_guard lock(state->host_settings.mutex);
    clone = state->host_settings.configuration;
  }
  // The job owns its inputs: it may still run after this task was dropped.
  auto rebuild = [clone = std::move(clone), directory = state->administration_directory, store = state->dns_settings,
                  link = std::move(link)] { return rebuild_start_settings(clone, directory, store, link); };
  auto rebuilt = co_await blocking::run(*state->blocking, std::move(rebuild));
  if (!rebuilt || !*rebuilt) co_return LinkOutcome::NotApplied;
  RebuiltSettings settings = std::move(**rebuilt);
  {
    std::lock_guard lock(state->host_settings.mutex);
    state->host_settings.configuration = *settings.config;
    state->host_settings.host_name = std::move(settings.host_name);
  }
  state->changes->notify_waiters();

  auto& controller = *state->controller;
  auto& clock = *state->clock;
  if (controller.is_running()) {
    controller.stop();
    auto stopped = co_await until(clock, clock.now() + kSettleDeadline, await_host_state(*state, WantedState::Stopped));
    if (!stopped) co_return LinkOutcome::NotRunning;
  }
  if (!controller.start(std::move(settings.config))) co_return LinkOutcome::NotRunning;
  auto up = co_await until(clock, clock.now() + kSettleDeadline, await_host_state(*state, WantedState::Running));
  if (!up || *up != 0) co_return LinkOutcome::NotRunning;
  co_return controller.status_snapshot().phase == mesh_vpn::status::kRunning ? LinkOutcome::Running : LinkOutcome::NotRunning;
}

asio::awaitable<common::Result<void, common::Error>> watch(std::shared_ptr<AdminState> state) {
  // Without a controller no link can complete: wait until the administration drops the watch.
  if (!state->controller) {
    co_await state->shutdown.cancelled();
    co_return common::Result<void, common::Error>{};
  }
  for (;;) {
    auto link = co_await state->controller->next_completed_link();
    // Awaited, never tried: a link waits behind a running host action and is never lost.
    auto permit = co_await state->host_action.acquire();
    if (!permit) {
      // A closed lock: no later link can be applied; stay parked until dropped.
      co_await state->shutdown.cancelled();
      co_return common::Result<void, common::Error>{};
    }
    const auto outcome = co_await apply_link(state, std::move(link));
    permit->release();
    set_account_notice(*state, notice_of(outcome));
  }
}

}  // namespace ostrevane_host::web_admin::account_linking
