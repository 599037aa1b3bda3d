// The streams of the payload files, for the code that sends them.
#pragma once

#include <cpprest/containerstream.h>
#include <cpprest/filestream.h>

#include <string>
#include <vector>

#include "dorran/payload_files.h"

namespace VELTA::Agents {

struct PayloadFiles::Impl {
  struct Entry {
    std::wstring path;
    concurrency::streams::istream stream;
  };
  std::vector<Entry> files;
};

}  // namespace VELTA::Agents
