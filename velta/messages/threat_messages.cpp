/*
 * Turns numeric codes of threat messages into fixed ASCII names for the serializers. Four of the
 * functions hold a table in code order and share one lookup, which takes the table's first code
 * and a fallback name. The remaining two map a content type text to a number and an input kind to
 * a name with plain tests. Nothing here keeps state or allocates, and the returned strings are
 * literals that callers must not free.
 */
#include "velta/messages/threat_messages.h"

#include <iterator>

namespace VELTA::Messages {

namespace {

// Names of consecutive codes from `first`; `other` outside the table.
template <std::size_t N>
const char* ThreatCodeName(std::uint32_t code, std::uint32_t first, const char* const (&names)[N],
                           const char* other) {
  // N comes from the table itself, so adding a name at the end widens the accepted range without
  // another change. A nullptr slot marks a gap inside the range and gets the fallback too.
  if (code < first || code - first >= N || names[code - first] == nullptr) return other;
  return names[code - first];
}

}  // namespace

const char* ThreatObjectTypeText(std::uint32_t code) {
  // A name's position is its code: MemoryProcess at index 4 is 0xd0000006, as in ThreatCode.
  // Inserting or reordering names would shift the codes after them.
  static const char* const kNames[] = {
      "File",         "LogicalDrive", "PhysicalDisk", "SystemMemory", "MemoryProcess",
      "MemoryModule", "MailMsgRe",    "MailMsgMime",  "MailMsgBody",  "MailMsgAttach",
      "StartUp",      "Folder",       "Script",       "URL",          "AmsiStream"};
  return ThreatCodeName(code, 0xd0000002, kNames, "Unknown");
}

const char* ProcessingModeText(std::uint32_t code) {
  static const char* const kNames[] = {
      "Default",         "OnDemand",     "OnAccess",           "OnExecute",    "OnDownload",
      "OnStartup",       "OnMail",       "OnPostpone",         "OnDisinfect",  "OnVulnerability",
      "OnFirstLaunch",   "OnEngineLoad", "OnQuarantineRescan", "OnWebRequest", "OnAmsiScan",
      "OnMsOfficeAvScan"};
  // The fallback equals the first name, so an unknown code can't be told from
  // kProcessingModeDefault in the output.
  return ThreatCodeName(code, 0xd0000012, kNames, "Default");
}

const char* ThreatStatusText(std::uint32_t code) {
  // The nullptr holds index 8, code 0xd000002a, which therefore reads "Unknown"; removing it would
  // move AddedToExclude and the names after it down by one code.
  static const char* const kNames[] = {"Untreated",  "Untreatable",    "NotFound",   "Disinfected",
                                       "Deleted",    "Quarantined",    "Reboot",     "AddedByUser",
                                       nullptr,      "AddedToExclude", "Terminated", "Clear",
                                       "FalseAlarm", "RolledBack"};
  return ThreatCodeName(code, 0xd0000022, kNames, "Unknown");
}

const char* UntreatedReasonText(std::uint32_t code) {
  static const char* const kNames[] = {"NonCurable",
                                       "Locked",
                                       "ReportOnly",
                                       "NoRights",
                                       "Cancelled",
                                       "TaskStopped",
                                       "Postponed",
                                       "NonOverwritable",
                                       "CopyFailed",
                                       "WriteError",
                                       "OutOfSpace",
                                       "ReadError",
                                       "DeviceNotReady",
                                       "ObjectNotFound",
                                       "WriteNotSupported",
                                       "CannotBackup",
                                       "SystemCriticalObject",
                                       "AlreadyProcessed",
                                       "WriteProtect"};
  // A record's initial reason 0 lies below the table and so reads "None".
  return ThreatCodeName(code, 0xd0000031, kNames, "None");
}

std::int32_t ContentTypeCode(std::wstring_view contentType) {
  // The match is case-sensitive and may sit anywhere in the text; an empty text gives 3.
  return contentType.find(L"text.") != std::wstring_view::npos ? 1 : 3;
}

const char* InputTypeText(std::int32_t inputType) {
  // These names differ from InteractiveInputTypeName's: 1 is "Console" here but "Interactive"
  // there, and 0 falls to "Unknown".
  switch (inputType) {
    case 1:
      return "Console";
    case 2:
      return "Pipe";
    case 3:
      return "Amsi";
    default:
      return "Unknown";
  }
}

}  // namespace VELTA::Messages
