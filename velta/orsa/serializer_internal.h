// What the two halves of the serializer share: the per-event scratch, the
// log channel and the encodings of the wire values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "velta/orsa/image_reports.h"
#include "velta/orsa/json_writer.h"
#include "velta/orsa/serializer.h"

namespace system_audit {
class runtime_process_info;
}

namespace VELTA::Messages::OrsaServer {

// The wire events of one telemetry event, kept apart until its visit ends.
struct Serializer::Scratch {
  Scratch() { writer.BeginArray(); }  // the '[' is not part of the events
  void Reset() {
    text.clear();
    writer.Reset();
    writer.BeginArray();
    events = 0;
    claims.clear();
  }

  std::string text;
  JsonWriter writer{text};
  std::size_t events = 0;
  std::vector<ImageHash> claims;
};

namespace detail {

const logging::logger& Log();

// A 1970-based event time stamp as the wire's timestamp text.
std::string EventTimeText(std::uint64_t time_stamp);
// A FILETIME as the wire's timestamp text.
std::string FileTimeText(std::uint64_t filetime);
std::string IdentityText(const std::vector<std::uint8_t>& bytes);

// "tokenPrivileges" of a token's privilege list (a count, then per privilege
// the LUID's two words and the attribute word): the LUID as one 64-bit
// value, the attributes signed or unsigned.
void WritePrivileges(JsonWriter& writer, const std::uint8_t* data, std::size_t size,
                     bool signed_attributes);

// The members a process descriptor and a blocked start's processInfo share:
// ids, command line, sessions, image identity, integrity and privileges.
void WriteProcessIdentity(JsonWriter& writer, const system_audit::runtime_process_info& process);

}  // namespace detail
}  // namespace VELTA::Messages::OrsaServer
