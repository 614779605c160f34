// WindowedMax: a running maximum over a window of keys (rounds or cycles), kept as the best,
// second and third samples, each with the key at which it was taken.
//
//   quic::core::congestion::WindowedMax bw(1);
//   bw.update(rate, cycle_count);
//   bw.best();
#pragma once

#include <array>
#include <cstdint>

namespace quic::core::congestion {

class WindowedMax {
 public:
  explicit WindowedMax(std::uint64_t window) : window_(window) {}

  void update(std::uint64_t value, std::uint64_t key) {
    const Sample s{value, key};
    if (!filled_ || value >= samples_[0].value || key - samples_[2].key > window_) {
      samples_ = {s, s, s};
      filled_ = true;
      return;
    }
    if (value >= samples_[1].value) {
      samples_[2] = samples_[1] = s;
    } else if (value >= samples_[2].value) {
      samples_[2] = s;
    }
    const std::uint64_t age = key - samples_[0].key;
    if (age > window_) {
      samples_[0] = samples_[1];
      samples_[1] = samples_[2];
      samples_[2] = s;
      if (key - samples_[0].key > window_) {
        samples_[0] = samples_[1];
        samples_[1] = samples_[2];
        samples_[2] = s;
      }
    } else if (samples_[1].key == samples_[0].key && age > window_ / 4) {
      samples_[2] = samples_[1] = s;
    } else if (samples_[2].key == samples_[1].key && age > window_ / 2) {
      samples_[2] = s;
    }
  }
  // 0 while empty.
  std::uint64_t best() const { return filled_ ? samples_[0].value : 0; }
  void reset() { filled_ = false; }

 private:
  struct Sample {
    std::uint64_t value = 0;
    std::uint64_t key = 0;
  };
  std::uint64_t window_;
  std::array<Sample, 3> samples_{};
  bool filled_ = false;
};

}  // namespace quic::core::congestion
