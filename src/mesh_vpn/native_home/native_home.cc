/*
 * Joins the seed loader to the readmission loop: the seeds are loaded once here, so each
 * readmitted session starts from the same relay list and pipe name.
 */
#include "mesh_vpn/native_home/native_home.h"

#include <utility>

#include "mesh_vpn/native_home/readmission.h"

namespace mesh_vpn::native_home {

boost::asio::awaitable<common::Result<void, VpnError>> run(RunInputs inputs, SeedLoader seeds, SessionRunner session) {
  auto loaded = seeds();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  std::string pipe_name(kHelperPipe);
  co_return co_await readmission::run(std::move(inputs), std::move(*loaded), std::move(pipe_name), std::move(session));
}

}  // namespace mesh_vpn::native_home
