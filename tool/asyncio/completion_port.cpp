#include "tool/asyncio/completion_port.h"

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "tool/system/error.h"

namespace asyncio {

namespace pt = platform::threading;

completion_port::completion_port(unsigned threads, unsigned concurrency) {
  port_ = pt::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, concurrency);
  if (!port_) throw error::win32exception(platform::GetLastError(), __FILE__, __LINE__);
  try {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    stop();
    platform::CloseHandle(port_);
    throw;
  }
}

completion_port::~completion_port() {
  stop();
  platform::CloseHandle(port_);
}

void completion_port::associate(HANDLE handle, conduit* target) {
  if (!pt::CreateIoCompletionPort(handle, port_, reinterpret_cast<ULONG_PTR>(target), 0)) {
    throw error::win32exception(platform::GetLastError(), __FILE__, __LINE__);
  }
}

void completion_port::stop() {
  if (stopped_.exchange(true)) return;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    pt::PostQueuedCompletionStatus(port_, 0, 0, nullptr);
  }
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

void completion_port::work() {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    pt::OVERLAPPED* overlapped = nullptr;
    const bool ok = pt::GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, 0xFFFFFFFFu);
    if (!overlapped) {
      if (key == 0) return;  // the empty packet of stop, or a closed port
      continue;
    }
    const DWORD error = ok ? ERROR_SUCCESS : platform::GetLastError();
    if (key != 0) reinterpret_cast<conduit*>(key)->on_completion(bytes, overlapped, error);
  }
}

}  // namespace asyncio
