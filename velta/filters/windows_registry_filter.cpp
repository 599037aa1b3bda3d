#include "velta/filters/windows_registry_filter.h"

#include <stdexcept>

#include "platform/base/text.h"
#include "tool/system/util.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/messages/registry_messages.h"

namespace VELTA::BL::Filters {

namespace {

const char* RegistryTrueFalse(bool value) {
  return value ? "true" : "false";
}

bool Matches(const std::unique_ptr<WinRegistryFilter>& filter, const WinRegistryFacts& facts) {
  return filter && filter->IsMatched(facts);
}

}  // namespace

WindowsRegistryFilter::WindowsRegistryFilter(
    const Settings::WindowsRegistryOperationNotificationSettings& settings,
    const std::wstring& include_document_name, const std::wstring& exclude_document_name,
    const std::wstring& data_folder)
    : FilterNetworks(settings, include_document_name, exclude_document_name, data_folder,
                     nullptr, "WindowsRegistryFilter", &WinRegistryFilter::LoadRules,
                     [](const auto& rules, const wchar_t* name, bool) {
                       return MakeWinRegistryFilter(rules, name);
                     }) {}

WindowsRegistryFilter::~WindowsRegistryFilter() = default;

WinRegistryFacts WindowsRegistryFilter::CreateFacts(
    const Messages::WindowsRegistryOperation& message) const {
  const auto& process = message.process();
  if (!process) throw std::invalid_argument("WindowsRegistryFilter: message without process");
  const Messages::RegistryOperationInfo& info = message.info();
  WinRegistryFacts facts;
  facts.keyPath = platform::ToUpper(info.KeyPath);
  facts.valueName = platform::ToUpper(info.ValueName);
  facts.prevKeyPath = platform::ToUpper(info.PrevKeyPath);
  if (!info.OldValue.empty()) facts.prevValue = WinRegistryFilter::ValueFactText(info.OldValue);
  if (!info.NewValue.empty()) facts.value = WinRegistryFilter::ValueFactText(info.NewValue);
  facts.type = info.NewValueType;
  facts.prevType = info.OldValueType;
  facts.operation = info.Operation;
  facts.path = process->image_path();
  facts.sha256 = system_audit::convertor::to_hex_wstring(process->image_hash_sha256());
  facts.md5 = system_audit::convertor::to_hex_wstring(process->image_hash_md5());
  facts.cmdline = VELTA::util::RemoveQuotes(process->command_line());
  const system_audit::image_info image = process->image();
  facts.descr = image.file_description();
  facts.oname = image.original_file_name();
  facts.product = image.product_name();
  facts.version = image.file_version_string();
  Filter::ReadImageSigner(image, facts.subject, facts.issuer,
                          {"", "WindowsRegistryFilter: Subject: ", ", Issuer: "});
  return facts;
}

bool WindowsRegistryFilter::IsFiltered(const Messages::WindowsRegistryOperation& message) const {
  bool result = false;
  if (mode_ == EventTransferMode::Filtered) {
    VELTA_FILTER_LOG(500) << "WindowsRegistryFilter::IsFiltered filtered = : " << 1
                          << " excludeFilter = " << (customExcludeInUse_ ? 1 : 0)
                          << " includeFilter = " << (customIncludeInUse_ ? 1 : 0);
    const WinRegistryFacts facts = CreateFacts(message);
    if (customIncludeInUse_) {
      if (!Matches(customInclude_, facts)) return true;
      VELTA_FILTER_LOG(500) << "WindowsRegistryFilter::IsFiltered filtered by include";
      if (customExcludeInUse_ && Matches(customExclude_, facts)) {
        VELTA_FILTER_LOG(500) << "WindowsRegistryFilter::IsFiltered filtered by exclude";
        result = true;
      }
      return result;
    }
    result = predefinedInclude_ && !predefinedInclude_->IsMatched(facts);
    if (!result && Matches(customExclude_, facts)) {
      VELTA_FILTER_LOG(500)
          << "WindowsRegistryFilter::IsFiltered filtered by exclude after predefined include";
      result = true;
    } else if (!result && predefinedExclude_) {
      result = predefinedExclude_->IsMatched(facts);
      VELTA_FILTER_LOG(500)
          << "WindowsRegistryFilter::IsFiltered filtered by predefined filters after custom "
             "exclude: filtered="
          << RegistryTrueFalse(result);
    }
    return result;
  }
  const WinRegistryFacts facts = CreateFacts(message);
  result = predefinedInclude_ && !predefinedInclude_->IsMatched(facts);
  if (!result && predefinedExclude_) result = predefinedExclude_->IsMatched(facts);
  VELTA_FILTER_LOG(500) << "WindowsRegistryFilter::IsFiltered filtered by predefined filters: "
                           "filtered="
                        << RegistryTrueFalse(result);
  return result;
}

}  // namespace VELTA::BL::Filters
