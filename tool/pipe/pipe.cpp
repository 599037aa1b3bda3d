#include "tool/pipe/pipe.h"

#include <algorithm>
#include <stdexcept>

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/os_identity.h"
#include "platform/ipc/pipe_instance.h"
#include "tool/system/error.h"

namespace tpl {

namespace ipc = platform::ipc;

namespace {
constexpr std::size_t kFirstReadSize = 1024;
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

pipe::pipe(const std::wstring& name, mode_type mode, asyncio::completion_port* port,
           iasync* callback, const std::wstring& sddl, std::size_t max_message)
    : port_(port), callback_(callback), max_message_(max_message) {
  if (mode != server) throw std::invalid_argument("tpl::pipe: only server mode is supported");
  const DWORD open_mode = ipc::PIPE_ACCESS_INBOUND | (port ? ipc::FILE_FLAG_OVERLAPPED : 0);
  DWORD pipe_mode = ipc::PIPE_TYPE_MESSAGE | ipc::PIPE_READMODE_MESSAGE | ipc::PIPE_WAIT;
  if (platform::GetOsIdentity().major_version >= 6) {
    pipe_mode |= ipc::PIPE_REJECT_REMOTE_CLIENTS;
  }
  const auto access =
      sddl_grants_everyone(sddl) ? ipc::PipeAccess::kEveryone : ipc::PipeAccess::kOwnerOnly;
  HANDLE handle = ipc::CreateNamedPipeW(name, open_mode, pipe_mode, ipc::PIPE_UNLIMITED_INSTANCES,
                                        4096, 4096, 0, access);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = platform::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return;
    throw error::win32exception(error, __FILE__, __LINE__);
  }
  handle_ = handle;
  buffer_.resize(kFirstReadSize);
  if (port_) {
    try {
      port_->associate(handle_, this);
    } catch (...) {
      platform::CloseHandle(handle_);
      throw;
    }
    std::lock_guard lock(mutex_);
    start_connect();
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
  if (handle) {
    ipc::FlushPipeBuffers(handle);
    platform::CloseHandle(handle);
  }
}

// The operations below run under mutex_.
void pipe::start_connect() {
  if (closed_) return;
  client_pid_ = 0;
  ++outstanding_;
  if (!ipc::ConnectNamedPipe(handle_, &connect_op_) &&
      platform::GetLastError() != ERROR_IO_PENDING) {
    --outstanding_;  // nothing was queued
  }
}

void pipe::start_read() {
  if (closed_) return;
  ++outstanding_;
  const DWORD error =
      ipc::ReadPipe(handle_, buffer_.data() + filled_, static_cast<DWORD>(buffer_.size() - filled_),
                    nullptr, &read_op_)
          ? ERROR_SUCCESS
          : platform::GetLastError();
  // Reads that end at once still queue their completion; only these do not.
  if (error == ipc::ERROR_PIPE_LISTENING || error == ERROR_INVALID_HANDLE ||
      error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER) {
    --outstanding_;
    restart();
  }
}

void pipe::restart() {
  if (closed_) return;  // the handle may already name another object
  ipc::DisconnectNamedPipe(handle_);
  filled_ = 0;
  dropped_ = 0;
  dropping_ = false;
  buffer_.assign(kFirstReadSize, 0);
  start_connect();
}

void pipe::on_completion(DWORD bytes, platform::threading::OVERLAPPED* overlapped, DWORD error) {
  std::unique_lock lock(mutex_);
  --outstanding_;
  if (overlapped == &connect_op_) {
    if (error == ERROR_SUCCESS) {
      ULONG pid = 0;
      if (ipc::GetNamedPipeClientProcessId(handle_, &pid)) client_pid_ = pid;
      start_read();
    } else if (error != ERROR_OPERATION_ABORTED) {
      restart();
    }
    finish_operation();
    return;
  }
  if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
    filled_ += bytes;
    if (error == ERROR_MORE_DATA) {
      if (filled_ == buffer_.size()) {
        if (dropping_ || (max_message_ != 0 && buffer_.size() >= max_message_)) {
          // Past the limit: the rest is read through the same buffer and thrown away.
          dropping_ = true;
          dropped_ += filled_;
          filled_ = 0;
        } else {
          const std::size_t next = buffer_.size() * 2;
          buffer_.resize(max_message_ != 0 ? std::min(next, max_message_) : next);
        }
      }
      start_read();
      finish_operation();
      return;
    }
    if (dropping_) {
      const std::size_t size = dropped_ + filled_;
      const std::uint32_t pid = client_pid_;
      filled_ = 0;
      dropped_ = 0;
      dropping_ = false;
      buffer_.assign(kFirstReadSize, 0);
      callback_->on_message_dropped(size, pid);
    } else if (filled_ > 0) {
      const std::uint8_t* first = buffer_.data();
      callback_->on_message(first, first + filled_, client_pid_);
      filled_ = 0;
      if (buffer_.size() > kFirstReadSize) buffer_.assign(kFirstReadSize, 0);
    }
    start_read();
  } else if (error == ERROR_OPERATION_ABORTED) {
    if (!closed_) ipc::DisconnectNamedPipe(handle_);
  } else {
    // ERROR_BROKEN_PIPE and anything else: this client is done, wait for the next.
    restart();
  }
  finish_operation();
}

void pipe::finish_operation() {
  if (outstanding_ == 0) idle_.notify_all();
}

}  // namespace tpl
