// The kill-chain build requests a detect result ends in: one exception type
// per kind of chain, each carrying the detection as the builder reads it.
// The engine's worker catches them; nothing of a detect result is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace VELTA::kill_chain {

// The detection a chain is built for.
struct DetectDescription {
  std::uint64_t detect_time = 0;  // FILETIME
  std::string threat_id;          // lower-case GUID text without braces
  std::string machine_guid;       // UTF-8
  std::optional<std::string> sha256;
  std::optional<std::string> md5;
  std::string verdict_name;  // UTF-8
  std::uint32_t processing_mode = 0;
  std::uint32_t threat_status = 0;
  std::uint32_t untreated_reason = 0;
  std::string object_name;  // UTF-8
  std::uint32_t object_type = 0;
  // The threat's processing actions in the order stored.
  std::vector<std::uint32_t> actions;
  // The process request's detected process; the URL and email requests'
  // optional process of the object.
  std::optional<std::uint64_t> unique_pid;

  bool operator==(const DetectDescription&) const = default;
};

class build_request : public std::runtime_error {
 public:
  build_request(const char* kind, DetectDescription description)
      : std::runtime_error(kind), description_(std::move(description)) {}
  const DetectDescription& description() const { return description_; }

 private:
  DetectDescription description_;
};

#define VELTA_KILL_CHAIN_REQUEST(name)                                                             \
  class name : public build_request {                                                              \
   public:                                                                                         \
    explicit name(DetectDescription description) : build_request(#name, std::move(description)) {} \
  };
VELTA_KILL_CHAIN_REQUEST(build_process_kill_chain)
VELTA_KILL_CHAIN_REQUEST(build_file_kill_chain)
VELTA_KILL_CHAIN_REQUEST(build_URL_kill_chain)
VELTA_KILL_CHAIN_REQUEST(build_email_kill_chain)
VELTA_KILL_CHAIN_REQUEST(build_memory_kill_chain)
#undef VELTA_KILL_CHAIN_REQUEST

// The texts of the detected object's type and of the processing mode;
// "unknown" for any other code.
std::string ObjectTypeName(std::uint32_t type);
std::string ProcessingModeName(std::uint32_t mode);

// The only technology whose detections are taken; a message without one
// counts as the silent technology.
inline constexpr std::uint32_t kSupportedTechnology = 0xD000005F;
inline constexpr std::uint32_t kDefaultTechnology = 0xD000005E;

}  // namespace VELTA::kill_chain
