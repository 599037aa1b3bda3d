/*
 * Turns the records of the threats provider into broker messages. The trace callback only filters
 * by event id and queues; the worker then picks a builder by id and version and sends what it
 * returns. The messages of a record are built before they are sent, except for the auxiliary URL
 * request of event 3 version 2, which goes out ahead of its detect result. A standard exception on
 * the way is logged and ends the work on that record, not on the queue.
 */
#include "velta/handlers/threats_handler.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "component/process/threats_maps.h"
#include "platform/base/text.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "velta/detail/settings_log.h"
#include "velta/handlers/queued_event_context.h"
#include "velta/handlers/threat_builders.h"

namespace VELTA::BL {

namespace {

// The name is wanted for a log line alone, so a failed lookup gives an empty string. If the
// exception got out, Process would give up the whole record over a piece of log text.
std::string ThreatEventName(etw::event& event) {
  try {
    return platform::WideToUtf8(event.task_name());
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace

ThreatsHandler::ThreatsHandler(QueuedEventContext& context)
    : ThreatsHandler(context, GetThreatsHandlerMaps()) {}

ThreatsHandler::ThreatsHandler(QueuedEventContext& context, ThreatsHandlerMaps& maps)
    : AsyncHandler<ThreatsHandler>(kBound), context_(context), maps_(maps) {}

// Stops the worker while this class is still whole: HandleEvent works on context_ and maps_, which
// are gone once the base destructors run.
ThreatsHandler::~ThreatsHandler() {
  Stop();
}

// Both ranges include their ends. 106 is left out, so OnEvent does not queue it, and the case for
// it in Process is reached only by a direct call.
bool ThreatsHandler::IsAcceptedId(std::uint16_t id) {
  return (id >= 2 && id <= 7) || (id >= 100 && id <= 105) || (id >= 107 && id <= 109);
}

void ThreatsHandler::OnEvent(const EVENT_RECORD& record) {
  if (IsAcceptedId(record.EventHeader.EventDescriptor.Id)) Enqueue(record);
}

void ThreatsHandler::HandleEvent(AsyncQueueItem& item) {
  Process(*item.record);
}

void ThreatsHandler::Process(const EVENT_RECORD& record) {
  etw::event event(record);
  // Read outside the try block so that the catch below can still name the event that failed.
  const unsigned id = event.id();
  const unsigned version = event.version();
  try {
    etw::extractor x(event);
    VELTA_BL_LOG(500) << "Threats Handler: processing event, id = " << id
                      << ", name = " << ThreatEventName(event)
                      << ", opcode = " << static_cast<unsigned>(event.opcode())
                      << ", version = " << version;
    // Collected here and sent after the switch, so a builder that throws part of the way leaves no
    // message of its own behind.
    std::vector<ThreatMessagePtr> messages;
    std::string key_to_release;
    bool release_download = false;
    auto unsupported = [&] {
      VELTA_BL_LOG(300) << "Threats Handler: event skipped - unsupported version, id = " << id
                        << ", version = " << version;
    };
    switch (id) {
      case 2:
        if (version == 1)
          messages.push_back(MakeDetectV1(context_, x));
        else if (version == 2)
          messages.push_back(MakeDetectV2(context_, x));
        else
          unsupported();
        break;
      case 3:
        if (version == 1) {
          messages.push_back(MakeDetectResultV1(context_, x));
        } else if (version == 2) {
          auto result = MakeDetectResultV2(context_, x);
          if (result->record().threatId) {
            try {
              if (auto auxiliary = MakeAuxiliaryUrlRequest(*result, maps_)) {
                context_.MessageBrokerProxy().Process(auxiliary);
                // Reached only after the request went out. Without a request, or when sending it
                // throws, release_download stays false and the download context remains in the
                // store.
                key_to_release = ThreatKey(*result->record().threatId);
                release_download = true;
              }
            } catch (const std::out_of_range&) {
              // No download context: the result goes alone.
            }
          }
          if (release_download) maps_.downloads.erase(key_to_release);
          messages.push_back(std::move(result));
        } else {
          unsupported();
        }
        break;
      case 4:
        if (version == 1)
          messages.push_back(MakeSilentDetectV1(context_, x));
        else if (version == 2)
          messages.push_back(MakeSilentDetectV2(context_, x));
        else
          unsupported();
        break;
      // From this case on the version is not looked at; only events 2, 3 and 4 have a builder for
      // each version.
      case 5:
        messages.push_back(MakeThreatProcessing(context_, x));
        break;
      case 6:
        messages = MakeIdsDetects(x);
        break;
      case 7:
        messages = MakeWebDetects(context_, x);
        break;
      case 100:
        messages.push_back(MakeHxProcessCreate(x, maps_));
        break;
      case 101:
        messages.push_back(MakeHxFileOperation(x));
        break;
      case 102:
        messages.push_back(MakeHxCodeInject(x));
        break;
      case 103:
        messages.push_back(MakeHxRegistryOperation(x));
        break;
      case 104:
        messages.push_back(MakeHxUrlRequest(x));
        break;
      case 105:
        messages.push_back(MakeHxConnectionOperation(x));
        break;
      case 106:
        VELTA_BL_LOG(500) << "Threats Handler: event not supported, skipped, id = " << id;
        break;
      case 107:
        // The call throws, so control goes straight to the catch below and the event ends as a
        // logged failure.
        MakeHxEmailTransmission(x);
        break;
      case 108:
        messages.push_back(MakeHxWebDownload(x));
        break;
      case 109:
        messages.push_back(MakeHxEmailDownload(x, maps_));
        break;
      default:
        VELTA_BL_LOG(300) << "Threats Handler: unknown event skipped, id = " << id;
        break;
    }
    for (const auto& message : messages) context_.MessageBrokerProxy().Process(message);
    VELTA_BL_LOG(500) << "Threats Handler: event processed, id = " << id;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Threats Handler: failed to process event, id = " << id
                      << ", reason = " << e.what();
  }
}

}  // namespace VELTA::BL
