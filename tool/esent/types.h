// The wrapper's error and its owned ESENT handles.
//
// Every failing ESENT call becomes a JetBlue::Error::Exception carrying the
// engine's code and the source position of the raising call; the wrapper
// never logs, and its exceptions carry no row data. Instance and session
// handles are owned by util::scoped_handle objects, always held through
// std::shared_ptr, so the last holder releases each handle exactly once.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/esent/jet.h"

namespace util {

// Owns one handle of an unsigned machine-word type; `Release` is called with
// it on destruction unless it is `Invalid` (all bits set). `Tag` keeps two
// holders of one handle type apart.
template <class Handle, class ReleaseFn, ReleaseFn Release, int Tag,
          Handle Invalid = static_cast<Handle>(-1)>
class scoped_handle {
 public:
  scoped_handle() = default;
  explicit scoped_handle(Handle handle) : handle_(handle) {}
  ~scoped_handle() {
    if (handle_ != Invalid) Release(handle_);
  }
  scoped_handle(const scoped_handle&) = delete;
  scoped_handle& operator=(const scoped_handle&) = delete;

  Handle get() const { return handle_; }
  bool valid() const { return handle_ != Invalid; }

 private:
  Handle handle_ = Invalid;
};

}  // namespace util

namespace JetBlue {

namespace Error {

// A failed ESENT call (or the wrapper's own -900). `what` is built once:
// "jetblue error occured at source <source>(<line>): error code <code>", then
// ", [<engine's description>]" when the engine describes the code, then
// ", '<message>'" when a message was given.
class Exception : public std::runtime_error {
 public:
  Exception(JET_ERR code, const char* source, std::uint32_t line);
  Exception(JET_ERR code, const char* source, std::uint32_t line, const char* message);
  Exception(JET_ERR code, const char* source, std::uint32_t line, const std::string& message);

  JET_ERR code() const noexcept { return code_; }
  std::uint32_t line() const noexcept { return line_; }
  const char* source() const noexcept { return source_; }

 private:
  JET_ERR code_;
  std::uint32_t line_;
  const char* source_;  // static text
};

}  // namespace Error

// Throws Error::Exception for a negative code; warnings pass and are returned.
JET_ERR Check(JET_ERR code, const char* source, std::uint32_t line, const char* message);

namespace detail {
void TermInstance(JET_INSTANCE instance);
void EndSession(JET_SESID session);
}  // namespace detail

using InstanceHandle =
    util::scoped_handle<JET_INSTANCE, void (*)(JET_INSTANCE), &detail::TermInstance, 0>;
using SessionHandle = util::scoped_handle<JET_SESID, void (*)(JET_SESID), &detail::EndSession, 1>;
using InstancePtr = std::shared_ptr<InstanceHandle>;
using SessionPtr = std::shared_ptr<SessionHandle>;

// Sources named in the exceptions.
inline constexpr const char* kTypesSource = "tool/esent/Types";
inline constexpr const char* kInstanceSource = "tool/esent/Instance";
inline constexpr const char* kParametersSource = "tool/esent/Parameters";
inline constexpr const char* kSessionSource = "tool/esent/Session";
inline constexpr const char* kDatabaseSource = "tool/esent/Database";
inline constexpr const char* kTransactionSource = "tool/esent/Transaction";
inline constexpr const char* kTableSource = "tool/esent/Table";
inline constexpr const char* kRecordsetSource = "tool/esent/Recordset";
inline constexpr const char* kColumnInfoSource = "tool/esent/ColumnInfo";
inline constexpr const char* kSchemaSource = "tool/esent/Schema";

// Begins a session on the instance ("JetBeginSession failed", Types 132).
SessionPtr BeginSession(const InstancePtr& instance);

}  // namespace JetBlue
