// Serialization errors: every one is a cctool::Error with subsystem 0 and code 0.
#pragma once

#include <cstdint>
#include <string>

#include "extlib/cctool/include/cctool/error.h"

namespace cctool::Serialization {

enum AccessFailure : std::uint32_t {
  NotFound = 1,
  InvalidType = 2,
  InvalidData = 3,
  InvalidIndex = 4,
};

class InvalidDataError : public Error {
 public:
  InvalidDataError(const char* name, const std::string& description, const char* file, int line,
                   const Error* inner = nullptr);
  InvalidDataError(const char* file, int line, const Error* inner = nullptr);
};

class ContainerElementAccessError : public InvalidDataError {
 public:
  ContainerElementAccessError(std::uint32_t tag_id, const wchar_t* tag_name, AccessFailure reason,
                              const char* file, int line, const Error* inner = nullptr);

  std::uint32_t tag_id() const { return tag_id_; }
  const std::wstring& tag_name() const { return tag_name_; }
  AccessFailure reason() const { return reason_; }

 private:
  std::uint32_t tag_id_;
  std::wstring tag_name_;
  AccessFailure reason_;
};

class ArrayElementAccessError : public InvalidDataError {
 public:
  ArrayElementAccessError(std::uint32_t index, AccessFailure reason, const char* file, int line,
                          const Error* inner = nullptr);

  std::uint32_t index() const { return index_; }
  AccessFailure reason() const { return reason_; }

 private:
  std::uint32_t index_;
  AccessFailure reason_;
};

class IncompatibleVersionError : public Error {
 public:
  IncompatibleVersionError(const char* file, int line, const Error* inner = nullptr);
};

}  // namespace cctool::Serialization
