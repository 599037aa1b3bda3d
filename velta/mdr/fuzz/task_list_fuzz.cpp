// The managed-detection task list of the cloud's answer, as the agent reads
// it before any task runs: the text checked against its nesting bound and
// parsed as a JSON array, then each element's header fields (type, id and
// time-out) read the way the agent reads them. Any text must be read or
// refused with the JSON library's error; a deeply nested one is refused
// before the parser recurses into it.
#include <cpprest/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velta/mdr/mdr_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  web::json::value list;
  try {
    list = VELTA::BL::ReadMdrTaskList(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const web::json::json_exception&) {
    return 0;  // an ill-formed list ends the pass
  }
  if (!list.is_array()) std::abort();
  for (const auto& element : list.as_array()) {
    if (!element.is_object() || !element.has_field("task_id") || !element.has_field("task_type"))
      continue;
    const auto& id = element.at("task_id");
    const auto& type = element.at("task_type");
    if (!id.is_string() || !type.is_integer() || !type.as_number().is_int32()) continue;
    if (!VELTA::BL::IsValidTaskId(id.as_string())) continue;
    if (id.as_string().find_first_of("\\/") != std::string::npos) std::abort();
    if (!element.has_field("task_timeout")) continue;
    try {
      if (VELTA::BL::MdrUnsigned(element.at("task_timeout"), UINT32_MAX) > UINT32_MAX) std::abort();
    } catch (const web::json::json_exception&) {
      // Invalid parameters: the task fails with them.
    }
  }
  return 0;
}
