/*
 * Converts SIDs between their text, binary and in-memory forms, and builds the ones the system
 * needs. Well-known accounts are constants, while service and machine SIDs are computed from a
 * hash of a name, so the same name gives the same SID without anything being stored. On top of the
 * machine SID, Unix user ids map to account SIDs and back; group ids use an authority of their
 * own. The parsers write their output only on success.
 */
#include "platform/security/sid.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <cwctype>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"

namespace platform::security {

namespace {

constexpr std::uint64_t kNtAuthority = 5;
// Added to a uid to form the last sub-authority: uid 1000 becomes 2000.
constexpr DWORD kUserRidBase = 1000;
constexpr std::uint64_t kUnixAuthority = 22;

Sid MakeSid(std::uint64_t authority, std::initializer_list<DWORD> subs) {
  Sid sid;
  sid.authority = authority;
  sid.sub_authorities.assign(subs);
  return sid;
}

// Reads decimal, or hexadecimal after 0x, and refuses empty text, stray characters and values
// above max.
bool ParseNumber(std::wstring_view text, std::uint64_t max, std::uint64_t* value) {
  if (text.empty()) return false;
  int base = 10;
  // At least one digit must follow the prefix; a bare "0x" is read as decimal and fails at the x.
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t v = 0;
  for (wchar_t c : text) {
    unsigned digit;
    if (c >= L'0' && c <= L'9') {
      digit = static_cast<unsigned>(c - L'0');
    } else if (base == 16 && std::iswxdigit(static_cast<wint_t>(c))) {
      digit = static_cast<unsigned>(std::towlower(static_cast<wint_t>(c)) - L'a' + 10);
    } else {
      return false;
    }
    // Tested before multiplying, so v can neither overflow nor pass max. With max 255 and v 25,
    // digit 5 passes since 250 / 10 is 25, but digit 6 fails since 249 / 10 is 24.
    if (v > (max - digit) / static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + digit;
  }
  *value = v;
  return true;
}

// 32 bytes hold a SHA-256 digest; SHA-1 fills the first 20 and the rest stay zero.
std::array<BYTE, 32> Sha(const EVP_MD* md, const void* data, std::size_t size) {
  std::array<BYTE, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data, size, out.data(), &len, md, nullptr);
  return out;
}

DWORD LoadLe32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
         (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

struct Alias {
  const wchar_t* name;
  Sid (*make)();
};

// Holds functions rather than SIDs, so a SID is built only when its alias matches.
const Alias kAliases[] = {
    {L"SY", LocalSystemSid},   {L"LS", LocalServiceSid},          {L"NS", NetworkServiceSid},
    {L"WD", EveryoneSid},      {L"AU", AuthenticatedUsersSid},    {L"IU", InteractiveSid},
    {L"SU", ServiceLogonSid},  {L"BA", BuiltinAdministratorsSid}, {L"BU", BuiltinUsersSid},
    {L"BG", BuiltinGuestsSid}, {L"OW", OwnerRightsSid},
};

}  // namespace

bool IsValidSid(const Sid& sid) {
  // The authority has six bytes in the binary form, hence the 48-bit limit.
  return sid.revision == 1 && sid.authority < (std::uint64_t{1} << 48) &&
         sid.sub_authorities.size() <= kMaxSubAuthorities;
}

// Aliases are tried first and match in upper case only; the S of a numeric SID may be in either
// case.
DWORD ConvertStringSidToSid(std::wstring_view text, Sid* sid) {
  for (const Alias& alias : kAliases) {
    if (text == alias.name) {
      *sid = alias.make();
      return ERROR_SUCCESS;
    }
  }
  if (text.size() < 4 || (text[0] != L'S' && text[0] != L's') || text[1] != L'-')
    return ERROR_INVALID_SID;
  text.remove_prefix(2);
  std::vector<std::wstring_view> parts;
  while (true) {
    // A doubled or trailing dash yields an empty part, which ParseNumber then refuses.
    auto dash = text.find(L'-');
    parts.push_back(text.substr(0, dash));
    if (dash == std::wstring_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  // The first two parts are revision and authority, the rest sub-authorities. "S-1-5" has none and
  // is accepted.
  if (parts.size() < 2 || parts.size() - 2 > kMaxSubAuthorities) return ERROR_INVALID_SID;
  std::uint64_t revision = 0, authority = 0;
  if (!ParseNumber(parts[0], 0xFF, &revision) || revision != 1) return ERROR_INVALID_SID;
  if (!ParseNumber(parts[1], (std::uint64_t{1} << 48) - 1, &authority)) return ERROR_INVALID_SID;
  Sid result;
  result.authority = authority;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::uint64_t value = 0;
    if (!ParseNumber(parts[i], 0xFFFFFFFFu, &value)) return ERROR_INVALID_SID;
    result.sub_authorities.push_back(static_cast<DWORD>(value));
  }
  *sid = std::move(result);
  return ERROR_SUCCESS;
}

std::wstring ConvertSidToStringSid(const Sid& sid) {
  // Digits written here: a token's SID is turned to text on every process
  // event, and std::to_wstring goes through the wide printf per number.
  std::wstring text;
  // Each sub-authority takes at most a dash and ten digits.
  text.reserve(16 + 11 * sid.sub_authorities.size());
  auto decimal = [&text](std::uint64_t value) {
    // The largest 64-bit value has 20 decimal digits. They are written from the end backwards,
    // lowest first.
    wchar_t digits[20];
    wchar_t* const end = digits + 20;
    wchar_t* at = end;
    // Runs at least once, so zero comes out as "0".
    do {
      *--at = static_cast<wchar_t>(L'0' + value % 10);
      value /= 10;
    } while (value != 0);
    text.append(at, end);
  };
  text += L"S-";
  decimal(sid.revision);
  text += L'-';
  // Authorities of 2^32 and above are written in hexadecimal, which ParseNumber reads back through
  // its 0x prefix.
  if (sid.authority >= (std::uint64_t{1} << 32)) {
    wchar_t hex[32];
    std::swprintf(hex, 32, L"0x%012llX", static_cast<unsigned long long>(sid.authority));
    text += hex;
  } else {
    decimal(sid.authority);
  }
  for (DWORD sub : sid.sub_authorities) {
    text += L'-';
    decimal(sub);
  }
  return text;
}

// The authority goes out high byte first but the sub-authorities low byte first. S-1-5-18 becomes
// 01 01 00 00 00 00 00 05 12 00 00 00.
std::vector<BYTE> SidToBinary(const Sid& sid) {
  std::vector<BYTE> out;
  out.push_back(sid.revision);
  out.push_back(static_cast<BYTE>(sid.sub_authorities.size()));
  for (int shift = 40; shift >= 0; shift -= 8)
    out.push_back(static_cast<BYTE>(sid.authority >> shift));
  for (DWORD sub : sid.sub_authorities) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<BYTE>(sub >> shift));
  }
  return out;
}

DWORD SidFromBinary(const BYTE* data, std::size_t size, Sid* sid) {
  if (data == nullptr || size < 8 || data[0] != 1 || data[1] > kMaxSubAuthorities)
    return ERROR_INVALID_SID;
  std::size_t count = data[1];
  // Bytes beyond the counted sub-authorities are ignored, so size may be larger than the SID.
  if (size < 8 + 4 * count) return ERROR_INVALID_SID;
  Sid result;
  result.authority = 0;
  result.sub_authorities.reserve(count);
  for (int i = 2; i < 8; ++i) result.authority = (result.authority << 8) | data[i];
  for (std::size_t i = 0; i < count; ++i)
    result.sub_authorities.push_back(LoadLe32(data + 8 + 4 * i));
  *sid = std::move(result);
  return ERROR_SUCCESS;
}

Sid LocalSystemSid() {
  return MakeSid(kNtAuthority, {18});
}
Sid LocalServiceSid() {
  return MakeSid(kNtAuthority, {19});
}
Sid NetworkServiceSid() {
  return MakeSid(kNtAuthority, {20});
}
Sid EveryoneSid() {
  return MakeSid(1, {0});
}
// S-1-3-4, a placeholder AccessCheck compares entries with; it applies them to whoever owns the
// object.
Sid OwnerRightsSid() {
  return MakeSid(3, {4});
}
Sid AuthenticatedUsersSid() {
  return MakeSid(kNtAuthority, {11});
}
Sid InteractiveSid() {
  return MakeSid(kNtAuthority, {4});
}
Sid ServiceLogonSid() {
  return MakeSid(kNtAuthority, {6});
}
Sid BuiltinAdministratorsSid() {
  return MakeSid(kNtAuthority, {32, 544});
}
Sid BuiltinUsersSid() {
  return MakeSid(kNtAuthority, {32, 545});
}
Sid BuiltinGuestsSid() {
  return MakeSid(kNtAuthority, {32, 546});
}

Sid ServiceSid(std::wstring_view service_name) {
  // Upper-cased first, so the spelling of a service name in either case gives the same SID.
  std::vector<std::uint8_t> bytes = Utf16LeEncode(ToUpper(service_name));
  auto digest = Sha(EVP_sha1(), bytes.data(), bytes.size());
  Sid sid;
  sid.authority = kNtAuthority;
  sid.sub_authorities.push_back(80);
  // The 20-byte SHA-1 digest supplies exactly five sub-authorities after the 80.
  for (int i = 0; i < 5; ++i) sid.sub_authorities.push_back(LoadLe32(digest.data() + 4 * i));
  return sid;
}

// Derived from the computer name on each call, so renaming the computer changes this SID and the
// account SIDs built on it. SIDs saved earlier then no longer match in MachineAccountRid.
Sid MachineDomainSid() {
  std::string name = WideToUtf8(GetComputerName());
  auto digest = Sha(EVP_sha256(), name.data(), name.size());
  return MakeSid(kNtAuthority, {21, LoadLe32(digest.data()), LoadLe32(digest.data() + 4),
                                LoadLe32(digest.data() + 8)});
}

Sid MachineAccountSid(DWORD rid) {
  Sid sid = MachineDomainSid();
  sid.sub_authorities.push_back(rid);
  return sid;
}

// Accepts a SID with the machine's four sub-authorities and exactly one more, which it returns.
std::optional<DWORD> MachineAccountRid(const Sid& sid) {
  const Sid domain = MachineDomainSid();
  // The size is compared before std::equal runs, which would otherwise read past the end of a
  // shorter SID.
  if (sid.authority != domain.authority ||
      sid.sub_authorities.size() != domain.sub_authorities.size() + 1 ||
      !std::equal(domain.sub_authorities.begin(), domain.sub_authorities.end(),
                  sid.sub_authorities.begin()))
    return std::nullopt;
  return sid.sub_authorities.back();
}

Sid SidFromUid(std::uint32_t uid) {
  // Root is the local system account, not an account of the machine.
  if (uid == 0) return LocalSystemSid();
  return MachineAccountSid(kUserRidBase + uid);
}

Sid SidFromGid(std::uint32_t gid) {
  // Gid 100 becomes S-1-22-2-100, independent of the computer name.
  return MakeSid(kUnixAuthority, {2, gid});
}

// Reverses SidFromUid: the system SID gives 0, and a machine account ending in 2000 gives uid
// 1000.
std::optional<std::uint32_t> UidFromSid(const Sid& sid) {
  if (sid == LocalSystemSid()) return 0u;
  const auto rid = MachineAccountRid(sid);
  // Lower RIDs stand for no uid, and the subtraction would wrap.
  if (!rid || *rid < kUserRidBase) return std::nullopt;
  return *rid - kUserRidBase;
}

std::optional<std::uint32_t> GidFromSid(const Sid& sid) {
  // The size test comes first because the sub-authorities are then indexed.
  if (sid.authority == kUnixAuthority && sid.sub_authorities.size() == 2 &&
      sid.sub_authorities[0] == 2) {
    return sid.sub_authorities[1];
  }
  return std::nullopt;
}

}  // namespace platform::security
