#include "logging/pipe_sink.h"

#include <mutex>

#include "logging/pipe_record.h"
#include "platform/base/text.h"
#include "platform/ipc/named_pipe.h"
#include "tool/system/error.h"

namespace logging {

struct pipe_sink::state {
  std::wstring name;
  detail::filter_holder filter;
  mutable std::mutex mutex;  // guards the connection and its sends
  platform::ipc::PipeConnection connection;

  // With the lock held. Returns ERROR_SUCCESS or why the pipe could not be opened.
  DWORD open() {
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 4; ++attempt) {
      connection = platform::ipc::OpenPipe(name, &error);
      if (error != ERROR_PIPE_BUSY) break;
      if (platform::ipc::WaitNamedPipe(name, platform::ipc::NMPWAIT_USE_DEFAULT_WAIT) !=
          ERROR_SUCCESS)
        break;
    }
    if (error != ERROR_SUCCESS) return error;
    // Records go only to a listener of our own user or the system: anyone else
    // could have created the name first to read them.
    if (!connection.PeerIsSameUserOrSystem()) {
      connection.Close();
      return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
  }
};

pipe_sink::pipe_sink(const std::wstring& pipe_name) : state_(std::make_unique<state>()) {
  state_->name = pipe_name;
  std::lock_guard lock(state_->mutex);
  const DWORD error = state_->open();
  if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) {
    throw error::win32exception(error, __FILE__, __LINE__);
  }
}

pipe_sink::pipe_sink(const std::string& pipe_name) : pipe_sink(platform::AnsiToWide(pipe_name)) {}

pipe_sink::~pipe_sink() {
  std::lock_guard lock(state_->mutex);
  state_->connection.Flush();
  state_->connection.Close();
}

void pipe_sink::set_filter(std::shared_ptr<log_filter> filter) {
  state_->filter.set(std::move(filter));
}

std::shared_ptr<log_filter> pipe_sink::filter() const {
  return state_->filter.get();
}

std::wstring pipe_sink::name() const {
  return state_->name;
}

bool pipe_sink::connected() const {
  std::lock_guard lock(state_->mutex);
  return state_->connection.valid();
}

void pipe_sink::write(const log_event& event) {
  if (auto f = state_->filter.get(); f && f->decide(event) == 1) return;
  const std::string message = format_pipe_record(event);
  std::lock_guard lock(state_->mutex);
  if (!state_->connection.valid() && state_->open() != ERROR_SUCCESS) return;
  const DWORD error = state_->connection.Write(message.data(), message.size());
  if (error == ERROR_SUCCESS) return;
  if (error != ERROR_BROKEN_PIPE && error != ERROR_NO_DATA && error != ERROR_PIPE_NOT_CONNECTED) {
    // A record the pipe cannot carry (too large) is dropped alone; any other
    // failure drops the connection too, and the next record reopens it.
    if (error != ERROR_INVALID_PARAMETER) state_->connection.Close();
    return;
  }
  // The listener went away; one that restarted gets this record on a fresh
  // connection. Otherwise the record is lost and the next one tries again.
  state_->connection.Close();
  if (state_->open() == ERROR_SUCCESS &&
      state_->connection.Write(message.data(), message.size()) != ERROR_SUCCESS) {
    state_->connection.Close();
  }
}

}  // namespace logging
