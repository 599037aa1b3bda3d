#include "velta/detail/component_id.h"

#include "settings/store/section_name.h"

namespace VELTA::BL {

const char* ToString(ComponentId id) {
  // One name table for both spellings; only the text for an unknown id differs.
  if (id > 31 || id == 9 || id == 25) return "Invalid Settings Section";
  return Settings::SectionName(id);
}

}  // namespace VELTA::BL
