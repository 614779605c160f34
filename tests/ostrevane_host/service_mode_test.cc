// `service` started by hand, without the service manager's notify socket.
#include <gtest/gtest.h>

#include "run_host.h"

namespace ostrevane_host_service_mode_test {

// Setting NOTIFY_SOCKET explicitly keeps the test independent of the value its own run may have
// inherited. Comparing the whole error text pins its wording and final newline as well as the
// status.
TEST(ServiceMode, StartedByHandItFailsWithTheInstallHint) {
  auto r = ostrevane_host_test::run_host({"service"}, {"NOTIFY_SOCKET="});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Ostrevane could not complete this action: the Ostrevane host service is started by systemd: install "
            "ostrevane-host.service as the README says, then start it with `systemctl enable --now "
            "ostrevane-host.service`\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace ostrevane_host_service_mode_test
