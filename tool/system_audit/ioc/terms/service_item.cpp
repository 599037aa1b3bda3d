/*
 * Maps attribute paths of a service to the fields of a stored service record. A path is looked up
 * in one table, which serves both the existence check and the choice of the field.
 */
#include "tool/system_audit/ioc/terms/service_item.h"

namespace system_audit::ioc::terms {

namespace {

// Order matters: the index of a path is the case number in attribute().
constexpr std::wstring_view kServicePaths[] = {
    L"ServiceItem/name",        L"ServiceItem/descriptiveName",
    L"ServiceItem/description", L"ServiceItem/mode",
    L"ServiceItem/startedAs",   L"ServiceItem/path",
    L"ServiceItem/arguments",   L"ServiceItem/serviceDLL",
    L"ServiceItem/status",      L"ServiceItem/type",
    L"ServiceItem/pid",
};

}  // namespace

std::wstring service_item::name() const {
  return L"ServiceItem";
}

term_value service_item::attribute(const std::wstring& path) const {
  const auto& r = record_;
  switch (find_path(path, kServicePaths).value_or(~std::size_t{0})) {
    case 0:
      return make_text_value(r.name);
    case 1:
      return make_text_value(r.descriptive_name);
    case 2:
      return make_text_value(r.description);
    case 3:
      // Start type, state and type are held as codes and turned into names when asked for.
      return make_text_value(service_start_type_name(r.start_type));
    case 4:
      return make_text_value(r.started_as);
    case 5:
      // Path and arguments come from two separate record fields; nothing is split here.
      return make_text_value(r.path);
    case 6:
      return make_text_value(r.command_line);
    case 7:
      return make_text_value(r.service_dll);
    case 8:
      return make_text_value(service_state_name(r.state));
    case 9:
      return make_text_value(service_type_name(r.type));
    case 10:
      return make_uint32_value(r.process_id);
    default:
      throw_unknown_attribute();
  }
}

bool service_item::exists(const std::wstring& path) const {
  return find_path(path, kServicePaths).has_value();
}

}  // namespace system_audit::ioc::terms
