// The bridge's log lines while it lives: each record's message followed by its fields as
// " name=value", in the order they were written.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace ipstack_bridge_test {

class CapturedLog {
 public:
  explicit CapturedLog(const char* filter = "ipstack_bridge=trace") {
    common::log::install(*common::log::Filter::parse(filter), {});
    common::log::add_sink(capture_);
  }
  ~CapturedLog() { common::log::remove_sink(capture_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& record : capture_->records()) {
      std::string line = record.message;
      for (const auto& field : record.fields) line += " " + field.name + "=" + field.value;
      out.push_back(line);
    }
    return out;
  }
  // The lines of the targets under one module path, as lines() writes them. The capture is the
  // process's: a line another test's component writes late (a rate limiter's summary) is not one
  // of them.
  std::vector<std::string> lines_from(std::string_view module) const {
    std::vector<std::string> out;
    for (const auto& record : capture_->records()) {
      std::string_view target = record.target;
      if (!target.starts_with(module) || (target.size() > module.size() && !target.substr(module.size()).starts_with("::"))) continue;
      std::string line = record.message;
      for (const auto& field : record.fields) line += " " + field.name + "=" + field.value;
      out.push_back(line);
    }
    return out;
  }
  // The records of one message, in order.
  std::vector<common::log::CaptureSink::Record> named(std::string_view message) const {
    std::vector<common::log::CaptureSink::Record> out;
    for (auto& record : capture_->records()) {
      if (record.message == message) out.push_back(record);
    }
    return out;
  }

 private:
  std::shared_ptr<common::log::CaptureSink> capture_ = std::make_shared<common::log::CaptureSink>();
};

}  // namespace ipstack_bridge_test
