// The reader of the monitoring section with its telemetry export checks (internal to the relay
// configuration reader).
#pragma once


#include "common/result.h"
#include "common/toml/value.h"
#include "relay_lib/config/network_config.h"

namespace relay_lib::config {

common::Result<void, common::toml::ReadError> read_stats(StatsConfig& stats, const common::toml::Value& v);

}  // namespace relay_lib::config
