// The update source's index document as the engine reads it once its
// signature has been checked: the components with their files, the offered
// patches and the end-of-life components (the layout is described at the
// engine, folder_update_engine.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velta/updates/update_engine.h"

namespace updater {

struct IndexFile {
  std::wstring name;
  std::wstring path;
  std::uint32_t type = 0;
  std::wstring sha256;
};
struct IndexComponent {
  std::wstring id;
  std::wstring category;
  std::vector<IndexFile> files;
};
struct IndexPatch {
  IndexFile file;
  std::wstring fix_name;
  PatchProperties properties;
};
struct Index {
  std::vector<IndexComponent> components;
  std::vector<IndexPatch> patches;
  std::vector<std::string> eol;
};

// Reads an index document into `index`; false when the bytes are no XML
// document or its root is not "UpdateIndex".
bool LoadIndexBytes(const std::vector<std::uint8_t>& bytes, Index& index);

}  // namespace updater
