// Test support: the data folder's eight pairs of predefined rule documents,
// empty, and their schema, as a new installation leaves them for the main
// service's start.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace VELTA::testing {

inline void WriteEmptyRuleDocuments(const std::filesystem::path& data,
                                    const std::filesystem::path& schema) {
  std::filesystem::create_directories(data);
  std::filesystem::copy_file(schema, data / "filters.xsd",
                             std::filesystem::copy_options::overwrite_existing);
  for (const char* kind :
       {"process", "dll", "registry", "file", "network", "logonsession", "consoleinput", "detects"})
    for (const char* which : {"include", "exclude"})
      std::ofstream(data / (std::string(kind) + "." + which + ".filters.xml"))
          << "<?xml version='1.0'?>\n<Filters>\n</Filters>\n";
}

}  // namespace VELTA::testing
