// What the event log knows about a publisher: an event's template (its data
// items), a message text and the channels it logs to. Each query opens its
// own handles and closes them before it returns; nothing is cached.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "tool/xml_reader/xml_reader.h"

namespace eventlog_metadata {

std::shared_ptr<winapi::eventlog::evt_template> get_event_template(const std::wstring& publisher,
                                                                   DWORD event_id);
std::wstring get_event_template_xml(const std::wstring& publisher, DWORD event_id);
std::wstring format_message(const std::wstring& publisher, DWORD message_id);
std::vector<std::wstring> get_channels(const std::wstring& publisher);
std::string to_utf8(const std::wstring& text);

}  // namespace eventlog_metadata
