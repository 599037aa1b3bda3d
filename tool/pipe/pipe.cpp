#include "tool/pipe/pipe.h"

#include <algorithm>
#include <stdexcept>

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/ipc/pipe_instance.h"
#include "platform/security/sddl.h"
#include "tool/asyncio/completion_port.h"
#include "tool/system/error.h"

namespace tpl {

namespace ipc = platform::ipc;

namespace {
constexpr int kBusyRetries = 3;
}  // namespace

bool sddl_grants_everyone(const std::wstring& sddl) {
  // Entries look like "(A;;0x1fffff;;;WD)": type A, trustee after the fifth ";".
  std::size_t pos = 0;
  while ((pos = sddl.find(L"(A;", pos)) != std::wstring::npos) {
    const auto end = sddl.find(L')', pos);
    if (end == std::wstring::npos) break;
    const std::wstring entry = sddl.substr(pos + 1, end - pos - 1);
    const auto trustee = entry.rfind(L';');
    if (trustee != std::wstring::npos && entry.substr(trustee + 1) == L"WD") return true;
    pos = end;
  }
  return false;
}

pipe::pipe(const std::wstring& name, type kind, asyncio::completion_port* port, iasync* sink,
           const std::wstring& sddl, std::size_t max_message)
    : kind_(kind),
      sink_(sink),
      port_(port),
      name_(platform::WideToUtf8(name)),
      sddl_(sddl),
      max_message_(max_message) {
  if (kind_ == client) {
    open_client(name);
    return;
  }
  if (kind_ != server) throw std::invalid_argument("tpl::pipe: unknown pipe type");
  if (!sddl_.empty()) {
    platform::security::SecurityDescriptor descriptor;
    const DWORD error = platform::security::ParseSddl(platform::WideToUtf8(sddl_), &descriptor);
    if (error != ERROR_SUCCESS) throw error::win32exception(error, __FILE__, __LINE__);
  }
  const DWORD open_mode = ipc::PIPE_ACCESS_INBOUND | (port ? ipc::FILE_FLAG_OVERLAPPED : 0);
  DWORD pipe_mode = ipc::PIPE_TYPE_MESSAGE | ipc::PIPE_READMODE_MESSAGE | ipc::PIPE_WAIT;
  if (platform::GetOsIdentity().major_version >= 6) pipe_mode |= ipc::PIPE_REJECT_REMOTE_CLIENTS;
  const auto access =
      sddl_grants_everyone(sddl_) ? ipc::PipeAccess::kEveryone : ipc::PipeAccess::kOwnerOnly;
  HANDLE handle = ipc::CreateNamedPipeW(name, open_mode, pipe_mode, ipc::PIPE_UNLIMITED_INSTANCES,
                                        4096, 4096, 0, access);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = platform::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return;
    throw error::win32exception(error, __FILE__, __LINE__);
  }
  handle_ = handle;
  if (port_) {
    try {
      port_->associate(this);
    } catch (...) {
      platform::CloseHandle(handle_);
      handle_ = nullptr;
      throw;
    }
    std::lock_guard lock(mutex_);
    try {
      start_connect();
    } catch (...) {
      platform::CloseHandle(handle_);
      handle_ = nullptr;
      throw;
    }
  }
}

void pipe::open_client(const std::wstring& name) {
  DWORD error = ERROR_SUCCESS;
  connection_ = ipc::OpenPipe(name, &error);
  for (int retry = 0; !connection_.valid() && error == ERROR_PIPE_BUSY && retry < kBusyRetries;
       ++retry) {
    if (ipc::WaitNamedPipe(name, ipc::NMPWAIT_USE_DEFAULT_WAIT) != ERROR_SUCCESS) break;
    connection_ = ipc::OpenPipe(name, &error);
  }
  // A message socket is always read in message mode: nothing to switch.
  if (!connection_.valid() && error != ERROR_FILE_NOT_FOUND) {
    throw error::win32exception(error, __FILE__, __LINE__);
  }
}

pipe::~pipe() {
  close();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return outstanding_ == 0 || !port_ || port_->stopped(); });
}

void pipe::close() {
  HANDLE handle = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    handle = handle_;
  }
  connection_.Close();
  if (handle) {
    ipc::FlushPipeBuffers(handle);
    platform::CloseHandle(handle);
  }
}

DWORD pipe::write(const void* data, std::size_t size) {
  if (kind_ != client || !connection_.valid()) return ERROR_INVALID_HANDLE;
  return connection_.Write(data, size);
}

void pipe::cancel() {
  std::lock_guard lock(mutex_);
  if (!closed_ && handle_) ipc::CancelIo(handle_);
}

// The operations below run under mutex_.
void pipe::start_connect() {
  if (closed_) return;
  client_pid_ = 0;
  dropped_ = 0;
  dropping_ = false;
  connect_op_ = std::make_unique<asyncio::operation>(asyncio::operation::connect, 0);
  ++outstanding_;
  if (ipc::ConnectNamedPipe(handle_, connect_op_.get())) return;
  const DWORD error = platform::GetLastError();
  if (error == ERROR_IO_PENDING) return;
  --outstanding_;  // nothing was queued
  connect_op_.reset();
  if (error == ERROR_PIPE_CONNECTED) {
    // A client is there already: read from it at once.
    ULONG pid = 0;
    if (ipc::GetNamedPipeClientProcessId(handle_, &pid)) client_pid_ = pid;
    start_read(nullptr);
    return;
  }
  throw error::win32exception(error, __FILE__, __LINE__);
}

void pipe::start_read(std::unique_ptr<asyncio::operation> op) {
  if (closed_) return;
  if (!op) op = std::make_unique<asyncio::operation>(asyncio::operation::read, kFirstReadSize);
  read_op_ = std::move(op);
  asyncio::operation* record = read_op_.get();
  ++outstanding_;
  const bool done = ipc::ReadPipe(handle_, record->free_begin(),
                                  static_cast<DWORD>(record->free_size()), nullptr, record);
  const DWORD error = done ? ERROR_SUCCESS : platform::GetLastError();
  // Reads that end at once still queue their completion, as on a port on
  // Windows; only these fail without one.
  if (error == ipc::ERROR_PIPE_LISTENING || error == ERROR_INVALID_HANDLE ||
      error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER) {
    --outstanding_;
    read_op_.reset();
    reconnect();
  }
}

void pipe::reconnect() {
  if (closed_) return;  // the handle may already name another object
  ipc::CancelIo(handle_);
  ipc::DisconnectNamedPipe(handle_);
  start_connect();
}

bool pipe::on_complete(asyncio::operation* op) {
  std::unique_lock lock(mutex_);
  --outstanding_;
  bool handled = true;
  try {
    if (op->kind == asyncio::operation::connect) {
      const DWORD status = op->status;
      if (op == connect_op_.get()) connect_op_.reset();
      if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        ULONG pid = 0;
        if (ipc::GetNamedPipeClientProcessId(handle_, &pid)) client_pid_ = pid;
        start_read(nullptr);
      } else if (status != ERROR_BROKEN_PIPE && status != ERROR_OPERATION_ABORTED) {
        reconnect();
      }
    } else if (op->kind == asyncio::operation::read) {
      complete_read(op);
    }
  } catch (const std::exception&) {
    handled = false;  // the instance stays idle
  }
  finish_operation();
  return handled;
}

void pipe::complete_read(asyncio::operation* op) {
  switch (op->status) {
    case ERROR_SUCCESS: {
      std::unique_ptr<asyncio::operation> record = std::move(read_op_);
      if (dropping_) {
        const std::size_t size = dropped_ + record->bytes;
        dropped_ = 0;
        dropping_ = false;
        sink_->on_message_dropped(size, client_pid_);
      } else if (record->bytes > 0) {
        const std::uint8_t* first = record->data.begin();
        sink_->on_pipe_message(first, first + record->bytes, client_pid_);
      }
      record->reset();
      start_read(std::move(record));
      return;
    }
    case ERROR_MORE_DATA: {
      std::unique_ptr<asyncio::operation> record = std::move(read_op_);
      if (record->free_size() == 0) {
        const std::size_t size = record->data.size();
        if (dropping_ || (max_message_ != 0 && size >= max_message_)) {
          // Past the limit: the rest is read through the same record and thrown away.
          dropping_ = true;
          dropped_ += record->bytes;
          record->bytes = 0;
        } else {
          const std::size_t next = size * 2;
          record->data.resize(max_message_ != 0 ? std::min(next, max_message_) : next);
        }
      }
      start_read(std::move(record));
      return;
    }
    case ERROR_OPERATION_ABORTED:
      read_op_.reset();
      if (!closed_) {
        ipc::CancelIo(handle_);
        ipc::DisconnectNamedPipe(handle_);
      }
      return;
    default:
      // ERROR_BROKEN_PIPE, and every status without a rule of its own: this
      // client is done, wait for the next.
      read_op_.reset();
      reconnect();
      return;
  }
}

void pipe::finish_operation() {
  if (outstanding_ == 0) idle_.notify_all();
}

}  // namespace tpl
