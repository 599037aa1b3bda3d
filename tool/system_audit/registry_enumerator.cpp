#include "tool/system_audit/registry_enumerator.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/sid.h"
#include "tool/system/error.h"
#include "tool/system/winreg.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/logger.h"

namespace system_audit {

namespace {

namespace reg = platform::registry;
namespace sec = platform::security;

constexpr const char* kWinregSource = "tool/system/winreg";
constexpr const char* kSource = "tool/system_audit/registry_enumerator";

// The owner of an open key as a string SID; "" for a descriptor without one.
std::wstring read_owner_sid(HKEY key) {
  DWORD size = 0;
  LONG e = reg::RegGetKeySecurity(key, sec::OWNER_SECURITY_INFORMATION, nullptr, &size);
  if (e != ERROR_INSUFFICIENT_BUFFER && e != ERROR_SUCCESS)
    throw winapi::last_error(static_cast<DWORD>(e), __LINE__, kSource);
  std::vector<BYTE> descriptor(size);
  e = reg::RegGetKeySecurity(key, sec::OWNER_SECURITY_INFORMATION, descriptor.data(), &size);
  if (e != ERROR_SUCCESS) throw winapi::last_error(static_cast<DWORD>(e), __LINE__, kSource);
  sec::SecurityDescriptor parts;
  if (const DWORD bad = sec::FromSelfRelative(descriptor.data(), size, &parts))
    throw winapi::last_error(bad, __LINE__, kSource);
  return parts.owner ? sec::ConvertSidToStringSid(*parts.owner) : std::wstring();
}

// One open key of the walk: its records are given when it is pushed, its
// subkeys are opened one by one from `next`.
struct open_key {
  winapi::scoped_reg_key key;
  std::wstring path;
  std::uint32_t subkeys = 0;
  DWORD next = 0;
};

class walk {
 public:
  walk(REGSAM access, const registry_enumerator::callback& on_record)
      : access_(access), on_record_(on_record) {}

  void run(const std::wstring& root) {
    const auto [root_key, subpath] = winreg::find_root_key(root);
    open_key top{winapi::scoped_reg_key(winapi::reg_open_key_checked(root_key, subpath, access_)),
                 root};
    visit(top);
    stack_.push_back(std::move(top));
    while (!stack_.empty()) step();
  }

 private:
  void step() {
    open_key& top = stack_.back();
    if (stack_.size() >= registry_enumerator::max_depth && top.subkeys != 0) {
      logger().stream(300) << "registry_enumerator::enumerate does not descend below "
                           << static_cast<unsigned>(registry_enumerator::max_depth)
                           << " levels at '" << top.path << "'";
      stack_.pop_back();
      return;
    }
    std::wstring name;
    const LONG e = winreg::enum_key_name(top.key, top.next++, name);
    if (e == ERROR_NO_MORE_ITEMS) {
      stack_.pop_back();
      return;
    }
    if (e != ERROR_SUCCESS) {
      winapi::last_error error(static_cast<DWORD>(e), 1023, kWinregSource);
      // A failure listing the subkeys of the walk's root ends the walk; of
      // any key below it, that key is given up as its parent's visit would.
      if (stack_.size() == 1) throw error;
      log_open_failure(top.path, error);
      stack_.pop_back();
      return;
    }
    open_key child;
    child.path = top.path + L"\\" + name;
    try {
      child.key.reset(winapi::reg_open_key_checked(top.key, name, access_));
      visit(child);
    } catch (const operation_canceled_error&) {
      throw;
    } catch (const std::exception& failure) {
      log_open_failure(child.path, failure);
      return;
    }
    stack_.push_back(std::move(child));
  }

  static void log_open_failure(const std::wstring& path, const std::exception& failure) {
    logger().stream(300) << "registry_enumerator::enumerate open key '" << path
                         << "' failed: " << failure.what();
  }

  // The key's own records, handed to the callback.
  void visit(open_key& key) {
    reg::RegKeyInfo info;
    if (const LONG e = reg::RegQueryInfoKey(key.key, &info))
      throw winapi::last_error(static_cast<DWORD>(e), 1112, kWinregSource);
    key.subkeys = info.subkeys;

    registry_key_info record;
    record.path = key.path;
    record.last_write_time = info.last_write_time;
    record.subkey_count = info.subkeys;
    record.value_count = info.values;

    std::optional<std::wstring> owner;
    std::string owner_failure;
    auto owner_sid = [&]() -> const std::wstring& {
      if (!owner && owner_failure.empty()) {
        try {
          owner = read_owner_sid(key.key);
        } catch (const std::exception& failure) {
          owner_failure = failure.what();
          if (owner_failure.empty()) owner_failure = "unknown error";
        }
      }
      if (!owner) throw std::runtime_error(owner_failure);
      return *owner;
    };

    if (info.values == 0) {
      try {
        record.owner_sid = owner_sid();
      } catch (const std::exception&) {
        // A key alone is still reported; its owner stays empty.
      }
      hand_over(record);
      return;
    }
    for (DWORD index = 0;; ++index) {
      std::wstring name;
      DWORD type = 0;
      std::vector<BYTE> data;
      const LONG e = reg::RegEnumValue(key.key, index, &name, &type, &data);
      if (e == ERROR_NO_MORE_ITEMS) break;
      if (e != ERROR_SUCCESS) throw winapi::last_error(static_cast<DWORD>(e), 1092, kWinregSource);
      try {
        record.owner_sid = owner_sid();
      } catch (const std::exception& failure) {
        logger().stream(300) << "registry_enumerator::enumerate query value for '" << key.path
                             << "', name=" << name << " failed: " << failure.what();
        continue;
      }
      record.value_name = std::move(name);
      record.type = static_cast<std::int32_t>(type);
      record.data.assign(data.begin(), data.end());
      hand_over(record);
    }
  }

  void hand_over(const registry_key_info& record) {
    if (!on_record_(record)) throw operation_canceled_error();
  }

  REGSAM access_;
  const registry_enumerator::callback& on_record_;
  std::vector<open_key> stack_;
};

}  // namespace

void registry_enumerator::enumerate(const std::wstring& root, const callback& on_record) {
  try {
    REGSAM access = reg::KEY_READ;
    if (winapi::is_wow64_process()) access |= reg::KEY_WOW64_64KEY;
    walk(access, on_record).run(root);
  } catch (const operation_canceled_error&) {
    logger().stream(300) << "registry_enumerator::enumerate was canceled";
  } catch (const std::exception& failure) {
    logger().stream(200) << "registry_enumerator::enumerate failed: '" << root
                         << "', e: " << failure.what();
  }
}

}  // namespace system_audit
