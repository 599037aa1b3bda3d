// Trace records of framework code: a record is opened on the tracer service at a
// level, built with stream-style formatting into a buffer the tracer owns, and
// handed back whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <ios>
#include <string>
#include <string_view>

#include "component/ozu/object.h"

namespace ozu {

class Exception;

struct ITracer : IObject {
  static constexpr iid_t kIid = 0x6EF3329Bu;
  // With *record null allocates a buffer of `size` bytes for a record at `level`;
  // otherwise grows that buffer to `size` bytes keeping its contents. 0 on success.
  virtual result_t CreateRecord(std::uint32_t level, char** record, std::size_t size) = 0;
  // Takes `length` bytes of text (not terminated) and releases the buffer.
  virtual result_t TraceRecord(char* record, std::size_t length) = 0;

 protected:
  ~ITracer() = default;
};

namespace trace {

inline constexpr std::uint32_t kLevelError = 200;
inline constexpr std::uint32_t kLevelWarning = 300;
inline constexpr std::uint32_t kLevelInfo = 400;
inline constexpr std::uint32_t kLevelDebug = 500;
// Passed to CreateRecord to grow the buffer of an open record; never a level.
inline constexpr std::uint32_t kGrowRequest = 1000;

// Stream flags, with the standard stream values.
inline constexpr std::uint32_t kSkipWs = 0x1;
inline constexpr std::uint32_t kShowBase = 0x8;
inline constexpr std::uint32_t kLeft = 0x40;
inline constexpr std::uint32_t kRight = 0x80;
inline constexpr std::uint32_t kInternal = 0x100;
inline constexpr std::uint32_t kAdjustField = 0x1C0;
inline constexpr std::uint32_t kDec = 0x200;
inline constexpr std::uint32_t kOct = 0x400;
inline constexpr std::uint32_t kHex = 0x800;
inline constexpr std::uint32_t kBaseField = 0xE00;
inline constexpr std::uint32_t kScientific = 0x1000;
inline constexpr std::uint32_t kFixed = 0x2000;
inline constexpr std::uint32_t kFloatField = 0x3000;

// A pointer-sized value written as 0x and 8 lowercase hex digits.
struct handle {
  std::uintptr_t value;
  explicit handle(const void* p) : value(reinterpret_cast<std::uintptr_t>(p)) {}
  explicit handle(std::uintptr_t v) : value(v) {}
};

// One record being built. Nothing is formatted unless the tracer accepted the
// level at Open.
class TraceStream {
 public:
  static constexpr std::size_t kInitialCapacity = 512;

  TraceStream() = default;
  TraceStream(ITracer* tracer, std::uint32_t level) { Open(tracer, level); }
  ~TraceStream() { Flush(); }
  TraceStream(const TraceStream&) = delete;
  TraceStream& operator=(const TraceStream&) = delete;

  bool Open(ITracer* tracer, std::uint32_t level);
  bool IsOpen() const { return record_ != nullptr; }
  // Hands the record to the tracer and forgets the buffer.
  void Flush();

  std::uint32_t flags() const { return flags_; }
  void flags(std::uint32_t value) { flags_ = value; }
  void setf(std::uint32_t value, std::uint32_t mask) { flags_ = (flags_ & ~mask) | (value & mask); }
  void width(std::int32_t value) { width_ = value; }
  void fill(char value) { fill_ = value; }
  void precision(std::int32_t value) { precision_ = value; }
  std::size_t length() const { return length_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view text() const {
    return record_ ? std::string_view(record_, length_) : std::string_view();
  }

  TraceStream& operator<<(const char* text);
  TraceStream& operator<<(std::string_view text);
  TraceStream& operator<<(const std::string& text) { return *this << std::string_view(text); }
  TraceStream& operator<<(char c) { return *this << std::string_view(&c, 1); }
  TraceStream& operator<<(std::int32_t value);
  TraceStream& operator<<(std::uint32_t value);
  TraceStream& operator<<(std::int64_t value);
  TraceStream& operator<<(std::uint64_t value);
  TraceStream& operator<<(long long value) { return *this << static_cast<std::int64_t>(value); }
  TraceStream& operator<<(unsigned long long value) {
    return *this << static_cast<std::uint64_t>(value);
  }
  TraceStream& operator<<(double value);
  TraceStream& operator<<(handle value);
  TraceStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&));

 private:
  bool Reserve(std::size_t n);
  void Put(std::string_view text);
  void PutItem(std::string_view prefix, std::string_view body);
  void PutInteger(std::uint64_t magnitude, bool negative);

  ITracer* tracer_ = nullptr;
  char* record_ = nullptr;
  char* write_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
  std::uint32_t flags_ = kDec | kSkipWs;
  std::int32_t precision_ = 6;
  std::int32_t width_ = 0;
  char fill_ = ' ';
};

// Where boundary traces go: a tracer, a prefix and a level.
struct Channel {
  ITracer* tracer;
  const char* prefix;
  std::uint32_t level;
};

// prefix + the exception chain text, as one record.
void TraceException(const Channel& channel, const Exception& exception) noexcept;
// prefix + the standard exception's what text.
void TraceStdException(const Channel& channel, const std::exception& exception) noexcept;

// The host's default tracer: the level is clamped to 500, `enabled` decides
// whether a record is opened, `write` receives each finished record. The
// record carries its level in a 4-byte header in front of the text.
class DefaultTracer : public Object<DefaultTracer, ITracer> {
 public:
  using EnabledFn = std::function<bool(std::uint32_t level)>;
  using WriteFn = std::function<void(std::uint32_t level, std::string_view text)>;
  DefaultTracer(EnabledFn enabled, WriteFn write);

  result_t CreateRecord(std::uint32_t level, char** record, std::size_t size) override;
  result_t TraceRecord(char* record, std::size_t length) override;

 private:
  EnabledFn enabled_;
  WriteFn write_;
};

// Wraps a tracer and puts a fixed prefix in front of every record.
class PrefixTracer : public Object<PrefixTracer, ITracer> {
 public:
  PrefixTracer(ITracer* inner, std::string prefix);
  ~PrefixTracer() override;

  result_t CreateRecord(std::uint32_t level, char** record, std::size_t size) override;
  result_t TraceRecord(char* record, std::size_t length) override;

 private:
  ITracer* inner_;
  std::string prefix_;
};

}  // namespace trace
}  // namespace ozu
