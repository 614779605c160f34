// The socket-address reader of the configuration records, and the common readers they use
// (internal to the config code).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/toml/read.h"
#include "common/toml/write.h"
#include "mesh_vpn/config/home_records.h"

namespace mesh_vpn::config {

using common::toml::assign;
using common::toml::assign_word;
using common::toml::read_sequence;
using common::toml::write_text;

common::Result<SocketAddress, common::toml::ReadError> read_socket_address(const common::toml::Value& v);

}  // namespace mesh_vpn::config
