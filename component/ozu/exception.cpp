/*
 * Carries errors as C++ exceptions inside the framework and turns them into result codes and text
 * at its edges. Throwing code builds an exception with file, line and message; GetDescription adds
 * the result code or interface id where the class has one. GetExceptionDisplayText joins these
 * pieces into one line, and FormatExceptionChain repeats that along the inner exceptions.
 * ResultFromCurrentException belongs inside a catch handler, since it rethrows the exception in
 * flight to sort it by type.
 */
#include "component/ozu/exception.h"

#include <climits>
#include <cwchar>
#include <typeinfo>

#include "component/ozu/service_locator.h"
#include "component/ozu/trace.h"

namespace ozu {

namespace {

void AppendAscii(types::wstring_t& out, std::string_view text) {
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

// Writes exactly eight digits, highest first, so leading zeros stay: 10 becomes "0000000a".
void AppendHex8(types::wstring_t& out, std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4)
    out.push_back(static_cast<char16_t>(kDigits[(value >> shift) & 0xF]));
}

types::wstring_t FromWideView(std::wstring_view text) {
  types::wstring_t out;
  for (wchar_t c : text) {
    const auto cp = static_cast<std::uint32_t>(c);
    // Values above 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives
    // 0xD800 + 0x3D and 0xDC00 + 0x200, or D83D DE00. With a 16-bit wchar_t, existing pairs pass
    // through unit by unit.
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(cp > 0x10FFFF ? u'\xFFFD' : static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Result-code form: message, ": " when the message is not empty, 0x%08x (text).
types::wstring_t ResultCodeDescription(const types::wstring_t& message, result_t code) {
  types::wstring_t out(message);
  if (!out.empty()) AppendAscii(out, ": ");
  AppendAscii(out, "0x");
  AppendHex8(out, code);
  AppendAscii(out, " (");
  AppendAscii(out, GetResultCodeText(code).view());
  AppendAscii(out, ")");
  return out;
}

// An empty text drops the separator, leaving "iid:0000000a" for id 10. Only
// BadQueryInterfaceException can get there, as the result-code classes pass a text that holds at
// least the code.
types::wstring_t AppendIid(types::wstring_t text, iid_t iid) {
  if (!text.empty()) AppendAscii(text, ": ");
  AppendAscii(text, "iid:");
  AppendHex8(text, iid);
  return text;
}

}  // namespace

// ---- Exception -------------------------------------------------------------------------

Exception::Exception(const char* file, std::int32_t line, types::wstring_t message)
    : file_(file), line_(line), message_(std::move(message)) {}

Exception::Exception(const char* file, std::int32_t line, std::wstring_view message)
    : Exception(file, line, FromWideView(message)) {}

// The inner exception has a single owner, so a copy clones it, and with it the whole chain below.
// The file name is copied as a bare pointer and must outlive every copy, as a __FILE__ literal
// does.
Exception::Exception(const Exception& other)
    : std::exception(other),
      file_(other.file_),
      line_(other.line_),
      message_(other.message_),
      inner_(other.inner_ ? other.inner_->Clone() : nullptr) {}

Exception& Exception::operator=(const Exception& other) {
  if (this != &other) {
    file_ = other.file_;
    line_ = other.line_;
    message_ = other.message_;
    // The clone is complete before the old inner exception is released, so an exception can be
    // assigned from its own inner one.
    inner_ = other.inner_ ? other.inner_->Clone() : nullptr;
  }
  return *this;
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept {
  return "Unknown exception";
}

types::wstring_t Exception::GetDescription() const {
  return message_;
}

// Throws a copy of the static type, here a plain Exception; ExceptionBase overrides this and Clone
// to keep the derived class.
void Exception::Rethrow() const {
  throw *this;
}

std::unique_ptr<Exception> Exception::Clone() const {
  return std::make_unique<Exception>(*this);
}

// ---- Result-code classes ---------------------------------------------------------------

ResultCodeException::ResultCodeException(const char* file, std::int32_t line, result_t code,
                                         types::wstring_t message)
    : ExceptionBase(file, line, std::move(message)), code_(code) {}

ResultCodeException::ResultCodeException(const char* file, std::int32_t line, result_t code,
                                         std::wstring_view message)
    : ExceptionBase(file, line, message), code_(code) {}

types::wstring_t ResultCodeException::GetDescription() const {
  return ResultCodeDescription(Message(), code_);
}

GetInterfaceException::GetInterfaceException(const char* file, std::int32_t line, result_t code,
                                             iid_t iid, types::wstring_t message)
    : ExceptionBase(file, line, code, std::move(message)), iid_(iid) {}

types::wstring_t GetInterfaceException::GetDescription() const {
  return AppendIid(ResultCodeException::GetDescription(), iid_);
}

CreateInstanceException::CreateInstanceException(const char* file, std::int32_t line, result_t code,
                                                 iid_t iid, types::wstring_t message)
    : ExceptionBase(file, line, code, std::move(message)), iid_(iid) {}

types::wstring_t CreateInstanceException::GetDescription() const {
  return AppendIid(ResultCodeException::GetDescription(), iid_);
}

CheckFailedException::CheckFailedException(const char* file, std::int32_t line)
    : ExceptionBase(file, line, types::wstring_t()) {}

BadQueryInterfaceException::BadQueryInterfaceException(const char* file, std::int32_t line,
                                                       iid_t iid, types::wstring_t message)
    : ExceptionBase(file, line, std::move(message)), iid_(iid) {}

types::wstring_t BadQueryInterfaceException::GetDescription() const {
  return AppendIid(Message(), iid_);
}

// ---- Text forms ------------------------------------------------------------------------

namespace detail {

types::wstring_t NarrowToWideCrt(std::string_view text) {
  types::wstring_t out;
  std::mbstate_t state{};
  std::size_t pos = 0;
  while (pos < text.size()) {
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data() + pos, text.size() - pos, &state);
    // -1 marks an invalid sequence and -2 one cut off by the end of the text; no more bytes will
    // come, so both fail.
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2))
      throw std::bad_cast();
    // mbrtowc returns 0 for a NUL character, which still takes up one byte; without the 1 the loop
    // would never advance.
    pos += n == 0 ? 1 : n;
    const auto cp = static_cast<std::uint32_t>(wc);
    if (cp >= 0x10000) {
      if (cp > 0x10FFFF) throw std::bad_cast();
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string WideToNarrowCrt(const types::wstring_t& text) {
  std::string out;
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX > 8 ? MB_LEN_MAX : 8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    // Joins a surrogate pair before conversion: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. A surrogate without its partner goes to wcrtomb alone.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    const std::size_t n = std::wcrtomb(buffer, static_cast<wchar_t>(cp), &state);
    if (n == static_cast<std::size_t>(-1)) throw std::bad_cast();
    out.append(buffer, n);
  }
  return out;
}

}  // namespace detail

// A byte in the file name that the current C locale cannot convert also ends in the empty text,
// since nothing may escape a noexcept function.
types::wstring_t GetExceptionDisplayText(const Exception& exception) noexcept {
  try {
    types::wstring_t out = detail::NarrowToWideCrt(exception.what());
    AppendAscii(out, " - ");
    out.append(exception.GetDescription().view());
    AppendAscii(out, ". At ");
    out.append(detail::NarrowToWideCrt(exception.File() ? exception.File() : "").view());
    AppendAscii(out, "(");
    AppendAscii(out, std::to_string(exception.Line()));
    AppendAscii(out, ") ");
    return out;
  } catch (...) {
    return types::wstring_t();
  }
}

void FormatExceptionChain(std::string& out, const Exception& exception) noexcept {
  bool first = true;
  for (const Exception* e = &exception; e != nullptr; e = e->Inner()) {
    try {
      // The entry is built before out is touched, so a failed conversion leaves no partial text
      // and the handler can append its placeholder instead. Two links read "A - a. At f(1) ;B - b.
      // At g(2) ".
      std::string entry = detail::WideToNarrowCrt(GetExceptionDisplayText(*e));
      if (!first) out += ';';
      out += entry;
    } catch (...) {
      try {
        if (!first) out += ';';
        out += "<Exception display text conversion error>";
      } catch (...) {
        return;
      }
    }
    first = false;
  }
}

std::string FormatExceptionChain(const Exception& exception) {
  std::string out;
  FormatExceptionChain(out, exception);
  return out;
}

// ---- Boundary --------------------------------------------------------------------------

result_t ResultFromCurrentException(ITracer* tracer, std::uint32_t level,
                                    const char* prefix) noexcept {
  // A bare throw with no exception in flight would call std::terminate, so this case returns
  // early.
  if (!std::current_exception()) return result::kUnexpected;
  const trace::Channel channel{tracer, prefix, level};
  try {
    // Handlers are tried in order, so ResultCodeException must stand before its base Exception,
    // and std::exception after the classes derived from it.
    throw;
  } catch (const ResultCodeException& e) {
    trace::TraceException(channel, e);
    // A caught exception must not be reported as success, so code 0 is replaced.
    return e.GetResultCode() == 0 ? result::kUnexpected : e.GetResultCode();
  } catch (const Exception& e) {
    trace::TraceException(channel, e);
    return result::kUnknownException;
  } catch (const std::bad_alloc& e) {
    trace::TraceStdException(channel, e);
    return result::kOutOfMemory;
  } catch (const std::length_error& e) {
    // Standard containers throw std::length_error for a size beyond their maximum, which counts as
    // a memory shortage here.
    trace::TraceStdException(channel, e);
    return result::kOutOfMemory;
  } catch (const std::exception& e) {
    trace::TraceStdException(channel, e);
    return result::kUnknownException;
  } catch (...) {
    return result::kUnknownException;
  }
}

result_t ResultFromCurrentExceptionWithLocator(IServiceLocator* locator,
                                               const char* prefix) noexcept {
  ITracer* tracer = nullptr;
  if (locator != nullptr) {
    void* service = nullptr;
    if (Succeeded(locator->GetService(ITracer::kIid, 0, &service)))
      tracer = static_cast<ITracer*>(service);
  }
  const result_t code = ResultFromCurrentException(tracer, 300, prefix);
  // The reference obtained from GetService is given back only after the tracing is done.
  if (tracer) tracer->Release();
  return code;
}

// Takes the position as arguments because __FILE__ and __LINE__ written here would name this
// function, not its caller.
void throw_system_exception(const char* file, std::int32_t line, result_t code,
                            std::wstring_view text) {
  throw SystemException(file, line, code, text);
}

void throw_if_failed(result_t code, std::wstring_view text, const char* file, std::int32_t line) {
  if (Failed(code)) throw_system_exception(file, line, code, text);
}

}  // namespace ozu
