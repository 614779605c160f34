#include "relay_lib/schema/otlp_endpoint.h"

#include <gtest/gtest.h>

namespace schema_otlp_endpoint_test {
namespace otlp = relay_lib::schema::otlp_endpoint;

TEST(OtlpEndpoint, HttpsAndLoopbackHttp) {
  struct Case {
    const char* endpoint;
    bool https, loopback;
  } cases[] = {
      {"https://telemetry.example/v1/metrics", true, false},
      {"https://", false, false},
      {"https://user@telemetry.example/", false, false},
      {"https://tele metry.example", false, false},
      {"https://telemetry.example?x#y", true, false},
      {"http://localhost", false, true},
      {"http://localhost:4318/v1/metrics", false, true},
      {"http://127.0.0.1", false, true},
      {"http://127.0.0.1:9/x", false, true},
      {"http://[::1]", false, true},
      {"http://[::1]:4318", false, true},
      {"http://localhost:abc", false, true},  // the port is not examined
      {"http://localhostx", false, false},
      {"http://localhost.example", false, false},
      {"http://127.0.0.2", false, false},
      {"http://telemetry.example", false, false},
      {"http://", false, false},
      {"http://@localhost", false, false},
      {"ftp://localhost", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(otlp::is_https(c.endpoint), c.https) << c.endpoint;
    EXPECT_EQ(otlp::is_loopback_http(c.endpoint), c.loopback) << c.endpoint;
  }
  auto metrics = otlp::default_metrics_endpoint();
  EXPECT_TRUE(metrics.ends_with("/metrics"));
  EXPECT_TRUE(otlp::is_https(metrics));
}

}  // namespace schema_otlp_endpoint_test
