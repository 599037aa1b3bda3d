/*
 * Decides whether a logon event is dropped by comparing facts taken from the message with a single
 * rule filter. The constructor builds the predefined filter and, if the settings ask for it, a
 * custom one. IsFiltered picks one of the two, fills fresh facts through CreateFacts and drops the
 * event when nothing matches.
 */
#include "tool/system/util.h"
#include "tool/system_audit/convertor.h"
#include "velta/filters/account_logon_filter.h"
#include "velta/messages/logon_messages.h"

namespace VELTA::BL::Filters {

LogonSessionFilter::LogonSessionFilter(const Settings::AccountLogonSettings& settings,
                                       const std::wstring& include_document_name,
                                       const std::wstring& exclude_document_name,
                                       const std::wstring& data_folder)
    : useCustom_(settings.UseFilter.Get()) {
  // The names are appended to data_folder without a separator, so the folder has to end with one.
  auto predefined =
      AccountLogonFilter::FromFiles(data_folder + include_document_name,
                                    data_folder + exclude_document_name, data_folder + L"filters.xsd");
  std::shared_ptr<AccountLogonFilter> custom;
  if (useCustom_) custom = std::make_shared<AccountLogonFilter>(settings);
  predefined_ = std::move(predefined);
  custom_ = std::move(custom);
}

LogonSessionFilter::~LogonSessionFilter() = default;

void LogonSessionFilter::CreateFacts(AccountLogonFacts& facts,
                                     const Messages::AccountLogon& message) {
  const Messages::AccountLogon::Data& data = message.data();
  // Clears anything left from an earlier message, because the process fields below are filled only
  // when a process is known.
  facts = AccountLogonFacts{};
  facts.logonType = std::to_wstring(data.LogonType);
  facts.targetUserName = data.TargetUserName;
  facts.targetUserSid = data.TargetUserSid;
  facts.ipAddress = data.IpAddress;
  facts.path = data.ProcessName;
  if (const auto& process = message.process()) {
    // The image path of the process replaces the ProcessName set above.
    facts.path = process->image_path();
    facts.cmdline = VELTA::util::RemoveQuotes(process->command_line());
    facts.md5 = system_audit::convertor::to_hex_wstring(process->image_hash_md5());
    facts.sha256 = system_audit::convertor::to_hex_wstring(process->image_hash_sha256());
  }
}

bool LogonSessionFilter::IsFiltered(const Messages::AccountLogon& message) const {
  // The custom filter replaces the predefined one; the two are not combined.
  const std::shared_ptr<AccountLogonFilter>& filter = useCustom_ ? custom_ : predefined_;
  if (!filter) return false;
  AccountLogonFacts facts;
  CreateFacts(facts, message);
  return !filter->Match(facts);
}

}  // namespace VELTA::BL::Filters
