// The handler of the sensor's process events (start, exit, suspicious
// handles, remote threads, token changes). It works on the kernel logger's
// trace thread: every event is handled whole before the next one, and nothing
// it raises reaches that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/categorization.h"
#include "interpreter/recognition.h"
#include "platform/etw/etw.h"
#include "tool/etw/tracer.h"
#include "velta/handlers/create_process_packed_data.h"
#include "velta/handlers/process_event_context.h"
#include "velta/handlers/sensor_event_ids.h"
#include "velta/handlers/sync_handler.h"

namespace etw {
class extractor;
}

namespace VELTA::BL {

class CreateProcessHandler : public etw::consumer, public SyncHandler<CreateProcessHandler> {
 public:
  // Builds the built-in categorizer and script recognizer.
  explicit CreateProcessHandler(ProcessEventContext& context);
  // With engines of the caller's (either may be null: no category, no scripts).
  CreateProcessHandler(
      ProcessEventContext& context,
      std::unique_ptr<interpreter::services::categorization::Categorizer> categorizer,
      std::unique_ptr<interpreter::services::recognition::Recognizer> recognizer);
  ~CreateProcessHandler() override;

  void OnEvent(const EVENT_RECORD& record) override;
  void HandleProcessEvent(const EVENT_RECORD& record);

  // (category, second value) of the categorizer for the image; (0, 0) when no
  // rule matches.
  std::pair<std::uint32_t, std::uint32_t> GetCategoryByProcess(
      const std::wstring& image_path, const system_audit::image_info& image);
  // The script files the process runs, each described.
  std::vector<system_audit::image_info> ExtractInterpreterFiles(
      std::uint32_t category, const system_audit::runtime_process_info& process);
  // One script file, opened under a read-and-handle oplock so that its own
  // host is never held up, and described through that handle; nothing for
  // pipes, for paths off the local drives, before Windows major version 6 and
  // for files that cannot be opened or read (logged).
  std::optional<system_audit::image_info> CollectScriptFile(const std::wstring& path);
  // The version block of an open script file; nothing when it has none or it
  // cannot be read (logged with the script's path).
  static std::optional<std::vector<std::uint8_t>> GetVersionInfoByHandle(HANDLE file,
                                                                         const std::wstring& path);

  // The packed block of event 1000 through the structure reader's checks.
  static Kernel::CreateProcessPackedData ReadPackedData(etw::extractor& extractor);

 private:
  void HandleCreate(const EVENT_RECORD& record, etw::extractor& extractor);
  void HandleExit(etw::extractor& extractor);
  void HandleSuspiciousHandle(const EVENT_RECORD& record, etw::extractor& extractor);
  void HandleRemoteThread(etw::extractor& extractor);
  void HandleTokenChange(const EVENT_RECORD& record, etw::extractor& extractor);
  void Send(std::shared_ptr<telemetry::broker::Event> event);

  ProcessEventContext& context_;
  std::recursive_mutex mutex_;
  std::unique_ptr<interpreter::services::categorization::Categorizer> categorizer_;
  std::unique_ptr<interpreter::services::recognition::Recognizer> recognizer_;
};

}  // namespace VELTA::BL
