// Member tags of the system catalog folder, read once on Windows XP where the
// system catalog search is not used for unknown hashes; empty elsewhere.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

namespace tool::crypt {

class catroot {
 public:
  virtual bool empty() const = 0;
  // True and the catalog path when the tag (compared case-sensitively) is known.
  virtual bool find(const std::wstring& tag, std::wstring& catalog) const = 0;
  virtual ~catroot() = default;
};

class empty_catroot : public catroot {
 public:
  bool empty() const override { return true; }
  bool find(const std::wstring&, std::wstring&) const override { return false; }
};

class system_catroot : public catroot {
 public:
  // Scans every "*.cat" of the system catalog folder; the first catalog that
  // names a tag keeps it.
  system_catroot();
  bool empty() const override { return index_.empty(); }
  bool find(const std::wstring& tag, std::wstring& catalog) const override;

 private:
  std::list<std::wstring> catalogs_;
  std::map<std::wstring, std::list<std::wstring>::const_iterator> index_;
};

// The process-wide cache, made on first use.
std::shared_ptr<catroot> get_catroot();

}  // namespace tool::crypt
