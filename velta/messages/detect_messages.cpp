#include "velta/messages/detect_messages.h"

#include <utility>

#include "platform/base/hex.h"
#include "tool/trustee_provider/hash_provider.h"

namespace VELTA::Messages {

std::vector<std::uint8_t> CreateProcessBlocked::RuleFileUniqueId(
    const VELTA::Settings::PreventionRule& rule) {
  // A damaged digest gives a short key rather than none.
  const std::vector<std::uint8_t> hash =
      !rule.Sha256.empty() ? platform::HexToBytes(rule.Sha256) : platform::HexToBytes(rule.Md5);
  return tool::crypt::get_hash_provider()->salted_sha256(rule.PathPattern, hash);
}

CreateProcessBlocked::CreateProcessBlocked(
    std::uint32_t code, std::shared_ptr<system_audit::runtime_process_info> target, RulePtr rule)
    : code_(code), target_(std::move(target)), rule_(std::move(rule)) {
  if (rule_) file_unique_id_ = RuleFileUniqueId(*rule_);
}

CreateProcessBlocked::CreateProcessBlocked(
    std::uint32_t code, std::shared_ptr<system_audit::runtime_process_info> target, RulePtr rule,
    BlockedScript script, std::vector<std::uint8_t> script_hash)
    : CreateProcessBlocked(code, std::move(target), std::move(rule)) {
  script_ = std::move(script);
  script_hash_ = std::move(script_hash);
}

}  // namespace VELTA::Messages
