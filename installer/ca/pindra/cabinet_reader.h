// Reads cabinet (.cab) files: extracts every file of a cabinet below a
// folder, keeping the entries' folders, dates and archive bit.
#pragma once

#include <memory>
#include <string>

#include "tool/mszip/cabinet_writer.h"

namespace mszip {

class cabinet_reader {
 public:
  // cabinet: Windows path of the cabinet file ("C:\Setup\hunts.cab").
  explicit cabinet_reader(std::string cabinet);
  ~cabinet_reader();
  cabinet_reader(const cabinet_reader&) = delete;
  cabinet_reader& operator=(const cabinet_reader&) = delete;

  // Extracts below the destination (a backslash is appended when missing).
  // False when the cabinet cannot be opened or read, or holds an entry whose
  // name leaves the destination; files written before stay. A cabinet of
  // more than 100,000 entries or with an entry larger than 16 MiB is false
  // before anything is written. A cabinet path
  // without a folder or an empty destination raise std::invalid_argument; a
  // folder that cannot be created raises error::win32exception.
  bool Extract(const std::string& destination);

 private:
  std::string cabinet_;
};

}  // namespace mszip
