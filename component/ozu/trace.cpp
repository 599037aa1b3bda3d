#include "component/ozu/trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "component/ozu/exception.h"

namespace ozu::trace {

// ---- TraceStream -----------------------------------------------------------------------

bool TraceStream::Open(ITracer* tracer, std::uint32_t level) {
  Flush();
  tracer_ = tracer;
  if (tracer == nullptr) return false;
  char* record = nullptr;
  if (tracer->CreateRecord(level, &record, kInitialCapacity) != result::kOk || record == nullptr)
    return false;
  record_ = record;
  write_ = record;
  capacity_ = kInitialCapacity;
  length_ = 0;
  return true;
}

void TraceStream::Flush() {
  if (record_ != nullptr && tracer_ != nullptr) {
    tracer_->TraceRecord(record_, length_);
  }
  record_ = nullptr;
  write_ = nullptr;
  capacity_ = 0;
  length_ = 0;
}

bool TraceStream::Reserve(std::size_t n) {
  if (record_ == nullptr) return false;
  if (n > std::numeric_limits<std::size_t>::max() - length_) return false;
  const std::size_t needed = length_ + n;
  if (capacity_ >= needed) return true;
  std::size_t next = capacity_ * 2;
  if (next < needed) next = needed;
  char* record = record_;
  if (tracer_->CreateRecord(kGrowRequest, &record, next) != result::kOk || record == nullptr) {
    // The tracer keeps the old buffer; what was written is dropped.
    length_ = 0;
    capacity_ = 0;
    return false;
  }
  record_ = record;
  capacity_ = next;
  write_ = record_ + length_;
  return true;
}

void TraceStream::Put(std::string_view text) {
  if (text.empty() || !Reserve(text.size())) return;
  std::memcpy(record_ + length_, text.data(), text.size());
  length_ += text.size();
  write_ = record_ + length_;
}

void TraceStream::PutItem(std::string_view prefix, std::string_view body) {
  const std::size_t used = prefix.size() + body.size();
  const std::size_t pad = width_ > 0 && static_cast<std::size_t>(width_) > used ? width_ - used : 0;
  width_ = 0;
  if (record_ == nullptr) return;
  const std::string fill(pad, fill_);
  switch (flags_ & kAdjustField) {
    case kLeft:
      Put(prefix);
      Put(body);
      Put(fill);
      break;
    case kInternal:
      Put(prefix);
      Put(fill);
      Put(body);
      break;
    default:
      Put(fill);
      Put(prefix);
      Put(body);
      break;
  }
}

void TraceStream::PutInteger(std::uint64_t magnitude, bool negative) {
  if (record_ == nullptr) {
    width_ = 0;
    return;
  }
  const std::uint32_t base_field = flags_ & kBaseField;
  const unsigned base = base_field == kOct ? 8 : base_field == kHex ? 16 : 10;
  char digits[64];
  std::size_t n = 0;
  do {
    digits[sizeof(digits) - 1 - n++] = "0123456789abcdef"[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  std::string_view prefix;
  if (negative) {
    prefix = "-";
  } else if (flags_ & kShowBase) {
    prefix = base == 16 ? "0x" : base == 8 ? "0" : "";
  }
  PutItem(prefix, std::string_view(digits + sizeof(digits) - n, n));
}

TraceStream& TraceStream::operator<<(const char* text) {
  return *this << std::string_view(text ? text : "(null)");
}

TraceStream& TraceStream::operator<<(std::string_view text) {
  PutItem({}, text);
  return *this;
}

TraceStream& TraceStream::operator<<(std::int32_t value) {
  if ((flags_ & kBaseField) == kOct || (flags_ & kBaseField) == kHex) {
    PutInteger(static_cast<std::uint32_t>(value), false);
  } else {
    PutInteger(
        value < 0 ? 0ull - static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) : value,
        value < 0);
  }
  return *this;
}

TraceStream& TraceStream::operator<<(std::uint32_t value) {
  PutInteger(value, false);
  return *this;
}

TraceStream& TraceStream::operator<<(std::int64_t value) {
  if ((flags_ & kBaseField) == kOct || (flags_ & kBaseField) == kHex) {
    PutInteger(static_cast<std::uint64_t>(value), false);
  } else {
    PutInteger(
        value < 0 ? 0ull - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value),
        value < 0);
  }
  return *this;
}

TraceStream& TraceStream::operator<<(std::uint64_t value) {
  PutInteger(value, false);
  return *this;
}

TraceStream& TraceStream::operator<<(double value) {
  if (record_ == nullptr) {
    width_ = 0;
    return *this;
  }
  const char* format = (flags_ & kFloatField) == kFixed        ? "%.*f"
                       : (flags_ & kFloatField) == kScientific ? "%.*e"
                                                               : "%.*g";
  char buffer[512];
  const int n =
      std::snprintf(buffer, sizeof(buffer), format, precision_ < 0 ? 6 : precision_, value);
  PutItem({}, std::string_view(buffer, n < 0 ? 0 : std::min<std::size_t>(n, sizeof(buffer) - 1)));
  return *this;
}

TraceStream& TraceStream::operator<<(handle value) {
  const std::uint32_t saved_flags = flags_;
  const char saved_fill = fill_;
  flags_ = (flags_ & ~(kBaseField | kShowBase | kAdjustField)) | kHex | kRight;
  fill_ = '0';
  Put("0x");
  width_ = 8;
  PutInteger(value.value, false);
  flags_ = saved_flags;
  fill_ = saved_fill;
  return *this;
}

TraceStream& TraceStream::operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
  if (manipulator == static_cast<std::ios_base& (*)(std::ios_base&)>(std::hex)) {
    setf(kHex, kBaseField);
  } else if (manipulator == static_cast<std::ios_base& (*)(std::ios_base&)>(std::oct)) {
    setf(kOct, kBaseField);
  } else if (manipulator == static_cast<std::ios_base& (*)(std::ios_base&)>(std::dec)) {
    setf(kDec, kBaseField);
  } else if (manipulator == static_cast<std::ios_base& (*)(std::ios_base&)>(std::showbase)) {
    flags_ |= kShowBase;
  } else if (manipulator == static_cast<std::ios_base& (*)(std::ios_base&)>(std::left)) {
    setf(kLeft, kAdjustField);
  } else if (manipulator == static_cast<std::ios_base& (*)(std::ios_base&)>(std::right)) {
    setf(kRight, kAdjustField);
  } else if (manipulator == static_cast<std::ios_base& (*)(std::ios_base&)>(std::internal)) {
    setf(kInternal, kAdjustField);
  } else if (manipulator == static_cast<std::ios_base& (*)(std::ios_base&)>(std::fixed)) {
    setf(kFixed, kFloatField);
  } else if (manipulator == static_cast<std::ios_base& (*)(std::ios_base&)>(std::scientific)) {
    setf(kScientific, kFloatField);
  }
  return *this;
}

// ---- Boundary traces -------------------------------------------------------------------

void TraceException(const Channel& channel, const Exception& exception) noexcept {
  try {
    TraceStream stream(channel.tracer, channel.level);
    if (!stream.IsOpen()) return;
    stream << (channel.prefix ? channel.prefix : "");
    std::string chain;
    FormatExceptionChain(chain, exception);
    stream << std::string_view(chain);
    stream.Flush();
  } catch (...) {
  }
}

void TraceStdException(const Channel& channel, const std::exception& exception) noexcept {
  try {
    TraceStream stream(channel.tracer, channel.level);
    if (!stream.IsOpen()) return;
    stream << (channel.prefix ? channel.prefix : "");
    stream << exception.what();
    stream.Flush();
  } catch (...) {
  }
}

// ---- DefaultTracer ---------------------------------------------------------------------

namespace {
constexpr std::size_t kHeader = 4;
}

DefaultTracer::DefaultTracer(EnabledFn enabled, WriteFn write)
    : enabled_(std::move(enabled)), write_(std::move(write)) {}

result_t DefaultTracer::CreateRecord(std::uint32_t level, char** record, std::size_t size) {
  if (record == nullptr) return result::kUnspecified;
  if (size > std::numeric_limits<std::size_t>::max() - kHeader) return result::kOutOfMemory;
  if (*record != nullptr) {
    // Growing an open record keeps the level stored in its header.
    void* block = std::realloc(*record - kHeader, size + kHeader);
    if (block == nullptr) return result::kOutOfMemory;
    *record = static_cast<char*>(block) + kHeader;
    return result::kOk;
  }
  if (level > kLevelDebug) level = kLevelDebug;
  if (!enabled_ || !enabled_(level)) return result::kNotImplemented;
  auto* block = static_cast<char*>(std::malloc(size + kHeader));
  if (block == nullptr) return result::kOutOfMemory;
  std::memcpy(block, &level, kHeader);
  *record = block + kHeader;
  return result::kOk;
}

result_t DefaultTracer::TraceRecord(char* record, std::size_t length) {
  if (record == nullptr) return result::kInvalidArgument;
  char* block = record - kHeader;
  std::uint32_t level = 0;
  std::memcpy(&level, block, kHeader);
  if (level > kLevelDebug) level = kLevelDebug;
  try {
    if (write_) write_(level, std::string_view(record, length));
  } catch (...) {
  }
  std::free(block);
  return result::kOk;
}

// ---- PrefixTracer ----------------------------------------------------------------------

PrefixTracer::PrefixTracer(ITracer* inner, std::string prefix)
    : inner_(inner), prefix_(std::move(prefix)) {
  if (inner_) inner_->AddRef();
}

PrefixTracer::~PrefixTracer() {
  if (inner_) inner_->Release();
}

result_t PrefixTracer::CreateRecord(std::uint32_t level, char** record, std::size_t size) {
  if (inner_ == nullptr) return result::kNotInitialized;
  if (record == nullptr) return result::kUnspecified;
  if (size > std::numeric_limits<std::size_t>::max() - prefix_.size()) return result::kOutOfMemory;
  char* inner_record = *record ? *record - prefix_.size() : nullptr;
  const result_t code = inner_->CreateRecord(level, &inner_record, size + prefix_.size());
  if (code != result::kOk || inner_record == nullptr) return code;
  *record = inner_record + prefix_.size();
  return result::kOk;
}

result_t PrefixTracer::TraceRecord(char* record, std::size_t length) {
  if (inner_ == nullptr) return result::kInvalidArgument;
  // A null record writes nothing and is passed on as null.
  if (record == nullptr) return inner_->TraceRecord(nullptr, length + prefix_.size());
  char* inner_record = record - prefix_.size();
  std::memcpy(inner_record, prefix_.data(), prefix_.size());
  return inner_->TraceRecord(inner_record, length + prefix_.size());
}

}  // namespace ozu::trace
