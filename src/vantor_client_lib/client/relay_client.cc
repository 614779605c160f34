#include "vantor_client_lib/client/relay_client.h"

#include "common/random.h"

namespace vantor_client_lib::client {

RelayClient::~RelayClient() {
  common::random::wipe(session_secret);
  common::random::wipe(static_secret);
}

}  // namespace vantor_client_lib::client
