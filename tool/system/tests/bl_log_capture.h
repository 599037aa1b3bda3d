// Test support: the "bl" lines logged while an object of this class lives,
// each as "<level> <text>".
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tool/system/bl_log.h"

namespace VELTA::BL::testing {

class BlLogCapture {
 public:
  BlLogCapture() {
    SetLogSink([this](int level, const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::to_string(level) + " " + text);
    });
  }
  ~BlLogCapture() { SetLogSink(nullptr); }
  BlLogCapture(const BlLogCapture&) = delete;
  BlLogCapture& operator=(const BlLogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace VELTA::BL::testing
