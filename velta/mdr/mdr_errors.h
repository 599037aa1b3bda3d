// The errors of a managed-detection task run; the agent maps each to the
// task's result.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "velta/mdr_untrusted.h"

namespace VELTA::MDR {

class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file, path, process or registry key that does not exist.
class not_found : public error {
 public:
  using error::error;
};
class access_denied : public error {
 public:
  using error::error;
};
// A file locked by another process; the task is tried again.
class sharing_violation : public error {
 public:
  using error::error;
};
// The cloud transfer timed out; the task is tried again.
class timeout : public error {
 public:
  using error::error;
};
// A file over the task's size limit.
class file_too_large : public error {
 public:
  file_too_large(const std::string& message, std::uint64_t size) : error(message), size_(size) {}
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_;
};

}  // namespace VELTA::MDR
