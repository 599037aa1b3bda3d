// The walks of the YARA scan's file targets: the entries one FindFirstFile
// pattern names, or those entries with the whole content of every folder
// among them. Directories are entries too.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tool/system/recursive_file_iterator.h"
#include "tool/system/winapi.h"

namespace VELTA::BL {

class file_enumerator {
 public:
  virtual ~file_enumerator() = default;
  // The iterator's folder followed by the entry name.
  virtual std::wstring current_path() const = 0;
  // True while an entry is current.
  virtual bool move_next() = 0;
  virtual bool at_end() const = 0;
};

template <class Iterator>
class winapi_file_enumerator final : public file_enumerator {
 public:
  explicit winapi_file_enumerator(Iterator iterator) : iterator_(std::move(iterator)) {}
  std::wstring current_path() const override { return iterator_.full_path(); }
  bool move_next() override {
    iterator_.next();
    return !iterator_.end();
  }
  bool at_end() const override { return iterator_.end(); }

 private:
  Iterator iterator_;
};

// The target as written: its folder is the part up to and including the last
// "\" or "/", the rest the pattern. The recursive walk enters a linked folder
// through its target, each target once.
std::unique_ptr<file_enumerator> MakeFileEnumerator(const std::wstring& target, bool recursive);

}  // namespace VELTA::BL
