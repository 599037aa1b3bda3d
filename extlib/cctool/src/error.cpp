#include "extlib/cctool/include/cctool/error.h"

#include <cstdio>

namespace cctool {

ErrorContext::ErrorContext(std::uint32_t code, const char* file, int line)
    : code_(code), file_(file), line_(line) {}

ErrorContext::ErrorContext(const char* name, std::uint16_t subsystem, std::uint32_t code,
                           std::string description, const char* file, int line)
    : name_(name),
      subsystem_(subsystem),
      code_(code),
      description_(std::move(description)),
      file_(file),
      line_(line) {}

namespace {
std::string Hex(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", value);
  return buffer;
}

std::string ContextText(const ErrorContext* context) {
  if (!context) return "Unspecified error without context.";
  std::string text = context->name() ? context->name() : "Error";
  text += " occured at ";
  text += context->file() ? context->file() : "";
  text += "(" + std::to_string(context->line()) + "). Subsystem: 0x" + Hex(context->subsystem()) +
          ". Code: 0x" + Hex(context->code());
  if (!context->description().empty()) text += ". Description: " + context->description();
  text += ".";
  return text;
}
}  // namespace

std::string ErrorContext::Text() const {
  return ContextText(this);
}

Error::Error(ErrorContextPtr context, const Error* inner) : context_(std::move(context)) {
  if (inner && context_) context_->set_next(inner->context_);
}

Error::~Error() = default;

const char* Error::what() const noexcept {
  if (what_.empty()) {
    try {
      what_ = ContextText(context_.get());
    } catch (...) {
      return "cctool::Error";
    }
  }
  return what_.c_str();
}

std::string Error::FullDescription() const {
  std::string text;
  text.reserve(128);
  text = ContextText(context_.get());
  if (context_) {
    for (const ErrorContext* c = context_->next().get(); c; c = c->next().get()) {
      text += "\n\t";
      text += ContextText(c);
    }
  }
  return text;
}

std::string Error::CodeChain() const {
  std::string text = "B";
  for (const ErrorContext* c = context_.get(); c; c = c->next().get()) {
    text += std::to_string(c->subsystem()) + "X" + std::to_string(c->code()) + "X";
  }
  return text;
}

void RaiseError(std::uint32_t code, const char* file, int line, const Error* inner) {
  throw Error(ErrorContextPtr(new ErrorContext(code, file, line)), inner);
}

void ThrowError(std::uint16_t subsystem, std::uint32_t code, const std::string& description,
                const char* file, int line, const Error* inner) {
  throw Error(ErrorContextPtr(new ErrorContext("Error", subsystem, code, description, file, line)),
              inner);
}

void ThrowError(std::uint32_t code, const std::string& description, const char* file, int line,
                const Error* inner) {
  ThrowError(0, code, description, file, line, inner);
}

}  // namespace cctool
