#include "vantor_client_lib/client/client_error.h"

#include <gtest/gtest.h>

namespace client_client_error_test {

using vantor_client_lib::client::ClientError;
using Kind = ClientError::Kind;
using vantor_client_lib::EngineProfile;

TEST(ClientError, DisplayAndDebugOfEveryCase) {
  struct Case {
    ClientError error;
    std::string display, debug;
  };
  const Case cases[] = {
      {ClientError::of(Kind::IdentityNotRegistered), "No identity registered", "IdentityNotRegistered"},
      {ClientError::of(Kind::NoRelayConnection), "No relay connection", "NoRelayConnection"},
      {ClientError::of(Kind::InvalidKey, "Invalid key length"), "Invalid key length", R"(InvalidKey("Invalid key length"))"},
      {ClientError::of(Kind::Encryption, "tag \"x\"\n"), "tag \"x\"\n", R"(Encryption("tag \"x\"\n"))"},
      {ClientError::of(Kind::BlockBuild, "no route"), "no route", R"(BlockBuild("no route"))"},
      {ClientError::of(Kind::NoAuthenticatedCircuit), "Block builder returned no authenticated circuit", "NoAuthenticatedCircuit"},
      {ClientError::of(Kind::CircuitSendFailed), "Authenticated circuit send failed", "CircuitSendFailed"},
      {ClientError::stream_frame("stream frame too large"), "stream frame too large", R"(StreamFrame("stream frame too large"))"},
      {ClientError::of(Kind::LiveSession, "closed"), "closed", R"(LiveSession("closed"))"},
      // An empty payload keeps the trailing blank and nothing after it.
      {ClientError::of(Kind::RelayPing), "relay ping failed: ", R"(RelayPing(""))"},
      {ClientError::unavailable(EngineProfile::LiveOnly), "operation is unavailable for the LiveOnly engine profile",
       "ProfileUnavailable(LiveOnly)"},
      {ClientError::unavailable(EngineProfile::Messaging), "operation is unavailable for the Messaging engine profile",
       "ProfileUnavailable(Messaging)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace client_client_error_test
