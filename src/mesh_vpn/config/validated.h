// A configuration that passed `AppConfig::validate()`, shared read-only by everything the host
// start hands it to. The type says the check happened: the registration start, the Home runtime
// assembly and the VPN run take one and never validate again.
//
//   auto checked = config::ValidatedConfig::check(std::move(app));   // validate() once
//   if (!checked) return std::unexpected(checked.error());
//   controller.start(*checked);                                      // copies share one record
//   bool gateway = (*checked)->mode == config::VpnMode::Gateway;
#pragma once

#include <memory>

#include "common/result.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::config {

class ValidatedConfig {
 public:
  // Runs `validate()`; its error as it is.
  static common::Result<ValidatedConfig, VpnError> check(AppConfig config) {
    if (auto ok = config.validate(); !ok) return std::unexpected(ok.error());
    return ValidatedConfig(std::make_shared<const AppConfig>(std::move(config)));
  }

  const AppConfig& operator*() const { return *config_; }
  const AppConfig* operator->() const { return config_.get(); }
  const std::shared_ptr<const AppConfig>& shared() const { return config_; }

 private:
  explicit ValidatedConfig(std::shared_ptr<const AppConfig> config) : config_(std::move(config)) {}
  std::shared_ptr<const AppConfig> config_;  // never null
};

}  // namespace mesh_vpn::config
