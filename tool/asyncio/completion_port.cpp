#include "tool/asyncio/completion_port.h"

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/threading/completion_port.h"
#include "tool/asyncio/operation.h"
#include "tool/pipe/conduit.h"
#include "tool/system/error.h"

namespace asyncio {

namespace pt = platform::threading;

completion_port::completion_port(unsigned threads, unsigned concurrency) {
  Create(threads, concurrency);
}

completion_port::~completion_port() { Close(); }

void completion_port::Create(unsigned threads, unsigned concurrency) {
  std::lock_guard lock(mutex_);
  if (!port_) {
    port_ = pt::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, concurrency);
    if (!port_) throw error::win32exception(platform::GetLastError(), __FILE__, __LINE__);
  }
  if (!workers_.empty()) return;
  stopped_ = false;
  try {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    for (std::size_t i = 0; i < workers_.size(); ++i) pt::PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    stopped_ = true;
    throw;
  }
}

void completion_port::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    pt::PostQueuedCompletionStatus(port_, 0, 0, nullptr);
  }
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

void completion_port::Close() {
  stop();
  std::lock_guard lock(mutex_);
  if (port_) platform::CloseHandle(port_);
  port_ = nullptr;
}

void completion_port::associate(tpl::conduit* target) {
  if (!pt::CreateIoCompletionPort(target->handle(), port_, reinterpret_cast<ULONG_PTR>(target),
                                  0)) {
    throw error::win32exception(platform::GetLastError(), __FILE__, __LINE__);
  }
}

void completion_port::work() {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    pt::OVERLAPPED* overlapped = nullptr;
    const bool ok = pt::GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, 0xFFFFFFFFu);
    if (!overlapped && key == 0) return;  // the empty packet of stop, or a closed port
    if (!overlapped) continue;
    operation* op = operation::from(overlapped);
    op->status = ok ? ERROR_SUCCESS : platform::GetLastError();
    op->bytes += bytes;
    if (key != 0) reinterpret_cast<tpl::conduit*>(key)->on_complete(op);
  }
}

}  // namespace asyncio
