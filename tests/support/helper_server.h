// A stand-in for the VPN helper service: a Unix stream socket in a directory of its own (root's,
// mode 0700, the socket 0755), each connection served on the server's thread by the script the
// test gives: answers, `Failed` reports, closes, silence, a slow drip of bytes.
//
//   support::HelperServer helper([](support::HelperPeer& peer) {
//     auto request = peer.read_frame();                 // the client's request, length included
//     peer.send(support::helper_frames::prepared());
//   });
//   auto client = co_await HelperClient::connect(helper.path(), {});
//
// A server of another user (ForeignHelperServer) binds as root, so that the socket file is
// root's, and listens as that user: only the peer check can refuse it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace support {

using HelperBytes = std::vector<std::uint8_t>;

// One accepted connection, read and written blocking.
class HelperPeer {
 public:
  explicit HelperPeer(int fd) : fd_(fd) {}
  ~HelperPeer();
  HelperPeer(const HelperPeer&) = delete;
  HelperPeer& operator=(const HelperPeer&) = delete;
  // The next whole frame the client wrote, its length field included; nullopt once the client
  // closed (or after `silence` without a byte).
  std::optional<HelperBytes> read_frame(std::chrono::milliseconds silence = std::chrono::seconds(30));
  // True once the client closed without having written a byte.
  bool closed_unread();
  void send(std::span<const std::uint8_t> bytes);
  // One byte every `gap` until `stop` returns true or the client is gone.
  void drip(std::span<const std::uint8_t> bytes, std::chrono::milliseconds gap, const std::function<bool()>& stop);
  // Closes the connection now (the script may go on waiting for the test).
  void close();

 private:
  int fd_;
  HelperBytes pending_;
};

class HelperServer {
 public:
  using Script = std::function<void(HelperPeer&)>;
  explicit HelperServer(Script script);
  ~HelperServer();
  HelperServer(const HelperServer&) = delete;
  HelperServer& operator=(const HelperServer&) = delete;

  const std::string& path() const { return path_; }
  const std::filesystem::path& directory() const { return dir_.path(); }
  // The connections accepted so far.
  std::size_t connections() const;
  // Waits (at most 30 s) until `count` scripts have ended.
  bool wait_served(std::size_t count) const;

 private:
  TempDir dir_;
  std::string path_;
  int listener_ = -1;
  Script script_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t accepted_ = 0, served_ = 0;
  std::thread thread_;
};

// A listener at `path` that runs as `uid` (its socket file still root's): accepts one connection
// and reports whether the client closed it without writing a byte.
class ForeignHelperServer {
 public:
  ForeignHelperServer(const std::string& path, uid_t uid);
  ~ForeignHelperServer();
  // True: the client closed the connection unread and unwritten.
  bool closed_unread();

 private:
  pid_t pid_ = -1;
};

// The end of a tunnel channel the helper offers: a listener at `path` (the helper's user's,
// writable by it alone) that takes every connection and holds it.
class ChannelEnd {
 public:
  explicit ChannelEnd(std::string path);
  ~ChannelEnd();
  ChannelEnd(const ChannelEnd&) = delete;
  ChannelEnd& operator=(const ChannelEnd&) = delete;
  std::size_t connections();
  bool wait_connected(std::chrono::seconds limit);
  // True when the first connection was closed by the client without a byte written.
  bool first_closed_unwritten();

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable accepted_;
  std::vector<int> connections_;
};

// The frames the service sends, each a whole size-prefixed "VLHH" message.
namespace helper_frames {
HelperBytes prepared();
// `channel`: the tunnel channel offered, none: no channel.
HelperBytes activated(std::uint32_t interface_index, std::string_view name,
                      std::optional<std::string_view> channel = std::nullopt);
HelperBytes acknowledged();
// `wire_kind`: the kind as it travels, 1 to 12 (the report's kind + 1).
HelperBytes failed(std::uint8_t wire_kind, std::string_view message);
HelperBytes status_report(std::uint8_t state);
// The payload type of a request ("Prepare", "AddRelays", ...).
std::string request_kind(std::span<const std::uint8_t> frame);
// The relay addresses of an AddRelays or Activate request, in order, as text.
std::vector<std::string> added_relays(std::span<const std::uint8_t> frame);
}  // namespace helper_frames

}  // namespace support
