// The folder of kill-chain archives: one compressed archive per detection,
// named by the detection id and ".zip", written by the main service's
// kill-chain engine. The archive attribute marks an archive not yet
// published: the list leaves it out until publish clears the attribute.
// Detection ids and paths are narrow texts in the ANSI code page.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace VELTA::kill_chain::archive {

class not_found : public std::exception {
 public:
  const char* what() const noexcept override { return "detect not found"; }
};

class bad_file : public std::exception {
 public:
  const char* what() const noexcept override { return "cannot open a file to read"; }
};

class folder {
 public:
  static constexpr char extension[] = ".zip";

  // The agent data folder + "Data\killchain\detects\".
  folder();
  // Another folder, given with its final backslash.
  explicit folder(std::string path);

  const std::string& path() const { return path_; }

  // The ids of the published archives, in enumeration order.
  std::vector<std::string> list() const;
  // The bytes of the first archive whose id is `detect_id`, published or
  // not: not_found when none, bad_file when it cannot be opened.
  std::vector<std::uint8_t> read(const std::string& detect_id) const;
  std::uint64_t size(const std::string& detect_id) const;
  // Clears the archive attribute; error::win32exception when the attributes
  // cannot be read or written.
  void publish(const std::string& detect_id) const;

  // An entry's id: its name up to the first ".zip", or the whole name.
  static std::string IdOf(const std::string& name);

 private:
  std::string FindEntry(const std::string& detect_id) const;

  std::string path_;
};

std::vector<std::uint8_t> read(const std::string& detect_id);
std::uint64_t size(const std::string& detect_id);
void publish(const std::string& detect_id);

}  // namespace VELTA::kill_chain::archive
