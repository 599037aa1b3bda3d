/*
 * Converts distinguished names between X.500 text and DER, and picks display strings out of
 * certificates. Text is read by a hand-written parser that yields a list of RDNs, each a list of
 * encoded attributes, which CertStrToNameW wraps in SETs and a SEQUENCE. The other direction lets
 * OpenSSL decode the name and formats its entries, regrouping them by RDN. One key table serves
 * both directions. Functions returning text share Answer for sizes and truncation, so a missing
 * value reaches their callers as an empty string.
 */
#include "platform/crypto/cert_name.h"

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/crypto/der_detail.h"
#include "platform/crypto/flat_detail.h"
#include "platform/crypto/x509_detail.h"

namespace platform::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using detail::Der;

struct NameKey {
  const wchar_t* key;  // the first key of an OID is the one written
  const char* oid;
};

constexpr NameKey kKeys[] = {
    {L"CN", "2.5.4.3"},
    {L"L", "2.5.4.7"},
    {L"O", "2.5.4.10"},
    {L"OU", "2.5.4.11"},
    {L"E", "1.2.840.113549.1.9.1"},
    {L"Email", "1.2.840.113549.1.9.1"},
    {L"C", "2.5.4.6"},
    {L"S", "2.5.4.8"},
    {L"ST", "2.5.4.8"},
    {L"STREET", "2.5.4.9"},
    {L"T", "2.5.4.12"},
    {L"Title", "2.5.4.12"},
    {L"G", "2.5.4.42"},
    {L"GivenName", "2.5.4.42"},
    {L"I", "2.5.4.43"},
    {L"Initials", "2.5.4.43"},
    {L"SN", "2.5.4.4"},
    {L"DC", "0.9.2342.19200300.100.1.25"},
    {L"SERIALNUMBER", "2.5.4.5"},
};

constexpr const char* kEmailOid = "1.2.840.113549.1.9.1";
constexpr const char* kDomainComponentOid = "0.9.2342.19200300.100.1.25";
constexpr const char* kCommonNameOid = "2.5.4.3";

// Checks the characters only, so "1..2" passes; Parse relies on DerOid giving an empty result for
// an OID it can't encode.
bool IsDottedOid(std::wstring_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) {
    return (c >= L'0' && c <= L'9') || c == L'.';
  });
}

// The OID of a key ("CN", "OID.2.5.4.3", "2.5.4.3"); empty when unknown.
std::string KeyOid(std::wstring_view key) {
  for (const auto& k : kKeys) {
    if (EqualsNoCase(key, k.key)) return k.oid;
  }
  // The prefix goes only when something follows it. A bare "OID." keeps its letters and so fails
  // the dotted test.
  if (key.size() > 4 && EqualsNoCase(key.substr(0, 4), L"OID.")) key.remove_prefix(4);
  if (IsDottedOid(key)) return WideToUtf8(key);
  return {};
}

// The PrintableString alphabet of ASN.1, which lacks '@', '&', '_' and '*' among others.
bool IsPrintable(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
         std::wstring_view(L" '()+,-./:=?").find(c) != std::wstring_view::npos;
}

// Picks the string type in a fixed order: IA5String for ASCII e-mail addresses and domain
// components, then PrintableString, then UTF8String if the flag asks for it, else BMPString.
// U+00E9 becomes 0C 02 C3 A9 with the flag and 1E 02 00 E9 without. ASCII outside the printable
// set, such as "a_b", also takes the last two routes. An empty value counts as printable and gives
// 13 00.
Der EncodeValue(const std::string& oid, const std::wstring& value, DWORD flags) {
  const bool printable = std::all_of(value.begin(), value.end(), IsPrintable);
  const bool ascii =
      std::all_of(value.begin(), value.end(), [](wchar_t c) { return c >= 0 && c < 0x80; });
  const std::string narrow = WideToUtf8(value);
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  if ((oid == kEmailOid || oid == kDomainComponentOid) && ascii) {
    return detail::DerElement(0x16, bytes(narrow));
  }
  if (printable) return detail::DerElement(0x13, bytes(narrow));
  if ((flags & CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG) != 0) {
    return detail::DerElement(0x0C, bytes(narrow));
  }
  Bytes bmp;
  for (char16_t unit : ToUtf16(value)) {
    bmp.push_back(static_cast<std::uint8_t>(unit >> 8));
    bmp.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  }
  return detail::DerElement(0x1E, bmp);
}

bool IsSpace(wchar_t c) {
  return c == L' ' || c == L'\t';
}

struct Parser {
  std::wstring_view text;
  DWORD flags = 0;
  std::size_t pos = 0;

  // One flag replaces the default pair of separators, with CRLF taking precedence over comma and
  // comma over semicolon. Under the comma flag a ';' is therefore ordinary value text.
  bool IsSeparator(wchar_t c) const {
    if ((flags & CERT_NAME_STR_CRLF_FLAG) != 0) return c == L'\r' || c == L'\n';
    if ((flags & CERT_NAME_STR_COMMA_FLAG) != 0) return c == L',';
    if ((flags & CERT_NAME_STR_SEMICOLON_FLAG) != 0) return c == L';';
    return c == L',' || c == L';';
  }
  bool IsPlus(wchar_t c) const { return c == L'+' && (flags & CERT_NAME_STR_NO_PLUS_FLAG) == 0; }
  void SkipSpaces() {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
  }

  // The relative names, each a list of encoded attributes; null with `pos`
  // at the fault.
  std::optional<std::vector<std::vector<Der>>> Parse() {
    std::vector<std::vector<Der>> rdns;
    std::vector<Der> current;
    SkipSpaces();
    // Blank text is a valid name without any RDNs, which ends up as 30 00.
    if (pos == text.size()) return rdns;
    for (;;) {
      SkipSpaces();
      const std::size_t key_start = pos;
      while (pos < text.size() && text[pos] != L'=' && !IsSeparator(text[pos])) ++pos;
      // A key must reach '=' before a separator or the end of the text. `pos` goes back to the
      // start of the key, so the caller's error pointer shows the faulty part and not where
      // scanning stopped.
      if (pos == text.size() || text[pos] != L'=') {
        pos = key_start;
        return std::nullopt;
      }
      std::wstring_view key = text.substr(key_start, pos - key_start);
      while (!key.empty() && IsSpace(key.back())) key.remove_suffix(1);
      const std::string oid = KeyOid(key);
      if (oid.empty()) {
        pos = key_start;
        return std::nullopt;
      }
      ++pos;
      SkipSpaces();
      std::wstring value;
      if (pos < text.size() && text[pos] == L'"') {
        // Inside quotes separators and '+' are plain text, and a doubled quote stands for one:
        // "a""b" reads as a"b. The opening position is kept so that an unclosed quote is reported
        // there and not at the end.
        const std::size_t quote = pos++;
        for (;;) {
          if (pos == text.size()) {
            pos = quote;
            return std::nullopt;
          }
          if (text[pos] == L'"') {
            if (pos + 1 < text.size() && text[pos + 1] == L'"') {
              value.push_back(L'"');
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          value.push_back(text[pos++]);
        }
        SkipSpaces();
      } else {
        // An unquoted value runs to the next separator or '+'. '=' and quotes after its first
        // character are taken literally, so CN=a=b has the value a=b. Trailing blanks are trimmed;
        // leading ones were skipped above.
        const std::size_t start = pos;
        while (pos < text.size() && !IsSeparator(text[pos]) && !IsPlus(text[pos])) ++pos;
        std::wstring_view raw = text.substr(start, pos - start);
        while (!raw.empty() && IsSpace(raw.back())) raw.remove_suffix(1);
        value.assign(raw);
      }
      const Der type = detail::DerOid(oid);
      if (type.empty()) return std::nullopt;
      current.push_back(detail::DerWrap({type, EncodeValue(oid, value, flags)}));
      if (pos == text.size()) {
        rdns.push_back(std::move(current));
        return rdns;
      }
      // A '+' keeps `current` open, so the next attribute joins the same RDN: "CN=a+OU=b,O=c"
      // gives two RDNs, the first with two attributes.
      if (IsPlus(text[pos])) {
        ++pos;
        continue;
      }
      // Reached with other text after a closing quote, as in "a"x; `pos` is then at the stray
      // character.
      if (!IsSeparator(text[pos])) return std::nullopt;
      rdns.push_back(std::move(current));
      // A moved-from vector has an unspecified state, so it is cleared before reuse.
      current.clear();
      // In CRLF mode a whole run of line-break characters counts as one separator, which covers
      // both "\r\n" and blank lines. In the other modes exactly one character is consumed, so
      // "CN=a,,O=b" fails at the second comma, where a key should start.
      while (pos < text.size() && IsSeparator(text[pos]) &&
             (flags & CERT_NAME_STR_CRLF_FLAG) != 0) {
        ++pos;
      }
      if ((flags & CERT_NAME_STR_CRLF_FLAG) == 0) ++pos;
      SkipSpaces();
      // A trailing separator is accepted: "CN=a," is the same name as "CN=a".
      if (pos == text.size()) return rdns;
    }
  }
};

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

NamePtr ParseName(const CERT_NAME_BLOB* blob) {
  if (blob == nullptr || (blob->pbData == nullptr && blob->cbData != 0)) return nullptr;
  const unsigned char* p = blob->pbData;
  return NamePtr(d2i_X509_NAME(nullptr, &p, static_cast<long>(blob->cbData)));
}

// An OID outside the table is written with the "OID." prefix, which KeyOid accepts when the text
// is read back. The plain OID style skips the table entirely.
std::wstring X500Key(const ASN1_OBJECT* obj, DWORD str_type) {
  const std::string oid = detail::ObjText(obj);
  if (str_type == CERT_OID_NAME_STR) return Utf8ToWide(oid);
  for (const auto& k : kKeys) {
    if (oid == k.oid) return k.key;
  }
  return L"OID." + Utf8ToWide(oid);
}

// Lists what Parse would trim or split on, along with other special characters. The empty test has
// to come first, since front() and back() need at least one character.
bool NeedsQuotes(const std::wstring& value) {
  return value.empty() || IsSpace(value.front()) || IsSpace(value.back()) ||
         value.find_first_of(L",+=\"\r\n<>#;") != std::wstring::npos;
}

// Counts include the terminating null. Without a buffer the result is the size needed; with a
// short one the text is cut and still terminated: "Example" into 4 characters gives "Exa" and
// returns 4. Empty text returns 1.
DWORD Answer(const std::wstring& text, wchar_t* out, DWORD out_size) {
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (out == nullptr || out_size == 0) return needed;
  const DWORD copied = std::min<DWORD>(out_size - 1, static_cast<DWORD>(text.size()));
  std::copy_n(text.begin(), copied, out);
  out[copied] = L'\0';
  return copied + 1;
}

struct X509Names {
  detail::X509Ptr cert;
  const X509_NAME* name = nullptr;
};

// The first value of the general names with this type (GEN_EMAIL, GEN_DNS).
std::optional<std::wstring> AltName(X509* cert, bool issuer, int type) {
  // OpenSSL hands over ownership of the decoded list, so it is freed after the loop; the text has
  // been converted into `out` by then. A null list means the extension is absent or could not be
  // decoded.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
      cert, issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return std::nullopt;
  std::optional<std::wstring> out;
  for (int i = 0; !out && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != type) continue;
    // d.ia5 is the union member for both e-mail and DNS entries. Other types store something else
    // there, so `type` must stay one of these two.
    const ASN1_IA5STRING* text = name->d.ia5;
    out = Utf8ToWide(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                      static_cast<std::size_t>(ASN1_STRING_length(text))));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// The first entry with the OID decides: if its value can't be converted the result is empty, and
// later entries with the same OID are not tried.
std::optional<std::wstring> Attribute(const X509_NAME* name, const char* oid) {
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (detail::ObjText(X509_NAME_ENTRY_get_object(entry)) == oid) return detail::EntryText(entry);
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

std::optional<std::wstring> EntryText(X509_NAME_ENTRY* entry) {
  unsigned char* utf8 = nullptr;
  // A negative size is a failure with nothing to free. Otherwise the length is used and not a
  // terminator, so embedded nulls don't cut the value.
  const int size = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (size < 0) return std::nullopt;
  std::wstring text = Utf8ToWide(
      std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size)));
  OPENSSL_free(utf8);
  return text;
}

std::optional<std::wstring> NameText(const X509_NAME* name, DWORD str_type) {
  // The low 16 bits hold the text style and the high ones the flags, so the style must be masked
  // out before it is compared.
  const DWORD kind = str_type & 0xFFFF;
  std::wstring separator = L", ";
  if ((str_type & CERT_NAME_STR_SEMICOLON_FLAG) != 0) separator = L"; ";
  if ((str_type & CERT_NAME_STR_CRLF_FLAG) != 0) separator = L"\r\n";
  std::vector<std::vector<std::wstring>> rdns;
  int last_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    auto value = EntryText(entry);
    // One value that can't be converted drops the whole name, so the caller never gets a partial
    // one.
    if (!value) return std::nullopt;
    if ((str_type & CERT_NAME_STR_NO_QUOTING_FLAG) == 0 && NeedsQuotes(*value)) {
      std::wstring quoted = L"\"";
      for (wchar_t c : *value) {
        // Doubles inner quotes, the form Parse undoes: a"b is written as "a""b".
        if (c == L'"') quoted.push_back(L'"');
        quoted.push_back(c);
      }
      *value = quoted + L"\"";
    }
    std::wstring attribute = kind == CERT_SIMPLE_NAME_STR
                                 ? *value
                                 : X500Key(X509_NAME_ENTRY_get_object(entry), kind) + L"=" + *value;
    // OpenSSL keeps entries in a flat list and numbers the RDN each belongs to. A change of number
    // starts a new group, so a multi-valued RDN comes out as CN=a + OU=b.
    const int set = X509_NAME_ENTRY_set(entry);
    if (rdns.empty() || set != last_set) rdns.emplace_back();
    rdns.back().push_back(std::move(attribute));
    last_set = set;
  }
  // Reverses the RDNs but not the attributes within one: "CN=a + OU=b, O=c" becomes "O=c, CN=a +
  // OU=b".
  if ((str_type & CERT_NAME_STR_REVERSE_FLAG) != 0) std::reverse(rdns.begin(), rdns.end());
  std::wstring out;
  for (const auto& rdn : rdns) {
    if (!out.empty()) out += separator;
    for (std::size_t i = 0; i < rdn.size(); ++i) out += (i == 0 ? L"" : L" + ") + rdn[i];
  }
  return out;
}

std::wstring SimpleDisplayName(const X509_NAME* name) {
  // Tries common name, organizational unit, organization and e-mail, in that order. An attribute
  // that is present but empty still ends the search.
  for (const char* oid : {kCommonNameOid, "2.5.4.11", "2.5.4.10", kEmailOid}) {
    if (auto value = Attribute(name, oid)) return *value;
  }
  return {};
}

}  // namespace detail

BOOL CertStrToNameW(DWORD /*encoding*/, const wchar_t* x500, DWORD str_type, void* /*reserved*/,
                    BYTE* encoded, DWORD* encoded_size, const wchar_t** error) {
  // Cleared first, so the caller sees a position only after a parse failure.
  if (error != nullptr) *error = nullptr;
  if (x500 == nullptr || encoded_size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Parser parser{x500, str_type};
  auto rdns = parser.Parse();
  if (!rdns) {
    // Points into the caller's own string, so it is valid only as long as that string is.
    if (error != nullptr) *error = x500 + parser.pos;
    SetLastError(CRYPT_E_INVALID_X500_STRING);
    return 0;
  }
  Der name_content;
  for (const auto& rdn : *rdns) {
    Der set;
    for (const auto& atv : rdn) set.insert(set.end(), atv.begin(), atv.end());
    const Der wrapped = detail::DerElement(0x31, set);
    name_content.insert(name_content.end(), wrapped.begin(), wrapped.end());
  }
  return detail::ProduceBytes(encoded, encoded_size, detail::DerElement(0x30, name_content));
}

DWORD CertNameToStrW(DWORD /*encoding*/, const CERT_NAME_BLOB* name, DWORD str_type, wchar_t* text,
                     DWORD text_size) {
  auto parsed = ParseName(name);
  std::optional<std::wstring> out;
  // A null or undecodable blob leaves `out` unset, and the caller gets an empty string with a
  // count of 1.
  if (parsed) out = detail::NameText(parsed.get(), str_type);
  return Answer(out.value_or(L""), text, text_size);
}

DWORD CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags, const void* type_para,
                         wchar_t* text, DWORD text_size) {
  if (context == nullptr || context->pCertInfo == nullptr) return Answer(L"", text, text_size);
  const bool issuer = (flags & CERT_NAME_ISSUER_FLAG) != 0;
  auto cert = detail::FromDer(
      std::span<const std::uint8_t>(context->pbCertEncoded, context->cbCertEncoded));
  if (!cert) return Answer(L"", text, text_size);
  // The name belongs to `cert` and must not be freed or used after it.
  const X509_NAME* name =
      issuer ? X509_get_issuer_name(cert.get()) : X509_get_subject_name(cert.get());
  std::optional<std::wstring> out;
  switch (type) {
    case CERT_NAME_EMAIL_TYPE:
      out = AltName(cert.get(), issuer, GEN_EMAIL);
      if (!out) out = Attribute(name, kEmailOid);
      break;
    case CERT_NAME_RDN_TYPE:
      out = detail::NameText(
          name, type_para == nullptr ? CERT_X500_NAME_STR : *static_cast<const DWORD*>(type_para));
      break;
    case CERT_NAME_ATTR_TYPE:
      if (type_para != nullptr) out = Attribute(name, static_cast<const char*>(type_para));
      break;
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
      DWORD size = 0;
      // The friendly name describes the certificate itself, so it is skipped when the issuer is
      // asked for. If either property call fails, `out` stays unset and the simple display name is
      // used.
      if (!issuer &&
          CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size)) {
        Bytes friendly(size);
        if (CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, friendly.data(),
                                              &size)) {
          out = Utf16LeDecode(friendly.data(), friendly.size(), true);
        }
      }
      if (!out) out = detail::SimpleDisplayName(name);
      break;
    }
    case CERT_NAME_SIMPLE_DISPLAY_TYPE:
      out = detail::SimpleDisplayName(name);
      // SimpleDisplayName reports "nothing found" as an empty string and not as an empty optional,
      // hence this test in place of !out.
      if (out->empty()) out = AltName(cert.get(), issuer, GEN_EMAIL);
      break;
    case CERT_NAME_DNS_TYPE:
      out = AltName(cert.get(), issuer, GEN_DNS);
      if (!out) out = Attribute(name, kCommonNameOid);
      break;
    default:
      break;
  }
  return Answer(out.value_or(L""), text, text_size);
}

}  // namespace platform::crypto
