#include "vantor_client_lib/client/pacing/budgets.h"

#include "vantor_client_lib/client/upload_pacing.h"
#include "vantor_client_lib/download_pacing.h"

namespace vantor_client_lib::client::pacing {

std::shared_ptr<DownloadPacing> PacingBudgets::download(std::string_view) {
  return std::make_shared<download_pacing::DownloadBudget>(clock_);
}

std::shared_ptr<UploadPacing> PacingBudgets::upload(std::string_view) {
  return std::make_shared<upload_pacing::UploadBudget>(clock_);
}

}  // namespace vantor_client_lib::client::pacing
