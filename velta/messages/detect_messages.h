// The blocked-process and detection messages: a process start the prevention
// service answered under one of its rules, and the detections the protection
// product reported (silent or shown to the user).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings_ser/prevention_settings.h"
#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/event.h"

namespace VELTA::Messages {

class CreateProcessBlocked : public telemetry::events::Event<CreateProcessBlocked> {
 public:
  using RulePtr = std::shared_ptr<VELTA::Settings::PreventionRule>;

  CreateProcessBlocked(std::uint32_t code,
                       std::shared_ptr<system_audit::runtime_process_info> target, RulePtr rule);

  std::uint32_t code() const { return code_; }
  const std::shared_ptr<system_audit::runtime_process_info>& target() const { return target_; }
  const RulePtr& rule() const { return rule_; }
  // The image key of the rule's path and hash; empty without a rule.
  const std::vector<std::uint8_t>& file_unique_id() const { return file_unique_id_; }

  // The key a rule names: the path pattern with the SHA-256 (else the MD5)
  // of the rule as bytes.
  static std::vector<std::uint8_t> RuleFileUniqueId(const VELTA::Settings::PreventionRule& rule);

 private:
  std::uint32_t code_;
  std::shared_ptr<system_audit::runtime_process_info> target_;
  RulePtr rule_;
  std::vector<std::uint8_t> file_unique_id_;
};

// One detection of the protection product, filled by the threats handler from
// its detection event. A value: copies duplicate every text and share the two
// objects; moves leave the source's objects empty.
struct ThreatDetectRecord {
  std::wstring name;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::optional<std::array<std::uint32_t, 4>> group;

  struct Detection {
    std::uint32_t id = 0;
    std::wstring text;
    std::array<std::uint32_t, 9> values{};
    std::optional<std::string> narrow_first;
    std::optional<std::string> narrow_second;
    std::array<std::uint32_t, 12> more_values{};
    std::optional<std::wstring> wide_first;
    std::optional<std::wstring> wide_second;
    std::optional<std::string> narrow_third;
    std::optional<std::wstring> wide_third;
    std::optional<std::wstring> wide_fourth;
    std::optional<system_audit::image_info> image;
    std::shared_ptr<system_audit::runtime_process_info> process;
    std::shared_ptr<system_audit::runtime_process_info> parent;
    std::optional<std::vector<std::uint8_t>> data;
  } detection;

  struct Object {
    std::optional<std::wstring> first;
    std::optional<std::wstring> second;
    std::array<std::uint32_t, 4> values{};
    std::wstring path;
    std::wstring name;
    std::uint32_t kind = 0;
    std::wstring content_type;
    std::wstring content_value;
    std::wstring content_hash;
    std::uint32_t content_size = 0;
  } object;

  std::uint32_t mode = 0;
  std::uint32_t result = 0;

  struct Tail {
    std::optional<std::uint32_t> value;
    std::optional<std::wstring> text;
  } tail;
};

class SilentDetect : public telemetry::events::Event<SilentDetect> {
 public:
  explicit SilentDetect(ThreatDetectRecord record) : record_(std::move(record)) {}
  const ThreatDetectRecord& record() const { return record_; }

 private:
  ThreatDetectRecord record_;
};

class ThreatDetect : public telemetry::events::Event<ThreatDetect> {
 public:
  explicit ThreatDetect(ThreatDetectRecord record) : record_(std::move(record)) {}
  const ThreatDetectRecord& record() const { return record_; }

 private:
  ThreatDetectRecord record_;
};

}  // namespace VELTA::Messages
