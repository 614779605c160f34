// PacingBudgets: the pacing factory of the running relay client. The network manager asks it for
// a fresh upload and download budget whenever it registers an identity; the relay connections'
// bandwidth handling then feeds both with the relays' assignments.
//
//   NetworkManagerServices services{.pacing = std::make_shared<pacing::PacingBudgets>(clock)};
#pragma once

#include <memory>
#include <string_view>

#include "common/rt/clock.h"
#include "vantor_client_lib/application.h"

namespace vantor_client_lib::client::pacing {

class PacingBudgets final : public PacingFactory {
 public:
  explicit PacingBudgets(std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady())
      : clock_(std::move(clock)) {}
  std::shared_ptr<DownloadPacing> download(std::string_view identity) override;
  std::shared_ptr<UploadPacing> upload(std::string_view identity) override;

 private:
  std::shared_ptr<common::rt::Clock> clock_;
};

}  // namespace vantor_client_lib::client::pacing
