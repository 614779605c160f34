// A Home member of the real host (`HomeHostProcess`): one of its paired test devices, admitted
// over the test relay with the Home directory capability (0x20) or without, hidden from the
// other members or not. It keeps every Home directory frame ("VLHD") the host sends it, decoded as
// a member decodes them, and sends introduction requests.
//
//   support::HomeHostProcess run(true, false, 1);
//   support::HomeMember m1(run, run.phone), m3(run, *run.others[0], {.takes_part = true, .hidden = true});
//   ASSERT_TRUE(m1.admit());
//   auto frames = m1.frames(1);                       // the first directory frame it got
//   m3.request_introduction(m1.identity(), id);
//
// Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/home_runtime/directory/frame.h"
#include "mesh_vpn/wire/control.h"
#include "support/home_host_process.h"
#include "support/test_device.h"

namespace support {

class HomeMember {
 public:
  struct Options {
    bool takes_part = true;  // the Home directory capability
    bool hidden = false;
  };
  using Frame = mesh_vpn::home_runtime::directory::MemberFrame;

  HomeMember(HomeHostProcess& run, TestDevice& device) : HomeMember(run, device, Options{true, false}) {}
  HomeMember(HomeHostProcess& run, TestDevice& device, Options options)
      : run_(run), device_(device), options_(options) {}

  std::string identity() const { return device_.identity(); }

  // Sets the device's session up with the host and asks for Home admission; the host's answer.
  common::Result<mesh_vpn::HomeControlMessage, std::string> admit() {
    mesh_vpn::HomeAdmissionRequest request{.attempt_id = *mesh_vpn::HomeAttemptId::draw()};
    if (options_.takes_part) request.supported_capabilities = 0x3f;
    request.sharing_hidden = options_.hidden;
    return run_.admit(device_, std::move(request));
  }

  // Comes back under a new Home session replacing `current`, over a new peer session; the host's answer.
  common::Result<mesh_vpn::HomeControlMessage, std::string> rejoin(const mesh_vpn::HomeSessionId& current) {
    mesh_vpn::HomeAdmissionRequest request{.attempt_id = *mesh_vpn::HomeAttemptId::draw()};
    if (options_.takes_part) request.supported_capabilities = 0x3f;
    request.sharing_hidden = options_.hidden;
    request.operation = mesh_vpn::HomeOperation::Replace;
    request.session_id = current;
    return run_.admit(device_, std::move(request), true);
  }

  // Every VLHD frame the host sent so far (raw), once `count` arrived or `limit` passed.
  std::vector<std::vector<std::uint8_t>> raw_frames(std::size_t count,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<std::vector<std::uint8_t>> out;
      for (auto& payload : device_.received(0, std::chrono::milliseconds(0))) {
        if (is_directory_frame(payload)) out.push_back(std::move(payload));
      }
      const auto now = std::chrono::steady_clock::now();
      if (out.size() >= count || now >= until) return out;
      const auto total = device_.received(0, std::chrono::milliseconds(0)).size();
      device_.received(total + 1, std::min(std::chrono::duration_cast<std::chrono::milliseconds>(until - now),
                                           std::chrono::milliseconds(200)));
    }
  }
  // The same frames, decoded as this member decodes them (an undecodable one is its error text).
  std::vector<common::Result<Frame, std::string>> frames(std::size_t count,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::vector<common::Result<Frame, std::string>> out;
    for (const auto& raw : raw_frames(count, limit)) {
      auto decoded = mesh_vpn::home_runtime::directory::decode_for_member(raw, identity(), run_.host_identity);
      if (decoded) {
        out.emplace_back(std::move(*decoded));
      } else {
        out.emplace_back(std::unexpected(std::string(decoded.error().text())));
      }
    }
    return out;
  }

  // Sends an introduction request for `target` over the member's session.
  bool request_introduction(const std::string& target, const mesh_vpn::home_runtime::directory::RequestId& id) {
    auto frame = mesh_vpn::home_runtime::directory::encode_introduction_request(target, id);
    if (!frame) return false;
    device_.send(*run_.side, run_.host_identity, std::move(*frame));
    return true;
  }
  // Sends any payload to the host over the member's session (a file-transfer frame, ...).
  void send(std::vector<std::uint8_t> payload) { device_.send(*run_.side, run_.host_identity, std::move(payload)); }

  static bool is_directory_frame(std::span<const std::uint8_t> payload) {
    return payload.size() >= 8 && payload[4] == 'V' && payload[5] == 'L' && payload[6] == 'H' && payload[7] == 'D';
  }

 private:
  HomeHostProcess& run_;
  TestDevice& device_;
  Options options_;
};

}  // namespace support
