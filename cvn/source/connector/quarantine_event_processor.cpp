// The quarantine processor: keeps the management server's "Quarantine"
// network list current and reports removals, restorations and failures.
#include "connector/display_texts.h"
#include "connector/event_processors.h"
#include "cvn/source/connector/event_properties.h"

namespace VELTA::CVN::events {
namespace {

constexpr std::uint16_t kQuarantineTask = 1;
// Only this string tells an addition, a change and a deletion apart: SendListEvent builds the same
// parameters for the three, apart from the optional error text.
constexpr wchar_t kItemAdded[] = L"NLST: ItemAdded";
constexpr wchar_t kItemModified[] = L"NLST: ItemModified";
constexpr wchar_t kItemDeleted[] = L"NLST: ItemDeleted";

// Reports one change to the list, with the object id in decimal form as the item's key. Additions,
// changes and deletions must therefore format the id the same way to mean the same entry. With
// error left at nullptr the ListItemError parameter is not added; a pointer to an empty string
// still adds it.
void SendListEvent(Facade::ApplicationEventNotifier& notifier, const wchar_t* type,
                   const std::wstring& item_id, const std::wstring* error = nullptr) {
  ParamsBuilder params;
  params.Text(L"ListName", L"Quarantine").Text(L"ListItemId", item_id);
  if (error != nullptr) params.Text(L"ListItemError", *error);
  notifier.SendEvent(type, params.Build());
}

}  // namespace

QuarantineEventProcessor::QuarantineEventProcessor(const TracerProvider& tracer,
                                                   Facade::ApplicationEventNotifier& notifier)
    : NotifyingProcessor(tracer, notifier) {
  Log(LogLevel::kInfo) << "QuarantineEventProcessor created";
}

// Dispatches on the event id. The property extractor is created inside the branches that need it,
// because the ids carry different properties and 36, 37 and unknown ids have none read. Where an
// id leads to both a list event and a common event, the list event goes out first.
void QuarantineEventProcessor::Process(etw::event& event) {
  const int id = event.id();
  Log(LogLevel::kDebug) << "QuarantineEventProcessor: processing eventId: " << id;
  switch (id) {
    // A new object changes the list only; no common event is sent for it, unlike removal and
    // restoration.
    case 9: {
      etw::extractor properties(event);
      const std::wstring object = ReadDecimal64(properties, L"objectId");
      SendListEvent(notifier(), kItemAdded, object);
      Log(LogLevel::kDebug) << "QuarantineEventProcessor: object: " << object
                            << " was sent to quarantine.";
      return;
    }
    // For objectId 42 and fileName a.txt this sends ItemDeleted with ListItemId "42", then a
    // common event with the inserts a.txt and 42. The insert order has to match the description
    // text: file first, object second.
    case 32: {
      etw::extractor properties(event);
      const std::wstring file = ReadText(properties, L"fileName");
      const std::wstring object = ReadDecimal64(properties, L"objectId");
      SendListEvent(notifier(), kItemDeleted, object);
      SendCommonEvent(notifier(), id, kSeverityInformation,
                      LoadDisplayText(DisplayText::kQuarantineRemovedType),
                      LoadDisplayText(DisplayText::kQuarantineRemovedDescription, {file, object}),
                      kQuarantineTask);
      Log(LogLevel::kDebug) << "QuarantineEventProcessor: object: " << object
                            << " was removed from quarantine.";
      return;
    }
    // A restored object is reported to the list as modified, not as deleted, and without an error
    // text. The common event then takes the same two inserts as a removal.
    case 33: {
      etw::extractor properties(event);
      const std::wstring object = ReadDecimal64(properties, L"objectId");
      const std::wstring file = ReadText(properties, L"fileName");
      SendListEvent(notifier(), kItemModified, object);
      SendCommonEvent(notifier(), id, kSeverityInformation,
                      LoadDisplayText(DisplayText::kQuarantineRestoredType),
                      LoadDisplayText(DisplayText::kQuarantineRestoredDescription, {file, object}),
                      kQuarantineTask);
      Log(LogLevel::kDebug) << "QuarantineEventProcessor: object: " << object
                            << " was restored from quarantine.";
      return;
    }
    // Both failures share one path, and the id is passed along because ProcessFailure picks its
    // texts by it.
    case 34:
    case 35:
      ProcessFailure(event, id);
      return;
    // This concerns the quarantine as a whole, so no object id is read, no list event is sent and
    // the description stays empty.
    case 36:
      SendCommonEvent(notifier(), id, kSeverityCritical,
                      LoadDisplayText(DisplayText::kQuarantineMaximumSizeType), std::wstring(),
                      kQuarantineTask);
      Log(LogLevel::kDebug)
          << "QuarantineEventProcessor: quarantine maximum size extended event processed";
      return;
    case 37:
      SendCommonEvent(notifier(), id, kSeverityInformation,
                      LoadDisplayText(DisplayText::kQuarantineClearedType), std::wstring(),
                      kQuarantineTask);
      Log(LogLevel::kDebug) << "QuarantineEventProcessor: quarantine cleared event processed";
      return;
    // No objectId is read for a skipped object, so there is no list item to name and only a common
    // event goes out. The description is kept in a variable because the log line uses it again.
    case 93: {
      Log(LogLevel::kDebug) << "QuarantineEventProcessor: processing skipped sco situation";
      etw::extractor properties(event);
      const std::wstring file = ReadText(properties, L"fileName");
      const std::wstring error = ReadDecimal32(properties, L"errorCode");
      const std::wstring description =
          LoadDisplayText(DisplayText::kQuarantineObjectSkippedDescription, {file, error});
      SendCommonEvent(notifier(), id, kSeverityWarning,
                      LoadDisplayText(DisplayText::kQuarantineObjectSkippedType), description,
                      kQuarantineTask);
      Log(LogLevel::kDebug)
          << "QuarantineEventProcessor: processing skipped sco situation processed"
          << ", text: " << description;
      return;
    }
    default:
      Log(LogLevel::kDebug) << "QuarantineEventProcessor: unprocessed quarantine event: " << id;
      return;
  }
}

// Reports a failed removal or restoration twice: as a modified list item that carries the error,
// and as a common event. One description serves both events and the log, so they cannot disagree.
void QuarantineEventProcessor::ProcessFailure(etw::event& event, int id) {
  Log(LogLevel::kDebug) << "QuarantineEventProcessor: processing failed situation";
  etw::extractor properties(event);
  const std::wstring object = ReadDecimal64(properties, L"objectId");
  const std::wstring file = ReadText(properties, L"fileName");
  const std::wstring error = ReadDecimal32(properties, L"errorCode");
  // Anything other than 34 counts as a failed restoration. Routing a further id here would give it
  // the restoration texts, so this choice has to be extended together with the switch in Process.
  const bool removal = id == 34;
  const std::wstring description =
      LoadDisplayText(removal ? DisplayText::kQuarantineNotRemovedDescription
                              : DisplayText::kQuarantineNotRestoredDescription,
                      {file, error});
  SendListEvent(notifier(), kItemModified, object, &description);
  Log(LogLevel::kDebug) << "QuarantineEventProcessor: object: " << object
                        << " failed restore or remove from quarantine. Error: " << description;
  SendCommonEvent(notifier(), id, kSeverityError,
                  LoadDisplayText(removal ? DisplayText::kQuarantineNotRemovedType
                                          : DisplayText::kQuarantineNotRestoredType),
                  description, kQuarantineTask);
  Log(LogLevel::kDebug)
      << "QuarantineEventProcessor: restore or remove from quarantine event processed";
}

}  // namespace VELTA::CVN::events
