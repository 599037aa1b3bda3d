/*
 * Maps attribute paths of an account to a stored account record. One table drives both the
 * existence check and the field choice, and flags, security type and group names each get their
 * own conversion into a term value.
 */
#include "tool/system_audit/ioc/terms/user_item.h"

#include "tool/system_audit/convertor.h"

namespace system_audit::ioc::terms {

namespace {

// The index of a path here is its case number in attribute(); keep the two in step when adding
// one.
constexpr std::wstring_view kUserPaths[] = {
    L"UserItem/Username",        L"UserItem/fullname",   L"UserItem/description",
    L"UserItem/homedirectory",   L"UserItem/scriptpath", L"UserItem/SecurityID",
    L"UserItem/SecurityType",    L"UserItem/LastLogin",  L"UserItem/grouplist/groupname",
    L"UserItem/disabled",        L"UserItem/lockedout",  L"UserItem/passwordrequired",
    L"UserItem/userpasswordage",
};

std::wstring UserFlagText(bool set) {
  // Flags are reported as the words true and false, so a condition on them compares text and not a
  // number.
  return set ? L"true" : L"false";
}

}  // namespace

std::wstring user_item::name() const {
  return L"UserItem";
}

term_value user_item::attribute(const std::wstring& path) const {
  const auto& r = record_;
  switch (find_path(path, kUserPaths).value_or(~std::size_t{0})) {
    case 0:
      return make_text_value(r.name);
    case 1:
      return make_text_value(r.full_name);
    case 2:
      return make_text_value(r.description);
    case 3:
      return make_text_value(r.home_directory);
    case 4:
      return make_text_value(r.script_path);
    case 5:
      return make_text_value(r.sid);
    case 6:
      return make_text_value(convertor::sid_type_to_string(static_cast<int>(r.sid_type)));
    case 7:
      // Passed on as stored, with no time conversion at this point.
      return make_int64_value(r.last_logon);
    case 8:
      // The one attribute with several values: all group names go into a single list value instead
      // of nested terms.
      return make_text_list_value(r.groups);
    case 9:
      return make_text_value(UserFlagText(r.disabled));
    case 10:
      return make_text_value(UserFlagText(r.locked_out));
    case 11:
      return make_text_value(UserFlagText(r.password_required));
    case 12:
      return make_uint32_value(r.password_age);
    default:
      throw_unknown_attribute();
  }
}

bool user_item::exists(const std::wstring& path) const {
  return find_path(path, kUserPaths).has_value();
}

}  // namespace system_audit::ioc::terms
