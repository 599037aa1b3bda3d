/*
 * Holds the pieces the event processors share: a reader for binary properties and a builder that
 * collects named values and turns them into a Params object.
 */
#include <cwchar>
#include <stdexcept>

#include "connector/event_processors.h"
#include "cvn/source/connector/event_properties.h"

namespace VELTA::CVN::events {

// A missing property throws, while one that is present without data gives an empty vector. The
// bytes are copied, so the result does not depend on the event's buffer.
std::vector<std::uint8_t> ReadBytes(etw::extractor& properties, const wchar_t* name) {
  const auto property = properties.find(name);
  if (property.info == nullptr) {
    throw std::runtime_error("Property with the given name '" +
                             std::string(name, name + std::wcslen(name)) + "' does not exist");
  }
  if (property.data == nullptr || property.size == 0) return {};
  return std::vector<std::uint8_t>(property.data, property.data + property.size);
}

// Values are appended in call order and a repeated name is not merged.
ParamsBuilder& ParamsBuilder::Text(const wchar_t* name, std::wstring value) {
  entries_.push_back({name, true, std::move(value), 0});
  return *this;
}

ParamsBuilder& ParamsBuilder::Number(const wchar_t* name, long value) {
  entries_.push_back({name, false, {}, value});
  return *this;
}

QVSTD::AutoPtr<QVPAR::Params> ParamsBuilder::Build() const {
  std::vector<QVPAR::param_entry_t> entries;
  entries.reserve(entries_.size());
  for (const auto& entry : entries_) {
    if (entry.text) {
      // The pointer refers to text held in entries_, so the builder must stay alive and unchanged
      // while the body is created.
      entries.push_back({entry.name, QVPAR::STRING_T, entry.value.c_str(), 0});
    } else {
      entries.push_back({entry.name, QVPAR::INT_T, nullptr, entry.number});
    }
  }
  QVSTD::AutoPtr<QVPAR::Params> params;
  QVPAR::CreateParamsBody(entries.data(), entries.size(), params.out());
  return params;
}

}  // namespace VELTA::CVN::events
