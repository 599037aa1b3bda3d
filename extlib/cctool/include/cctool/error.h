// The exception base of the container and database library and of every
// product exception: a chain of reference-counted contexts, the first one
// describing this error and the following ones the errors during whose
// handling it was raised.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "extlib/cctool/include/cctool/util/ref_counter.h"

namespace cctool {

class ErrorContext : public util::ref_counter_impl<util::ref_counter_basic_strategy> {
 public:
  ErrorContext(std::uint32_t code, const char* file, int line);
  ErrorContext(const char* name, std::uint16_t subsystem, std::uint32_t code,
               std::string description, const char* file, int line);

  const char* name() const { return name_; }
  std::uint16_t subsystem() const { return subsystem_; }
  std::uint32_t code() const { return code_; }
  const std::string& description() const { return description_; }
  const char* file() const { return file_; }
  int line() const { return line_; }
  const util::ref_ptr<ErrorContext>& next() const { return next_; }
  void set_next(util::ref_ptr<ErrorContext> next) { next_ = std::move(next); }

  // "Name occured at file(line). Subsystem: 0x... Code: 0x...[. Description: ...]."
  std::string Text() const;

 private:
  const char* name_ = nullptr;
  std::uint16_t subsystem_ = 0;
  std::uint32_t code_ = 0;
  std::string description_;
  const char* file_ = nullptr;
  int line_ = 0;
  util::ref_ptr<ErrorContext> next_;
};

using ErrorContextPtr = util::ref_ptr<ErrorContext>;

class Error : public std::exception {
 public:
  explicit Error(ErrorContextPtr context, const Error* inner = nullptr);
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  ~Error() override;

  const char* what() const noexcept override;
  virtual std::string FullDescription() const;
  virtual std::string CodeChain() const;

  const ErrorContextPtr& context() const { return context_; }
  // The code of the first context (0 without one).
  std::uint32_t code() const { return context_ ? context_->code() : 0; }

 private:
  ErrorContextPtr context_;
  mutable std::string what_;
};

[[noreturn]] void RaiseError(std::uint32_t code, const char* file, int line,
                             const Error* inner = nullptr);
[[noreturn]] void ThrowError(std::uint16_t subsystem, std::uint32_t code,
                             const std::string& description, const char* file, int line,
                             const Error* inner = nullptr);
[[noreturn]] void ThrowError(std::uint32_t code, const std::string& description, const char* file,
                             int line, const Error* inner = nullptr);

}  // namespace cctool
