#include "velta/messages/detect_messages.h"

#include <utility>

#include "tool/trustee_provider/hash_provider.h"

namespace VELTA::Messages {

namespace {

// Hexadecimal text to bytes; stops at the first character that is not a pair
// of hexadecimal digits, so a damaged rule gives a short key rather than none.
std::vector<std::uint8_t> HexBytes(const std::wstring& text) {
  auto digit = [](wchar_t c) -> int {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) break;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> CreateProcessBlocked::RuleFileUniqueId(
    const VELTA::Settings::PreventionRule& rule) {
  const std::vector<std::uint8_t> hash =
      !rule.Sha256.empty() ? HexBytes(rule.Sha256) : HexBytes(rule.Md5);
  return tool::crypt::get_hash_provider()->salted_sha256(rule.PathPattern, hash);
}

CreateProcessBlocked::CreateProcessBlocked(
    std::uint32_t code, std::shared_ptr<system_audit::runtime_process_info> target, RulePtr rule)
    : code_(code), target_(std::move(target)), rule_(std::move(rule)) {
  if (rule_) file_unique_id_ = RuleFileUniqueId(*rule_);
}

}  // namespace VELTA::Messages
