/*
 * Gives connector objects their log channel and turns an exception in flight into a log record or
 * an SDK error. LogUnexpected and RaiseUnexpected rethrow the current exception to learn its type,
 * so they must run inside a catch block; elsewhere the bare throw terminates the process.
 */
#include "connector/tracer_provider.h"

#include <exception>
#include <mutex>

#include "connector/sdk_errors.h"
#include "platform/mgmtsdk/qverr.h"

namespace VELTA::CVN {

std::shared_ptr<logging::logger> ConnectorLogger() {
  static std::once_flag once;
  static std::shared_ptr<logging::logger> channel;
  std::call_once(once, [] {
    channel = std::make_shared<logging::logger>(
        logging::log_manager::default_manager().get_logger("velta"));
  });
  if (!logging::log_manager::enabled()) return nullptr;
  return channel;
}

// If logging is off at this moment the logger is null, and Log keeps returning the notset stream
// even once logging comes on.
TracerProvider::TracerProvider() : logger_(ConnectorLogger()) {}

TracerProvider::TracerProvider(std::shared_ptr<logging::logger> logger)
    : logger_(std::move(logger)) {}

logging::log_stream TracerProvider::Log(int level) const {
  if (!logger_ || !logging::log_manager::enabled())
    return logging::log_stream(logging::priority::notset, nullptr);
  return logger_->stream(level);
}

void TracerProvider::LogUnexpected(const char* operation) const {
  try {
    throw;
  } catch (QVERR::Error* error) {
    Log(LogLevel::kError) << operation << ": SDK error " << (error != nullptr ? error->code() : 0);
    // The exception ends here, so its reference is given back, after code() was read.
    if (error != nullptr) error->Release();
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << operation << ": " << error.what();
  } catch (...) {
    Log(LogLevel::kError) << operation << ": unknown exception";
  }
}

void TracerProvider::RaiseUnexpected(const char* operation, const char* source, int line) const {
  try {
    throw;
  } catch (QVERR::Error*) {
    // Passes on unlogged and unreleased; the eventual catcher must release it.
    throw;
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << operation << ": " << error.what();
  } catch (...) {
    Log(LogLevel::kError) << operation << ": unknown exception";
  }
  // Only non-SDK exceptions get here: a std::bad_alloc is logged, then leaves as kBadList.
  QVERR_throwError(SdkError::kModule, SdkError::kBadList, source, line, nullptr, nullptr);
}

}  // namespace VELTA::CVN
