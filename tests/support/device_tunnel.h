// The paired device of a `HomeHostProcess` as a computer with its own TCP/IP stack: a network
// namespace (`dev-…`) whose kernel sends everything through a TUN, with the device's admitted
// addresses (10.77.0.2, fd77:a7c1:5e3b::2). What the kernel sends the device's send loop takes in
// packet batches of up to 32 packets (as many as are waiting), each as one live session packet of
// the device's to the host over the test relay; each batch the host sends the device goes back
// into the TUN packet by packet. So a program run in the namespace reaches the home network
// through the relay and the real host, as it would from a paired phone.
//
//   auto device = support::DeviceTunnel::create(run);    // after run.admit() was accepted
//   if (!device) return fail(device.error());
//   (*device)->run("iperf3 -c 192.168.77.20 -t 5");
//
// While it lives, the payloads the host sends the phone go to the TUN instead of `received`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "support/home_host_process.h"

namespace support {

class DeviceTunnel {
 public:
  struct Counters {
    std::atomic<std::uint64_t> sent_packets{0};
    std::atomic<std::uint64_t> sent_batches{0};
    std::atomic<std::uint64_t> dropped{0};  // the send queue was full (the kernel's TCP sends again)
    std::atomic<std::uint64_t> received_packets{0};
    std::atomic<std::uint64_t> received_batches{0};  // the host's packet batches taken
    std::atomic<std::uint64_t> refused_batches{0};  // a payload of the host's that is no packet batch
  };

  // The reason when the namespace or the TUN cannot be made.
  static common::Result<std::unique_ptr<DeviceTunnel>, std::string> create(HomeHostProcess& run);
  DeviceTunnel(const DeviceTunnel&) = delete;
  DeviceTunnel& operator=(const DeviceTunnel&) = delete;
  // Stops both loops; the phone keeps what the host sends it again.
  ~DeviceTunnel();

  const std::string& ns_name() const;
  // Runs `command` with /bin/sh inside the namespace; its exit status.
  int run(const std::string& command) const;
  const Counters& counters() const;

  struct Core;

 private:
  DeviceTunnel(HomeHostProcess& run, std::shared_ptr<Core> core) : host_(run), core_(std::move(core)) {}
  HomeHostProcess& host_;
  // Shared with the phone's consumer, which may still be handing over a batch when this goes.
  std::shared_ptr<Core> core_;
};

}  // namespace support
