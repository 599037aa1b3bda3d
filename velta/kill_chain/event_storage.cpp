/*
 * Creates the event writer that the storage forwards to, and turns a wide folder name into the
 * narrow one its constructor expects.
 */
#include "velta/kill_chain/event_storage.h"

#include <stdexcept>

#include "tool/system/codepage.h"

namespace VELTA::kill_chain {

EventStorage::EventStorage(const std::string& folder, std::uint32_t timeout_hours,
                           std::shared_ptr<system_audit::caches::image_info_cache> image_cache)
    : writer_(std::make_unique<EventWriter>(folder, timeout_hours, std::move(image_cache))) {}

EventStorage::~EventStorage() = default;

std::string EventStorage::NarrowFolder(const std::wstring& folder) {
  std::wstring text = folder;
  // An empty folder becomes a lone backslash. The empty test has to come first, because back() is
  // undefined on an empty string.
  if (text.empty() || text.back() != L'\\') text += L'\\';
  std::string narrow = conv_to_char(text);
  if (conv_to_wchar(narrow) != text)
    throw std::runtime_error("the kill-chain folder cannot be written in the ANSI code page");
  return narrow;
}

}  // namespace VELTA::kill_chain
