// The device's side of a pairing with a Home host, for the tests: it reads the invitation text
// the administration shows, writes the begin, approve, reject and cancel frames, reads the host's
// answers and pushes, and derives the verification code from the challenge as a device does (the
// transcript of the same frame writer, keyed with the invitation's secret), printing it as a
// device would show it.
//
//   support::PairingPeer device(identity_text);
//   ASSERT_EQ(device.read_invitation(text), std::nullopt);
//   auto answer = host.handle(device.begin());
//   EXPECT_EQ(device.take(answer), "challenge");        // device.code(): "12345678"
//   host.handle(device.approve());
#pragma once

#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/base64.h"
#include "common/random.h"
#include "mesh_vpn/pairing/frame.h"
#include "mesh_vpn/pairing/pairing.h"

namespace support {

class PairingPeer {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Id16 = mesh_vpn::pairing::Id16;
  using Bytes32 = mesh_vpn::pairing::Bytes32;

  // `identity`: the device's identity text, as the host sees the sender. The client nonce is
  // drawn once: a repeated begin is the same device's.
  explicit PairingPeer(std::string identity, std::string name = "Phone")
      : identity_(std::move(identity)), name_(std::move(name)) {
    nonce_ = common::random::bytes<32>();
  }

  const std::string& identity() const { return identity_; }

  // Reads an invitation text; what does not read, none when it did.
  std::optional<std::string> read_invitation(std::string_view text) {
    auto bytes = common::base64::decode(text, common::base64::kUrlSafeNoPad);
    if (!bytes) return "not Base64: " + bytes.error();
    auto message = mesh_vpn::pairing::process_frame(*bytes);
    common::random::wipe(*bytes);
    if (!message) return message.error().text();
    auto* invitation = std::get_if<mesh_vpn::pairing::Invitation>(&*message);
    if (!invitation) return "not an invitation";
    invitation_ = std::move(*invitation);
    return std::nullopt;
  }
  // The invitation as the host made it (no text in between).
  void use_invitation(std::string host_identity, const Id16& id, const mesh_vpn::pairing::PairingSecret& secret) {
    invitation_ = mesh_vpn::pairing::Invitation{
        .host_identity = std::move(host_identity), .invitation_id = id, .secret = secret, .remaining_millis = 0};
  }
  const mesh_vpn::pairing::Invitation& invitation() const { return invitation_; }

  Bytes begin() const {
    return encode(mesh_vpn::pairing::Begin{.host_identity = invitation_.host_identity,
                                           .invitation_id = invitation_.invitation_id,
                                           .secret = invitation_.secret,
                                           .client_nonce = nonce_,
                                           .client_name = name_});
  }
  // Approves the comparison with its own transcript digest, or `digest`.
  Bytes approve(std::optional<Bytes32> digest = std::nullopt) const {
    return encode(mesh_vpn::pairing::Approve{.pair_id = challenge_.pair_id, .digest = digest.value_or(digest_)});
  }
  Bytes reject() const { return encode(mesh_vpn::pairing::Reject{.pair_id = challenge_.pair_id}); }
  Bytes cancel() const { return encode(mesh_vpn::pairing::Cancel{.invitation_id = invitation_.invitation_id}); }

  // Reads one frame of the host: "challenge" (the code derived and printed), a state's label
  // ("expired", "failed" with the failure's name after a space: "failed registration_unavailable"),
  // or why it does not read.
  std::string take(const Bytes& frame) {
    auto message = mesh_vpn::pairing::process_frame(frame);
    if (!message) return "undecodable: " + message.error().text();
    last_ = *message;
    if (auto* challenge = std::get_if<mesh_vpn::pairing::Challenge>(&*message)) {
      challenge_ = *challenge;
      auto transcript = mesh_vpn::pairing::transcript_code({.host_identity = invitation_.host_identity,
                                                            .invitation_id = challenge->invitation_id,
                                                            .secret = &invitation_.secret,
                                                            .client_identity = identity_,
                                                            .client_name = name_,
                                                            .client_nonce = nonce_,
                                                            .pair_id = challenge->pair_id,
                                                            .host_nonce = challenge->host_nonce});
      if (!transcript) return "no transcript: " + transcript.error().text();
      digest_ = transcript->digest;
      code_ = transcript->code;
      std::cout << "[device " << identity_.substr(0, 8) << "] verification code " << code_.substr(0, 4) << " "
                << code_.substr(4) << "\n";
      return "challenge";
    }
    return std::visit(
        [](const auto& m) -> std::string {
          using T = std::decay_t<decltype(m)>;
          namespace p = mesh_vpn::pairing;
          if constexpr (std::is_same_v<T, p::StatusIdle>) return "idle";
          else if constexpr (std::is_same_v<T, p::StatusInviting>) return "inviting";
          else if constexpr (std::is_same_v<T, p::StatusComparing>) return "comparing";
          else if constexpr (std::is_same_v<T, p::StatusPaired>) return "paired";
          else if constexpr (std::is_same_v<T, p::StatusRejected>) return "rejected";
          else if constexpr (std::is_same_v<T, p::StatusExpired>) return "expired";
          else if constexpr (std::is_same_v<T, p::StatusFailed>)
            return "failed " + std::string(p::failure_label(m.failure));
          else return "not a host message";
        },
        *message);
  }

  // What the last challenge gave: the host's values and the code derived from them.
  const mesh_vpn::pairing::Challenge& challenge() const { return challenge_; }
  const Bytes32& digest() const { return digest_; }
  const std::string& code() const { return code_; }
  // The last frame the device read.
  const std::optional<mesh_vpn::pairing::PairingMessage>& last() const { return last_; }

 private:
  static Bytes encode(const mesh_vpn::pairing::PairingMessage& message) {
    auto frame = mesh_vpn::pairing::encode_frame(message);
    return frame ? std::move(*frame) : Bytes{};
  }

  std::string identity_;
  std::string name_;
  Bytes32 nonce_{};
  mesh_vpn::pairing::Invitation invitation_;
  mesh_vpn::pairing::Challenge challenge_;
  Bytes32 digest_{};
  std::string code_;
  std::optional<mesh_vpn::pairing::PairingMessage> last_;
};

}  // namespace support
