// Real cabinet files for the tests, written with libgcab.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace installer::testing {

struct CabEntry {
  std::string name;  // may hold folders ("rules\\a.json")
  std::string content;
  unsigned attributes;
};

// A cabinet of MSZIP-compressed entries, all dated 2024-03-05 06:07:08;
// false when it cannot be written.
bool WriteCabinet(const std::filesystem::path& file, const std::vector<CabEntry>& entries);

}  // namespace installer::testing
