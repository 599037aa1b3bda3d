// The management server's policy section names and the product section each
// one stands for.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace VELTA::CVN {

// The 25 pairs of name and section id, in the server's naming.
const std::vector<std::pair<std::wstring, std::int32_t>>& PolicySectionNames();
// Exact, case-sensitive; 0 for any other name.
std::int32_t PolicySectionIdByName(const std::wstring& name);
// The log name of a product policy section; "Invalid Policy Section" for an
// id without a policy converter.
const char* PolicySectionName(std::int32_t id);

}  // namespace VELTA::CVN
