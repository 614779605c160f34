#include "relay_lib/circuit/route/lease.h"

#include "common/blake3.h"

namespace relay_lib::circuit::route {

RouteKey route_key(std::string_view source, std::string_view target) {
  static constexpr std::uint8_t kSeparator[1] = {0};
  common::Blake3 h;
  h.update(source).update(kSeparator).update(target);
  return h.finalize();
}

}  // namespace relay_lib::circuit::route
