// The blocked-process message: a process start the prevention service
// answered under one of its rules. The protection product's detections are in
// threat_messages.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings_ser/prevention_settings.h"
#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/event.h"
#include "velta/messages/threat_messages.h"

namespace VELTA::Messages {

// The script a blocked start would have run, as the prevention service saw
// it on disk.
struct BlockedScript {
  std::wstring path;
  std::vector<std::uint8_t> md5;
  std::vector<std::uint8_t> sha256;
  std::uint32_t attributes = 0;  // Win32 file attributes
  std::uint64_t size = 0;
};

class CreateProcessBlocked : public telemetry::events::Event<CreateProcessBlocked> {
 public:
  using RulePtr = std::shared_ptr<VELTA::Settings::PreventionRule>;

  CreateProcessBlocked(std::uint32_t code,
                       std::shared_ptr<system_audit::runtime_process_info> target, RulePtr rule);
  // A start blocked for the script it was to run; `script_hash` is the
  // script's image identity hash.
  CreateProcessBlocked(std::uint32_t code,
                       std::shared_ptr<system_audit::runtime_process_info> target, RulePtr rule,
                       BlockedScript script, std::vector<std::uint8_t> script_hash);

  std::uint32_t code() const { return code_; }
  const std::shared_ptr<system_audit::runtime_process_info>& target() const { return target_; }
  const RulePtr& rule() const { return rule_; }
  // The image key of the rule's path and hash; empty without a rule.
  const std::vector<std::uint8_t>& file_unique_id() const { return file_unique_id_; }

  // The key a rule names: the path pattern with the SHA-256 (else the MD5)
  // of the rule as bytes.
  static std::vector<std::uint8_t> RuleFileUniqueId(const VELTA::Settings::PreventionRule& rule);

  const std::optional<BlockedScript>& script() const { return script_; }
  // Empty without a script.
  const std::vector<std::uint8_t>& script_hash() const { return script_hash_; }

 private:
  std::uint32_t code_;
  std::shared_ptr<system_audit::runtime_process_info> target_;
  RulePtr rule_;
  std::vector<std::uint8_t> file_unique_id_;
  std::optional<BlockedScript> script_;
  std::vector<std::uint8_t> script_hash_;
};

}  // namespace VELTA::Messages
