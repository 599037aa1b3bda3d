#include "platform/security/sddl.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/global_memory.h"
#include "platform/security/file_security.h"

namespace platform::security {

namespace {

constexpr DWORD kUnknownRevision = 1305;
// An ACL's size field is 16 bits, as on Windows.
constexpr std::size_t kMaxAclSize = 0xFFFF;
// "S-1-" + 48-bit authority + 15 sub-authorities of ten digits, with dashes.
constexpr std::size_t kMaxSidText = 4 + 20 + kMaxSubAuthorities * 11;

struct Code {
  const char* text;
  DWORD value;
};

constexpr std::array<Code, 17> kRights{{
    {"CC", 0x00000001},
    {"DC", 0x00000002},
    {"LC", 0x00000004},
    {"SW", 0x00000008},
    {"RP", 0x00000010},
    {"WP", 0x00000020},
    {"DT", 0x00000040},
    {"LO", 0x00000080},
    {"CR", 0x00000100},
    {"SD", 0x00010000},
    {"RC", 0x00020000},
    {"WD", 0x00040000},
    {"WO", 0x00080000},
    {"GA", 0x10000000},
    {"GX", 0x20000000},
    {"GW", 0x40000000},
    {"GR", 0x80000000},
}};

// The file and registry rights codes, read but never written (the generic
// codes above describe the same masks bit by bit).
constexpr std::array<Code, 25> kReadRights{{
    {"CC", 0x00000001}, {"DC", 0x00000002}, {"LC", 0x00000004}, {"SW", 0x00000008},
    {"RP", 0x00000010}, {"WP", 0x00000020}, {"DT", 0x00000040}, {"LO", 0x00000080},
    {"CR", 0x00000100}, {"SD", 0x00010000}, {"RC", 0x00020000}, {"WD", 0x00040000},
    {"WO", 0x00080000}, {"GA", 0x10000000}, {"GX", 0x20000000}, {"GW", 0x40000000},
    {"GR", 0x80000000}, {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116},
    {"FX", 0x001200A0}, {"KA", 0x000F003F}, {"KR", 0x00020019}, {"KW", 0x00020006},
    {"KX", 0x00020019},
}};

constexpr std::array<Code, 5> kAceFlags{{
    {"OI", 0x01},
    {"CI", 0x02},
    {"NP", 0x04},
    {"IO", 0x08},
    {"ID", 0x10},
}};

struct Alias {
  const char* text;
  Sid (*make)();
};

constexpr std::array<Alias, 10> kAliases{{
    {"SY", LocalSystemSid},
    {"BA", BuiltinAdministratorsSid},
    {"BU", BuiltinUsersSid},
    {"IU", InteractiveSid},
    {"SU", ServiceLogonSid},
    {"WD", EveryoneSid},
    {"AU", AuthenticatedUsersSid},
    {"LS", LocalServiceSid},
    {"NS", NetworkServiceSid},
    {"OW", OwnerRightsSid},
}};

// An account field: an alias or an "S-1-..." text.
bool ParseSid(std::string_view text, Sid* sid) {
  if (text.size() == 2) {
    for (const auto& alias : kAliases) {
      if (text == alias.text) {
        *sid = alias.make();
        return true;
      }
    }
    return false;
  }
  if (text.size() < 5 || text.size() > kMaxSidText || text.substr(0, 4) != "S-1-") return false;
  for (char c : text) {
    if (!(c == '-' || c == 'S' || (c >= '0' && c <= '9') || c == 'x' || c == 'X' ||
          (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  }
  return ConvertStringSidToSid(std::wstring(text.begin(), text.end()), sid) == ERROR_SUCCESS;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two-letter codes one after another, each a bit of the table.
template <std::size_t N>
bool ParseCodes(std::string_view text, const std::array<Code, N>& table, DWORD* bits) {
  *bits = 0;
  if (text.size() % 2 != 0) return false;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    const std::string_view code = text.substr(at, 2);
    bool known = false;
    for (const auto& entry : table) {
      if (code == entry.text) {
        *bits |= entry.value;
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

bool ParseRights(std::string_view text, DWORD* mask) {
  *mask = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (text.size() > 10) return false;
    for (char c : text.substr(2)) {
      const int digit = HexDigit(c);
      if (digit < 0) return false;
      *mask = (*mask << 4) | static_cast<DWORD>(digit);
    }
    return true;
  }
  return ParseCodes(text, kReadRights, mask);
}

bool ParseAceFlags(std::string_view text, BYTE* flags) {
  DWORD bits = 0;
  if (!ParseCodes(text, kAceFlags, &bits)) return false;
  *flags = static_cast<BYTE>(bits);
  return true;
}

// The six ";"-separated fields of an entry's body; false for any other count.
bool SplitAceFields(std::string_view body, std::array<std::string_view, 6>* fields) {
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= body.size(); ++at) {
    if (at == body.size() || body[at] == ';') {
      if (count == fields->size()) return false;
      (*fields)[count++] = body.substr(start, at - start);
      start = at + 1;
    }
  }
  return count == fields->size();
}

// One "(type;flags;rights;object;inherited object;account)" without the brackets.
bool ParseAce(std::string_view body, Ace* ace) {
  std::array<std::string_view, 6> fields;
  if (!SplitAceFields(body, &fields)) return false;
  if (fields[0] == "A") {
    ace->type = ACCESS_ALLOWED_ACE_TYPE;
  } else if (fields[0] == "D") {
    ace->type = ACCESS_DENIED_ACE_TYPE;
  } else {
    return false;
  }
  if (!fields[3].empty() || !fields[4].empty()) return false;
  return ParseAceFlags(fields[1], &ace->flags) && ParseRights(fields[2], &ace->mask) &&
         ParseSid(fields[5], &ace->sid);
}

// A mandatory label's account: an integrity level alias or an "S-1-16-..." text.
bool ParseIntegrityLevel(std::string_view text, Sid* sid) {
  static constexpr std::array<std::pair<std::string_view, const wchar_t*>, 5> kLevels{{
      {"LW", L"S-1-16-4096"},
      {"ME", L"S-1-16-8192"},
      {"MP", L"S-1-16-8448"},
      {"HI", L"S-1-16-12288"},
      {"SI", L"S-1-16-16384"},
  }};
  for (const auto& [alias, level] : kLevels) {
    if (text == alias) return ConvertStringSidToSid(level, sid) == ERROR_SUCCESS;
  }
  return text.substr(0, 7) == "S-1-16-" && ParseSid(text, sid);
}

// The SACL after "S:": mandatory-label entries "(ML;flags;policy;;;level)",
// policy codes NW, NR and NX.
DWORD ParseLabels(std::string_view text, std::size_t* at, std::vector<Ace>* labels) {
  static constexpr std::array<Code, 3> kPolicy{{{"NW", 0x1}, {"NR", 0x2}, {"NX", 0x4}}};
  while (*at < text.size() && text[*at] == '(') {
    const std::size_t close = text.find(')', *at);
    if (close == std::string_view::npos) return ERROR_INVALID_ACL;
    const std::string_view body = text.substr(*at + 1, close - *at - 1);
    std::array<std::string_view, 6> fields;
    const bool six = SplitAceFields(body, &fields);
    // Audit entries are not kept here.
    if (body.substr(0, 3) != "ML;" && body != "ML") return ERROR_INVALID_SECURITY_DESCR;
    Ace label;
    label.type = SYSTEM_MANDATORY_LABEL_ACE_TYPE;
    if (!six || !fields[3].empty() || !fields[4].empty() ||
        !ParseAceFlags(fields[1], &label.flags) || !ParseCodes(fields[2], kPolicy, &label.mask) ||
        !ParseIntegrityLevel(fields[5], &label.sid)) {
      return ERROR_INVALID_ACL;
    }
    labels->push_back(std::move(label));
    *at = close + 1;
  }
  return ERROR_SUCCESS;
}

// The DACL after "D:": its flags, then bracketed entries up to the next part.
DWORD ParseDacl(std::string_view text, std::size_t* at, std::vector<Ace>* aces) {
  while (*at < text.size() && text[*at] != '(' && text[*at] != ':') {
    const std::string_view rest = text.substr(*at);
    if (rest.substr(0, 2) == "AI" || rest.substr(0, 2) == "AR") {
      *at += 2;
    } else if (rest[0] == 'P') {
      *at += 1;
    } else {
      break;
    }
  }
  std::size_t acl_size = 8;
  while (*at < text.size() && text[*at] == '(') {
    const std::size_t close = text.find(')', *at);
    if (close == std::string_view::npos) return ERROR_INVALID_ACL;
    Ace ace;
    if (!ParseAce(text.substr(*at + 1, close - *at - 1), &ace)) return ERROR_INVALID_ACL;
    acl_size += 8 + 8 + 4 * ace.sid.sub_authorities.size();
    if (acl_size > kMaxAclSize) return ERROR_INVALID_ACL;
    aces->push_back(std::move(ace));
    *at = close + 1;
  }
  return ERROR_SUCCESS;
}

std::string SidText(const Sid& sid) {
  for (const auto& alias : kAliases) {
    if (alias.make() == sid) return alias.text;
  }
  const std::wstring text = ConvertSidToStringSid(sid);
  return std::string(text.begin(), text.end());
}

std::string RightsText(DWORD mask) {
  std::string codes;
  DWORD covered = 0;
  for (const auto& right : kRights) {
    if (mask & right.value) {
      codes += right.text;
      covered |= right.value;
    }
  }
  if (covered == mask && mask != 0) return codes;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", mask);
  return hex;
}

}  // namespace

DWORD ParseSddl(std::string_view text, SecurityDescriptor* descriptor) {
  SecurityDescriptor parsed;
  std::size_t at = 0;
  bool seen[4] = {false, false, false, false};
  while (at < text.size()) {
    if (at + 2 > text.size() || text[at + 1] != ':') return ERROR_INVALID_SECURITY_DESCR;
    const char part = text[at];
    at += 2;
    if (part == 'O' || part == 'G') {
      bool& once = seen[part == 'O' ? 0 : 1];
      if (once) return ERROR_INVALID_SECURITY_DESCR;
      once = true;
      // The account runs up to the next "X:" part.
      std::size_t end = at;
      while (end < text.size() && !(end + 1 < text.size() && text[end + 1] == ':')) ++end;
      Sid sid;
      if (!ParseSid(text.substr(at, end - at), &sid)) return ERROR_INVALID_SECURITY_DESCR;
      (part == 'O' ? parsed.owner : parsed.group) = std::move(sid);
      at = end;
    } else if (part == 'D') {
      if (seen[2]) return ERROR_INVALID_SECURITY_DESCR;
      seen[2] = true;
      std::vector<Ace> aces;
      if (DWORD rc = ParseDacl(text, &at, &aces); rc != ERROR_SUCCESS) return rc;
      if (at < text.size() && !(at + 1 < text.size() && text[at + 1] == ':'))
        return ERROR_INVALID_ACL;
      parsed.dacl = std::move(aces);
    } else if (part == 'S') {
      if (seen[3]) return ERROR_INVALID_SECURITY_DESCR;
      seen[3] = true;
      // Linux has no integrity levels: the labels are checked and not kept.
      std::vector<Ace> labels;
      if (DWORD rc = ParseLabels(text, &at, &labels); rc != ERROR_SUCCESS) return rc;
      if (at < text.size() && !(at + 1 < text.size() && text[at + 1] == ':'))
        return ERROR_INVALID_ACL;
    } else {
      return ERROR_INVALID_SECURITY_DESCR;
    }
  }
  *descriptor = std::move(parsed);
  return ERROR_SUCCESS;
}

std::string FormatSddl(const SecurityDescriptor& descriptor, DWORD information) {
  std::string text;
  if ((information & OWNER_SECURITY_INFORMATION) && descriptor.owner)
    text += "O:" + SidText(*descriptor.owner);
  if ((information & GROUP_SECURITY_INFORMATION) && descriptor.group)
    text += "G:" + SidText(*descriptor.group);
  if ((information & DACL_SECURITY_INFORMATION) && descriptor.dacl) {
    text += "D:";
    for (const Ace& ace : *descriptor.dacl) {
      text += ace.type == ACCESS_DENIED_ACE_TYPE ? "(D;" : "(A;";
      for (const auto& flag : kAceFlags) {
        if (ace.flags & flag.value) text += flag.text;
      }
      text += ";" + RightsText(ace.mask) + ";;;" + SidText(ace.sid) + ")";
    }
  }
  return text;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(const char* text, DWORD revision,
                                                          void** descriptor, ULONG* size) {
  if (text == nullptr || descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(kUnknownRevision);
    return 0;
  }
  SecurityDescriptor parsed;
  if (DWORD rc = ParseSddl(text, &parsed); rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return 0;
  }
  const std::vector<BYTE> bytes = ToSelfRelative(parsed);
  void* block = GlobalAlloc(GMEM_FIXED, bytes.size());
  if (block == nullptr) return 0;
  std::memcpy(block, bytes.data(), bytes.size());
  *descriptor = block;
  if (size) *size = static_cast<ULONG>(bytes.size());
  return 1;
}

BOOL ConvertSecurityDescriptorToStringSecurityDescriptorA(const void* descriptor, DWORD revision,
                                                          DWORD information, char** text,
                                                          ULONG* length) {
  if (descriptor == nullptr || text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(kUnknownRevision);
    return 0;
  }
  SecurityDescriptor parsed;
  const DWORD size = SelfRelativeLength(descriptor);
  if (DWORD rc = size == 0 ? ERROR_INVALID_SECURITY_DESCR
                           : FromSelfRelative(static_cast<const BYTE*>(descriptor), size, &parsed);
      rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return 0;
  }
  const std::string formatted = FormatSddl(parsed, information);
  auto* block = static_cast<char*>(GlobalAlloc(GMEM_FIXED, formatted.size() + 1));
  if (block == nullptr) return 0;
  std::memcpy(block, formatted.c_str(), formatted.size() + 1);
  *text = block;
  if (length) *length = static_cast<ULONG>(formatted.size() + 1);
  return 1;
}

BOOL IsValidSecurityDescriptor(const void* descriptor) {
  const DWORD size = SelfRelativeLength(descriptor);
  SecurityDescriptor parsed;
  return size != 0 &&
         FromSelfRelative(static_cast<const BYTE*>(descriptor), size, &parsed) == ERROR_SUCCESS;
}

}  // namespace platform::security
