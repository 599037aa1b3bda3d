/*
 * Answers the attributes of one port entry, copied at construction. A path is looked up in a
 * single table that serves both exists and attribute, and the index found picks the field; state,
 * direction and creation time are converted on each read, the rest are passed on as stored.
 */
#include "tool/system_audit/ioc/terms/port_item.h"

#include "tool/system_audit/convertor.h"

namespace system_audit::ioc::terms {

namespace {

// Order matters and runs across the rows: "PortItem/remotePort" is index 4, the first of the
// second row, and must stay matched with case 4 below.
constexpr std::wstring_view kPortPaths[] = {
    L"PortItem/protocol",   L"PortItem/localIP", L"PortItem/localPort",    L"PortItem/remoteIP",
    L"PortItem/remotePort", L"PortItem/state",   L"PortItem/pid",          L"PortItem/upid",
    L"PortItem/process",    L"PortItem/path",    L"PortItem/CreationTime", L"PortItem/Direction",
};

}  // namespace

std::wstring port_item::name() const {
  return L"PortItem";
}

term_value port_item::attribute(const std::wstring& path) const {
  const auto& r = record_;
  switch (find_path(path, kPortPaths).value_or(~std::size_t{0})) {
    case 0:
      return make_text_value(r.protocol);
    case 1:
      return make_text_value(r.local_ip);
    case 2:
      return make_uint16_value(r.local_port);
    case 3:
      return make_text_value(r.remote_ip);
    case 4:
      return make_uint16_value(r.remote_port);
    case 5:
      return make_text_value(tcp_state_name(r.state));
    case 6:
      return make_uint32_value(r.pid);
    case 7:
      return make_uint64_value(r.upid);
    case 8:
      return make_text_value(r.process);
    case 9:
      return make_text_value(r.path);
    case 10:
      return make_int64_value(convertor::filetime_to_unix_time(r.creation_time));
    case 11:
      return make_text_value(direction_to_string(r.direction));
    default:
      throw_unknown_attribute();
  }
}

bool port_item::exists(const std::wstring& path) const {
  return find_path(path, kPortPaths).has_value();
}

}  // namespace system_audit::ioc::terms
