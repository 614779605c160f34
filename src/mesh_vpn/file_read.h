// Reading an open file up to a bound, for the bounded private-file readers.
//
//   auto bytes = file_read::read_up_to(fd, limit + 1);   // more than `limit` bytes: too long
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "common/io_error.h"

namespace mesh_vpn::file_read {

// Reads until end of file or until `max_bytes` have been read, retrying interrupted reads.
std::expected<std::vector<std::uint8_t>, common::IoError> read_up_to(int fd, std::size_t max_bytes);

}  // namespace mesh_vpn::file_read
