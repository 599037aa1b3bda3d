// Small helpers the handlers share: their log channel "bl", case-insensitive
// prefixes and environment expansion.
#pragma once

#include <string>
#include <string_view>

#include "logging/logger.h"

namespace VELTA::BL::detail {

const logging::logger& HandlersLog();
bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
// The text with its environment variables expanded; unchanged when that fails.
std::wstring ExpandEnvironment(const wchar_t* text);

}  // namespace VELTA::BL::detail

#define HANDLER_LOG(level) LOGGING_STREAM(::VELTA::BL::detail::HandlersLog(), level)
