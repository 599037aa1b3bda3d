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

struct FileFilterParts {
  EventTransferMode mode = EventTransferMode::All;
  bool customIncludeInUse = false;
  bool customExcludeInUse = false;
  std::unique_ptr<FileChangeFilter> customInclude, customExclude, predefinedInclude,
      predefinedExclude;
};

std::unique_ptr<FileChangeFilter> PredefinedFileNetwork(const std::wstring& path,
                                                        const std::wstring& schema_path,
                                                        bool include, const wchar_t* name) {
  FileChangeRules rules = FileChangeFilter::LoadRules(path, schema_path);
  VELTA_FILTER_LOG(400) << "FileChangeFilter predefined " << (include ? "include" : "exclude")
                        << " filter size = " << rules.size() << " path = " << path;
  if (rules.empty()) return nullptr;
  return MakeFileChangeFilter(rules, name, include);
}

}  // namespace

FileChangedFilter::FileChangedFilter(const Settings::FileChangeNotificationSettings& settings,
                                     const std::wstring& include_document_name,
                                     const std::wstring& exclude_document_name,
                                     const std::wstring& data_folder) {
  FileFilterParts parts;
  const EventTransferMode transfer_mode = settings.TransferMode.Get();
  const auto& exclude_rules = settings.ExcludeFilterRules.Get();
  const auto& include_rules = settings.IncludeFilterRules.Get();
  parts.customExcludeInUse = settings.UseExcludeFilter.Get() && !exclude_rules.empty();
  parts.customIncludeInUse = settings.UseIncludeFilter.Get() && !include_rules.empty();
  if (parts.customExcludeInUse || parts.customIncludeInUse) parts.mode = transfer_mode;

  const std::wstring schema_path = data_folder + L"filters.xsd";
  parts.predefinedInclude = PredefinedFileNetwork(data_folder + include_document_name, schema_path,
                                                  true, L"PredefinedInclude");
  parts.predefinedExclude = PredefinedFileNetwork(data_folder + exclude_document_name, schema_path,
                                                  false, L"PredefinedExclude");
  VELTA_FILTER_LOG(400) << "FileChangedFilter include filter size = " << include_rules.size();
  if (parts.customIncludeInUse)
    parts.customInclude = MakeFileChangeFilter(include_rules.items(), L"CustomInclude", true);
  VELTA_FILTER_LOG(400) << "FileChangedFilter exclude filter size = " << exclude_rules.size();
  if (parts.customExcludeInUse)
    parts.customExclude = MakeFileChangeFilter(exclude_rules.items(), L"CustomExclude", false);

  mode_ = parts.mode;
  customIncludeInUse_ = parts.customIncludeInUse;
  customExcludeInUse_ = parts.customExcludeInUse;
  customInclude_ = std::move(parts.customInclude);
  customExclude_ = std::move(parts.customExclude);
  predefinedInclude_ = std::move(parts.predefinedInclude);
  predefinedExclude_ = std::move(parts.predefinedExclude);
}

FileChangedFilter::~FileChangedFilter() = default;

void FileChangedFilter::CreateFacts(FileChangeFacts& facts,
                                    const Messages::FileChanged& message) const {
  facts.filePath = message.file().file_path();
  facts.header = system_audit::convertor::to_hex_wstring(message.file().file_header());
  facts.prevFilePath = message.previous_path();
  facts.operation = message.operation();
  if (facts.operation == Messages::kFileDeleteAtReboot) {
    facts.operation = Messages::kFileDeleted;
    facts.deleteAfterReboot = true;
  }
  // The sensor's open flags are not compared: every mask condition is met.
  facts.openFlags = 0xFFFFFFFFu;

  const auto& process = message.process();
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
  if ((image.sigflags() & 0x5) != 0) {
    const auto [subject, issuer] = VELTA::util::ParseCertificateChains(image.certificate_chains());
    facts.subject = subject;
    facts.issuer = issuer;
    VELTA_FILTER_LOG(500) << "FileChangedFilter: Subject: " << facts.subject
                          << ", Issuer: " << facts.issuer;
  }
}

bool FileChangedFilter::IsFiltered(const Messages::FileChanged& message) const {
  FileChangeFacts facts;
  if (mode_ == EventTransferMode::Filtered) {
    VELTA_FILTER_LOG(500) << "FileChangedFilter::IsFiltered filtered = : " << 1
                          << " excludeFilter = " << (customExcludeInUse_ ? 1 : 0)
                          << " includeFilter = " << (customIncludeInUse_ ? 1 : 0);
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
  CreateFacts(facts, message);
  bool result = predefinedInclude_ && !predefinedInclude_->IsMatched(facts);
  if (!result && predefinedExclude_) result = predefinedExclude_->IsMatched(facts);
  VELTA_FILTER_LOG(500) << "FileChangedFilter::IsFiltered filtered by predefined filters: filtered="
                        << FileTrueFalse(result);
  return result;
}

}  // namespace VELTA::BL::Filters
