/*
 * Decides whether a FileChanged event is dropped by combining custom and predefined networks, each
 * with an include and an exclude side. IsFiltered picks a path from mode_ and the two in-use
 * flags, CreateFacts copies the message into one FileChangeFacts, and the networks on that path
 * judge the same facts. An include network drops what it does not match, and an exclude network
 * drops what it matches. A predefined network may be null and then has no say.
 */
#include "platform/base/text.h"
#include "tool/system/util.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/filters/file_change_filter.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/messages/file_messages.h"

namespace VELTA::BL::Filters {

namespace {

const char* FileTrueFalse(bool value) {
  return value ? "true" : "false";
}

}  // namespace

FileChangedFilter::FileChangedFilter(const Settings::FileChangeNotificationSettings& settings,
                                     const std::wstring& include_document_name,
                                     const std::wstring& exclude_document_name,
                                     const std::wstring& data_folder)
    : FilterNetworks(settings, include_document_name, exclude_document_name, data_folder,
                     "FileChangeFilter", "FileChangedFilter", &FileChangeFilter::LoadRules,
                     &MakeFileChangeFilter) {}

FileChangedFilter::~FileChangedFilter() = default;

// Expects freshly constructed facts: deleteAfterReboot is only ever set to true here, and the
// process fields are left alone when the message has no process.
void FileChangedFilter::CreateFacts(FileChangeFacts& facts,
                                    const Messages::FileChanged& message) const {
  facts.filePath = message.file().file_path();
  facts.header = system_audit::convertor::to_hex_wstring(message.file().file_header());
  facts.prevFilePath = message.previous_path();
  facts.operation = message.operation();
  // A delete at reboot becomes an ordinary delete plus a flag, so a rule for deletes covers both
  // kinds, while one that also sets DeleteAfterReboot covers only this kind.
  if (facts.operation == Messages::kFileDeleteAtReboot) {
    facts.operation = Messages::kFileDeleted;
    facts.deleteAfterReboot = true;
  }
  // The sensor's open flags are not compared: every mask condition is met.
  facts.openFlags = 0xFFFFFFFFu;

  const auto& process = message.process();
  // Without a process the event is still judged, on its file facts alone.
  if (!process) {
    VELTA_FILTER_LOG(200) << "FileChangedFilter: the event carries no process";
    return;
  }
  facts.processPath = process->image_path();
  facts.sha256 = system_audit::convertor::to_hex_wstring(process->image_hash_sha256());
  facts.md5 = system_audit::convertor::to_hex_wstring(process->image_hash_md5());
  facts.cmdline = VELTA::util::RemoveQuotes(process->command_line());

  const system_audit::image_info image = process->image();
  facts.descr = image.file_description();
  facts.oname = image.original_file_name();
  facts.product = image.product_name();
  facts.version = image.file_version_string();
  Filter::ReadImageSigner(image, facts.subject, facts.issuer,
                          {"", "FileChangedFilter: Subject: ", ", Issuer: "});
}

bool FileChangedFilter::IsFiltered(const Messages::FileChanged& message) const {
  FileChangeFacts facts;
  if (mode_ == EventTransferMode::Filtered) {
    VELTA_FILTER_LOG(500) << "FileChangedFilter::IsFiltered filtered = : " << 1
                          << " excludeFilter = " << (customExcludeInUse_ ? 1 : 0)
                          << " includeFilter = " << (customIncludeInUse_ ? 1 : 0);
    // A custom include replaces the predefined networks entirely, and a custom exclude can still
    // drop what it let through. customInclude_ is used without a null check, so its flag may be
    // set only when the network exists.
    if (customIncludeInUse_) {
      CreateFacts(facts, message);
      if (!customInclude_->IsMatched(facts)) return true;
      VELTA_FILTER_LOG(500) << "FileChangedFilter::IsFiltered filtered by custom include";
      if (customExcludeInUse_ && customExclude_->IsMatched(facts)) {
        VELTA_FILTER_LOG(500) << "FileChangedFilter::IsFiltered filtered by custom exclude";
        return true;
      }
      return false;
    }
    if (customExcludeInUse_) {
      CreateFacts(facts, message);
      // Once the predefined include has missed, result is true and neither exclude is asked. If it
      // matches or is null, the custom exclude is asked first and the predefined one after it.
      bool result = predefinedInclude_ && !predefinedInclude_->IsMatched(facts);
      if (!result && customExclude_->IsMatched(facts)) {
        VELTA_FILTER_LOG(500)
            << "FileChangedFilter::IsFiltered filtered by exclude after predefined include";
        return true;
      }
      if (!result && predefinedExclude_) result = predefinedExclude_->IsMatched(facts);
      VELTA_FILTER_LOG(500) << "FileChangedFilter::IsFiltered filtered by predefined filters "
                               "after custom exclude: filtered="
                            << FileTrueFalse(result);
      return result;
    }
  }
  // Reached in every mode other than Filtered, and in Filtered when neither custom network is in
  // use.
  CreateFacts(facts, message);
  bool result = predefinedInclude_ && !predefinedInclude_->IsMatched(facts);
  if (!result && predefinedExclude_) result = predefinedExclude_->IsMatched(facts);
  VELTA_FILTER_LOG(500) << "FileChangedFilter::IsFiltered filtered by predefined filters: filtered="
                        << FileTrueFalse(result);
  return result;
}

}  // namespace VELTA::BL::Filters
