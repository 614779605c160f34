// IdentityEntry: one registered local identity as the network manager keeps it in its identity
// table: the signing key, the peer sessions of this registration, the pacing budgets, the
// registration's `active` watch, the application's handler, the access policy and the live
// receive sink. Entries are copied out of the table before they are used.
//
//   auto entry = manager.identities.get(identity);
//   if (entry && entry->active->get()) entry->handler->on_message(...);
#pragma once

#include <memory>

#include "common/rt/watch.h"
#include "relay_lib/access_control.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "vantor_client_lib/application.h"
#include "vantor_client_lib/events/network_events.h"

namespace vantor_client_lib::network::peer_sessions {
class PeerSessionEndpoint;
}

namespace vantor_client_lib::network {

using relay_lib::access_control::AccessControl;
using relay_lib::crypto::asymmetric::LocalSigningKey;
using PeerSessionRegistry = peer_sessions::PeerSessionEndpoint;

struct IdentityEntry {
  std::shared_ptr<const LocalSigningKey> identity{};
  std::shared_ptr<PeerSessionRegistry> peer_sessions{};
  std::shared_ptr<DownloadPacing> download_pacing{};
  std::shared_ptr<UploadPacing> upload_pacing{};
  std::shared_ptr<common::rt::Watch<bool>> active{};  // true while this is the current registration
  std::shared_ptr<events::NetworkEvents> handler{};
  std::shared_ptr<const AccessControl> access_policy{};
  std::shared_ptr<LiveReceiveSink> live_sink{};
};

}  // namespace vantor_client_lib::network
