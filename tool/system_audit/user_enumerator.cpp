#include "tool/system_audit/user_enumerator.h"

#include <exception>

#include "platform/security/account.h"
#include "platform/security/netapi.h"
#include "platform/security/well_known_sid.h"
#include "tool/system/winapi_service.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/logger.h"

namespace system_audit {

namespace {

namespace sec = platform::security;

constexpr DWORD UF_ACCOUNTDISABLE = 0x0002;
constexpr DWORD UF_LOCKOUT = 0x0010;
constexpr DWORD UF_PASSWD_NOTREQD = 0x0020;
constexpr DWORD kGroupPage = 1000;
constexpr std::uint32_t kLastWellKnownSidType = 107;

// Frees a block of the network management calls.
struct net_buffer {
  BYTE* data = nullptr;
  ~net_buffer() {
    if (data != nullptr) sec::NetApiBufferFree(data);
  }
  template <class T>
  T* as() const {
    return reinterpret_cast<T*>(data);
  }
};

std::wstring Text(const wchar_t* text) {
  return text != nullptr ? std::wstring(text) : std::wstring();
}

// The text of a binary SID inside a returned block: revision, count, the
// six authority bytes, then the count's sub-authorities.
std::wstring BinarySidText(const void* sid) {
  if (sid == nullptr) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  const std::size_t size = 8 + std::size_t{4} * bytes[1];
  return convertor::sid_to_string(convertor::byte_list(bytes, bytes + size));
}

std::uint32_t LocalGroupSidType(const std::wstring& sid_text) {
  sec::Sid sid;
  if (sec::ConvertStringSidToSid(sid_text, &sid) != ERROR_SUCCESS) return sec::SidTypeGroup;
  for (std::uint32_t type = 0; type <= kLastWellKnownSidType; ++type)
    if (sec::IsWellKnownSid(sid, static_cast<sec::WELL_KNOWN_SID_TYPE>(type)))
      return sec::SidTypeWellKnownGroup;
  return sec::SidTypeGroup;
}

void AppendUsers(std::vector<user_account>& accounts) {
  DWORD resume = 0;
  for (;;) {
    net_buffer page;
    DWORD read = 0, total = 0;
    const DWORD resumed_from = resume;
    const DWORD status = sec::NetUserEnum(nullptr, 0, sec::FILTER_NORMAL_ACCOUNT, &page.data,
                                          sec::MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (status != sec::NERR_Success && status != ERROR_MORE_DATA) return;
    for (DWORD i = 0; i < read && page.data != nullptr; ++i) {
      net_buffer info;
      const wchar_t* name = page.as<sec::USER_INFO_0>()[i].usri0_name;
      if (sec::NetUserGetInfo(nullptr, name, 4, &info.data) != sec::NERR_Success ||
          info.data == nullptr)
        continue;
      const auto* user = info.as<sec::USER_INFO_4>();
      try {
        user_account account;
        account.name = Text(user->usri4_name);
        account.sid = BinarySidText(user->usri4_user_sid);
        account.full_name = get_account_name(account.sid, account.sid_type);
        account.description = Text(user->usri4_comment);
        account.home_directory = Text(user->usri4_home_dir);
        account.script_path = Text(user->usri4_script_path);
        account.groups = get_user_local_groups(account.name);
        account.last_logon = user->usri4_last_logon;
        account.disabled = (user->usri4_flags & UF_ACCOUNTDISABLE) != 0;
        account.locked_out = (user->usri4_flags & UF_LOCKOUT) != 0;
        account.password_required = (user->usri4_flags & UF_PASSWD_NOTREQD) == 0;
        account.password_age = user->usri4_password_age;
        accounts.push_back(std::move(account));
      } catch (const std::exception&) {
        // A user whose SID cannot be read is left out.
      }
    }
    // A page that does not move the resume handle would be asked for again
    // and again.
    if (status != ERROR_MORE_DATA || resume == resumed_from) return;
  }
}

void AppendGlobalGroups(std::vector<user_account>& accounts) {
  DWORD index = 0;
  for (;;) {
    void* block = nullptr;
    DWORD returned = 0;
    const DWORD status = sec::NetQueryDisplayInformation(
        nullptr, 3, index, kGroupPage, sec::MAX_PREFERRED_LENGTH, &returned, &block);
    net_buffer page{static_cast<BYTE*>(block)};
    if (status != sec::NERR_Success && status != ERROR_MORE_DATA) return;
    const auto* groups = page.as<sec::NET_DISPLAY_GROUP>();
    for (DWORD i = 0; i < returned && groups != nullptr; ++i) {
      net_buffer info;
      if (sec::NetGroupGetInfo(nullptr, groups[i].grpi3_name, 3, &info.data) != sec::NERR_Success ||
          info.data == nullptr)
        continue;
      const auto* group = info.as<sec::GROUP_INFO_3>();
      try {
        user_account account;
        account.name = Text(group->grpi3_name);
        account.sid = BinarySidText(group->grpi3_group_sid);
        account.full_name = get_account_name(account.sid, account.sid_type);
        account.description = Text(group->grpi3_comment);
        account.disabled = (group->grpi3_attributes & (sec::SE_GROUP_ENABLED_BY_DEFAULT_ATTRIBUTE |
                                                       sec::SE_GROUP_ENABLED_ATTRIBUTE)) == 0;
        accounts.push_back(std::move(account));
      } catch (const std::exception&) {
        // A group whose SID cannot be read is left out.
      }
    }
    if (status != ERROR_MORE_DATA || returned == 0 || groups == nullptr) return;
    // The next page starts after the last group of this one; an answer that
    // does not move on ends the list rather than repeat itself for ever.
    const DWORD next = groups[returned - 1].grpi3_next_index;
    if (next <= index) return;
    index = next;
  }
}

void AppendLocalGroups(std::vector<user_account>& accounts) {
  DWORD resume = 0;
  for (;;) {
    net_buffer page;
    DWORD read = 0, total = 0;
    const DWORD resumed_from = resume;
    const DWORD status = sec::NetLocalGroupEnum(nullptr, 1, &page.data, sec::MAX_PREFERRED_LENGTH,
                                                &read, &total, &resume);
    if (status != sec::NERR_Success && status != ERROR_MORE_DATA) return;
    for (DWORD i = 0; i < read && page.data != nullptr; ++i) {
      const auto& group = page.as<sec::LOCALGROUP_INFO_1>()[i];
      user_account account;
      account.name = Text(group.lgrpi1_name);
      try {
        std::wstring domain;
        account.sid = winapi::lookup_account_sid(account.name, domain);
      } catch (const std::exception& e) {
        // One group without a SID must not cost the users and groups read.
        logger().stream(200) << "unable to get group sid: " << e.what();
        continue;
      }
      std::uint32_t looked_up_type = 0;
      account.full_name = get_account_name(account.sid, looked_up_type);
      account.sid_type = LocalGroupSidType(account.sid);
      account.description = Text(group.lgrpi1_comment);
      accounts.push_back(std::move(account));
    }
    if (status != ERROR_MORE_DATA || resume == resumed_from) return;
  }
}

}  // namespace

std::wstring get_account_name(const std::wstring& sid, std::uint32_t& sid_type) {
  try {
    const auto account = winapi::lookup_sid_account(sid);
    sid_type = static_cast<std::uint32_t>(account.sid_type);
    return account.domain.empty() ? account.name : account.domain + L"\\" + account.name;
  } catch (const std::exception& e) {
    logger().stream(200) << "unable to get user name: " << e.what();
    return sid;
  }
}

std::vector<std::wstring> get_user_local_groups(const std::wstring& user) {
  std::vector<std::wstring> names;
  net_buffer page;
  DWORD read = 0, total = 0;
  const DWORD status =
      sec::NetUserGetLocalGroups(nullptr, user.c_str(), 0, sec::LG_INCLUDE_INDIRECT, &page.data,
                                 sec::MAX_PREFERRED_LENGTH, &read, &total);
  if (status != sec::NERR_Success && status != ERROR_MORE_DATA) return names;
  // The call has no resume handle: asking again would bring the same page,
  // so a partial answer is taken as it is.
  for (DWORD i = 0; i < read && page.data != nullptr; ++i)
    names.push_back(Text(page.as<sec::LOCALGROUP_USERS_INFO_0>()[i].lgrui0_name));
  return names;
}

std::vector<user_account> user_enumerator::enumerate() {
  std::vector<user_account> accounts;
  AppendUsers(accounts);
  AppendGlobalGroups(accounts);
  AppendLocalGroups(accounts);
  return accounts;
}

}  // namespace system_audit
