// Exceptions of the framework: each carries the source file and line that raised
// it, a wide message, an optional inner exception and, for most classes, a
// result code. At a component boundary the exception in flight becomes a result
// code again (ResultFromCurrentException).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "component/ozu/memory.h"
#include "component/ozu/object.h"
#include "component/ozu/result_code.h"

namespace ozu {

struct ITracer;
struct IServiceLocator;

class Exception : public std::exception {
 public:
  Exception(const char* file, std::int32_t line, types::wstring_t message = {});
  // Convenience for wide literals; the text is carried as UTF-16.
  Exception(const char* file, std::int32_t line, std::wstring_view message);
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  ~Exception() override;

  const char* what() const noexcept override;
  virtual types::wstring_t GetDescription() const;
  [[noreturn]] virtual void Rethrow() const;
  virtual std::unique_ptr<Exception> Clone() const;

  const char* File() const { return file_; }
  std::int32_t Line() const { return line_; }
  const types::wstring_t& Message() const { return message_; }
  const Exception* Inner() const { return inner_.get(); }
  void SetInner(std::unique_ptr<Exception> inner) { inner_ = std::move(inner); }
  void SetInner(const Exception& inner) { inner_ = inner.Clone(); }

 private:
  const char* file_;
  std::int32_t line_;
  types::wstring_t message_;
  std::unique_ptr<Exception> inner_;
};

// Supplies Rethrow and Clone for the most-derived type.
template <class Derived, class Base>
class ExceptionBase : public Base {
 public:
  using Base::Base;
  [[noreturn]] void Rethrow() const override { throw static_cast<const Derived&>(*this); }
  std::unique_ptr<Exception> Clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

class ResultCodeException : public ExceptionBase<ResultCodeException, Exception> {
 public:
  ResultCodeException(const char* file, std::int32_t line, result_t code,
                      types::wstring_t message = {});
  ResultCodeException(const char* file, std::int32_t line, result_t code,
                      std::wstring_view message);
  const char* what() const noexcept override { return "ResultCodeException"; }
  types::wstring_t GetDescription() const override;
  result_t GetResultCode() const { return code_; }

 private:
  result_t code_;
};

#define OZU_RESULT_EXCEPTION(Name, Base)                         \
  class Name : public ExceptionBase<Name, Base> {                \
   public:                                                       \
    using ExceptionBase<Name, Base>::ExceptionBase;              \
    const char* what() const noexcept override { return #Name; } \
  };

OZU_RESULT_EXCEPTION(SystemException, ResultCodeException)
OZU_RESULT_EXCEPTION(CheckResultFailedException, ResultCodeException)
OZU_RESULT_EXCEPTION(InvalidResultException, ResultCodeException)

namespace datetime {
OZU_RESULT_EXCEPTION(TimeSystemError, SystemException)
}

#undef OZU_RESULT_EXCEPTION

// Result-code exceptions that also name an interface id.
class GetInterfaceException : public ExceptionBase<GetInterfaceException, ResultCodeException> {
 public:
  GetInterfaceException(const char* file, std::int32_t line, result_t code, iid_t iid,
                        types::wstring_t message = {});
  const char* what() const noexcept override { return "GetInterfaceException"; }
  types::wstring_t GetDescription() const override;
  iid_t GetIid() const { return iid_; }

 private:
  iid_t iid_;
};

class CreateInstanceException : public ExceptionBase<CreateInstanceException, ResultCodeException> {
 public:
  CreateInstanceException(const char* file, std::int32_t line, result_t code, iid_t iid,
                          types::wstring_t message = {});
  const char* what() const noexcept override { return "CreateInstanceException"; }
  types::wstring_t GetDescription() const override;
  iid_t GetIid() const { return iid_; }

 private:
  iid_t iid_;
};

class CheckFailedException : public ExceptionBase<CheckFailedException, Exception> {
 public:
  CheckFailedException(const char* file, std::int32_t line);
  const char* what() const noexcept override { return "CheckFailedException"; }
};

class BadQueryInterfaceException : public ExceptionBase<BadQueryInterfaceException, Exception> {
 public:
  BadQueryInterfaceException(const char* file, std::int32_t line, iid_t iid,
                             types::wstring_t message = {});
  const char* what() const noexcept override { return "BadQueryInterfaceException"; }
  types::wstring_t GetDescription() const override;
  iid_t GetIid() const { return iid_; }

 private:
  iid_t iid_;
};

class RuntimeError : public ExceptionBase<RuntimeError, Exception> {
 public:
  using ExceptionBase<RuntimeError, Exception>::ExceptionBase;
  const char* what() const noexcept override { return "RuntimeError"; }
};

// One line: what - description. At file(line) , with the trailing blank kept.
// Empty when memory runs out.
types::wstring_t GetExceptionDisplayText(const Exception& exception) noexcept;

// Appends the display texts of the exception and its inner exceptions,
// separated by ";", as narrow text.
void FormatExceptionChain(std::string& out, const Exception& exception) noexcept;
std::string FormatExceptionChain(const Exception& exception);

// Inside a catch-all handler: classifies the exception in flight, traces it at
// `level` with `prefix` and returns its result code. Never throws.
result_t ResultFromCurrentException(ITracer* tracer, std::uint32_t level,
                                    const char* prefix) noexcept;
// The same with the locator's tracer (if any) at level 300.
result_t ResultFromCurrentExceptionWithLocator(IServiceLocator* locator,
                                               const char* prefix) noexcept;

namespace detail {
// Narrow <-> UTF-16 through the C runtime's current multibyte conversion.
// Throws std::bad_alloc or std::bad_cast as the display text needs.
types::wstring_t NarrowToWideCrt(std::string_view text);
std::string WideToNarrowCrt(const types::wstring_t& text);
}  // namespace detail

// Throws SystemException with the caller's source position, the failed call's
// result code and the text.
[[noreturn]] void throw_system_exception(const char* file, std::int32_t line, result_t code,
                                         std::wstring_view text);
// The same when the result is a failure (its top bit set); returns otherwise.
void throw_if_failed(result_t code, std::wstring_view text, const char* file, std::int32_t line);

}  // namespace ozu

// Raise helpers that record the caller's file and line.
#define OZU_THROW_RESULT(code, message) \
  throw ::ozu::ResultCodeException(__FILE__, __LINE__, (code), (message))
#define OZU_CHECK(condition)                                                 \
  do {                                                                       \
    if (!(condition)) throw ::ozu::CheckFailedException(__FILE__, __LINE__); \
  } while (0)
