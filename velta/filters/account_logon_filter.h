// The account-logon rule networks and the logon-session filter: conjunction
// rules of the AccountLogon section or of the "//Filters/LogonSession"
// documents compiled into an include and an exclude network, and the decision
// whether an account logon event is dropped. Immutable once built.
#pragma once

#include <memory>
#include <string>

#include "settings/settings_ser/account_logon_settings.h"

namespace VELTA::Messages {
class AccountLogon;
}

namespace VELTA::BL {

// The facts of one logon; owned by the caller for one match. An empty field
// is matched as the undefined marker.
struct AccountLogonFacts {
  std::wstring logonType;
  std::wstring targetUserName;
  std::wstring targetUserSid;
  std::wstring ipAddress;
  std::wstring path;
  std::wstring cmdline;
  std::wstring descr;
  std::wstring oname;
  std::wstring product;
  std::wstring version;
  std::wstring subject;
  std::wstring issuer;
  std::wstring md5;
  std::wstring sha256;
};

using LogonRules = Settings::RecordList<Settings::ConjunctionExpression>;

class AccountLogonFilter {
 public:
  // The rule operand compared through the shared wildcard predicate; every
  // other operand compares the whole text exactly.
  static constexpr std::int32_t kWildcardOperand = 6;

  // Both networks from the effective IncludeFilter and ExcludeFilter lists.
  // Use std::make_shared.
  explicit AccountLogonFilter(const Settings::AccountLogonSettings& settings);
  ~AccountLogonFilter();
  AccountLogonFilter(const AccountLogonFilter&) = delete;
  AccountLogonFilter& operator=(const AccountLogonFilter&) = delete;

  // The filter of an include and an exclude document validated against the
  // schema; none, with a level-200 line naming the file, when either fails.
  static std::shared_ptr<AccountLogonFilter> FromFiles(const std::wstring& include_path,
                                                       const std::wstring& exclude_path,
                                                       const std::wstring& schema_path);
  // Appends the document's rules; throws error::HresultException (source
  // "accountlogonfilter") or the loader's exception on failure.
  static void LoadRules(const std::wstring& path, const std::wstring& schema_path,
                        LogonRules& rules);

  // True when the event passes: included (or no include rule) and not
  // excluded. Safe from several threads.
  bool Match(const AccountLogonFacts& facts) const;

  std::size_t IncludeCount() const;
  std::size_t ExcludeCount() const;

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

}  // namespace VELTA::BL

namespace VELTA::BL::Filters {

// The filter of section 17: either the settings' rules (UseFilter on) or the
// two predefined documents decide, never both.
class LogonSessionFilter {
 public:
  // Reads data folder + the document names against data folder +
  // "filters.xsd"; documents that cannot be read give a filter without rules.
  // An exception of the rule engine leaves the constructor.
  LogonSessionFilter(const Settings::AccountLogonSettings& settings,
                     const std::wstring& include_document_name,
                     const std::wstring& exclude_document_name, const std::wstring& data_folder);
  ~LogonSessionFilter();
  LogonSessionFilter(const LogonSessionFilter&) = delete;
  LogonSessionFilter& operator=(const LogonSessionFilter&) = delete;

  // True: the event is dropped.
  bool IsFiltered(const Messages::AccountLogon& message) const;
  static void CreateFacts(AccountLogonFacts& facts, const Messages::AccountLogon& message);

  bool UsesCustomRules() const { return useCustom_; }

 private:
  bool useCustom_ = false;
  std::shared_ptr<AccountLogonFilter> custom_;
  std::shared_ptr<AccountLogonFilter> predefined_;
};

}  // namespace VELTA::BL::Filters
