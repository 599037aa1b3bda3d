// GetPredefinedProperties: installer properties preset in a JSON or INI file
// named by INSTALLPROPS, restricted to the properties that may be preset.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/export.h"
#include "installer/ca/pindra/removable_files.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/ini.h"
#include "tool/system/codepage.h"

namespace config_reader {

namespace {

const wchar_t* const kAllowed[] = {
    L"ADDLOCAL",
    L"ProductLanguage",
    L"INSTALLLEVEL",
    L"REBOOT",
    L"REBOOTPROMPT",
    L"REINSTALL",
    L"REINSTALLMODE",
    L"REMOVE",
    L"RZ_REMOTE_INSTALL",
    L"RZ_REMOTE_INSTALL_DIR",
    L"CONFIGPATH",
    L"DUMP_FOLDER",
    L"EULA",
    L"INSTALLDIR",
    L"PPL",
    L"PRIVACYPOLICY",
    L"RESTOREBCK",
    L"RESTOREDEFSETTINGS",
    L"RESTOREPATH",
    L"RESTOREQTN",
    L"SKIP_SHA2_KB",
    L"SKIPCVEWINDOWS10",
    L"SKIPINCOMPATIBLESW",
    L"SKIP_SELF_PROTECTION",
    L"STRONGCHECKINTEGRITY",
    L"SVM_UPDATE_MODE",
    L"TRACE_FOLDER",
    L"UNLOCK_PASSWORD",
    L"WIXFAILWHENDEFERRED",
};

// The password's properties are never shown, whether the package lists
// them among its hidden properties or not.
const wchar_t* const kAlwaysHidden[] = {L"UNLOCK_PASSWORD", L"UNLOCK_PASSWORD_HEX"};

// The file is read whole: a larger one is refused.
constexpr std::uint64_t kMaxFileSize = 1024 * 1024;

}  // namespace

bool IsAllowed(const std::wstring& name) {
  return std::find(std::begin(kAllowed), std::end(kAllowed), name) != std::end(kAllowed);
}

namespace {

std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

class Config {
 public:
  Config(std::vector<std::wstring> hidden, logging::ILog& parent, std::wstring_view scope)
      : hidden_(std::move(hidden)), log_(scope, parent) {
    hidden_.insert(hidden_.end(), std::begin(kAlwaysHidden), std::end(kAlwaysHidden));
  }
  virtual ~Config() = default;
  virtual const std::map<std::wstring, std::wstring>& GetPairs() const { return pairs_; }

 protected:
  std::wstring Masked(const std::wstring& name, const std::wstring& value) const {
    return std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end() ? L"**********" : value;
  }
  // A line that does not name a property that may be preset may hold
  // anything, a password included: none of it is logged.
  static constexpr const wchar_t* kSkippedLine =
      L"A line that is not a property that may be preset is skipped.";

  void AddPair(const std::wstring& name, const std::wstring& value) {
    logging::ScopedLogger log(L"config_reader::Config::AddPair", log_);
    if (!IsAllowed(name)) {
      log.Log(kSkippedLine);
      return;
    }
    if (value.empty()) {
      log.Log(L"Property '" + name + L"' is empty. It will be skipped.");
      return;
    }
    const auto [it, inserted] = pairs_.emplace(name, value);
    if (inserted) {
      log.Log(L"Property '" + name + L"' value is '" + Masked(name, value) + L"'.");
    } else {
      log.Log(L"There property '" + name + L"' is already initialized to '" +
              Masked(name, it->second) + L"'!");
    }
  }

  std::vector<std::wstring> hidden_;
  std::map<std::wstring, std::wstring> pairs_;
  logging::ScopedLogger log_;
};

class JsonConfig : public Config {
 public:
  JsonConfig(const std::wstring& path, std::vector<std::wstring> hidden, logging::ILog& parent)
      : Config(std::move(hidden), parent, L"JsonConfig") {
    namespace pt = boost::property_tree;
    try {
      std::vector<std::uint8_t> bytes;
      const DWORD read = platform::fs::ReadFileBytes(path, &bytes);
      if (read != ERROR_SUCCESS)
        throw pt::json_parser_error("cannot open file", conv_to_char(path), 0);
      const std::string narrow(bytes.begin(), bytes.end());
      std::wistringstream stream(platform::TryUtf8ToWide(narrow).value_or(conv_to_wchar(narrow)));
      pt::wptree tree;
      pt::read_json(stream, tree);
      for (const auto& [name, child] : tree) {
        if (!IsAllowed(name)) {
          log_.Log(kSkippedLine);
          continue;
        }
        log_.Log(L"Reading property '" + name + L"'");
        // A member holding an object or an array has children: not a value.
        const std::wstring value = child.empty() ? child.data() : std::wstring();
        if (!value.empty()) {
          AddPair(name, value);
        } else {
          log_.Log(L"Property '" + name + L"' is bad formatted or not set. It will be skipped.");
        }
      }
    } catch (const pt::ptree_error& error) {
      log_.Log(L"Error: Properties file has invalid format. " + conv_to_wchar(error.what()));
      pairs_.clear();
      failed_ = true;
    }
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

class IniConfig : public Config {
 public:
  IniConfig(const std::wstring& path, std::vector<std::wstring> hidden, logging::ILog& parent)
      : Config(std::move(hidden), parent, L"IniConfig") {
    std::vector<wchar_t> buffer;
    DWORD length = 0;
    // The buffer doubles until the section fits (the file is at most 1 MiB,
    // so a few rounds do), instead of growing by a little each round.
    while (true) {
      buffer.assign(std::size_t{1024} << retries_, L'\0');
      length = platform::fs::GetPrivateProfileSectionW(
          L"Setup", buffer.data(), static_cast<DWORD>(buffer.size()), path.c_str());
      if (length != buffer.size() - 2) break;
      if (buffer.size() > 4 * kMaxFileSize) break;
      ++retries_;
    }
    for (std::size_t at = 0; at < length && buffer[at] != L'\0';) {
      const std::wstring entry(&buffer[at]);
      at += entry.size() + 1;
      SplitPair(entry);
    }
  }

 private:
  void SplitPair(const std::wstring& entry) {
    logging::ScopedLogger log(L"config_reader::IniConfig::SplitPair", log_);
    const std::size_t equals = entry.find(L'=');
    const std::wstring name = entry.substr(0, equals);
    if (equals == std::wstring::npos || !IsAllowed(name)) {
      log.Log(kSkippedLine);
      return;
    }
    log.Log(L"Parsing " + name + L"=...");
    AddPair(name, entry.substr(equals + 1));
  }

  unsigned retries_ = 0;
};

// A regular local file of at most kMaxFileSize bytes, with no link on its way.
void CheckPropertiesFile(const std::wstring& path) {
  utility::CheckLocalPath(path, L"properties file");
  platform::fs::FileBasicInfo info;
  if (const DWORD rc = platform::fs::GetFileAttributesEx(path, &info); rc != ERROR_SUCCESS)
    throw setup::Exception(setup::CodeFromResult(rc), L"Failed to look at '" + path + L"'!");
  if (info.attributes &
      (platform::fs::FILE_ATTRIBUTE_DIRECTORY | platform::fs::FILE_ATTRIBUTE_REPARSE_POINT))
    throw utility::InputRefused(L"properties file", path, L"it is not a regular file");
  if (info.size > kMaxFileSize)
    throw utility::InputRefused(L"properties file", path, L"it is larger than 1 MiB");
}

}  // namespace config_reader

PINDRA_EXPORT UINT GetPredefinedProperties(pindra::MSIHANDLE install) {
  setup::Session session(install, L"GetPredefinedProperties");
  try {
    const std::wstring path = session.GetProperty(L"INSTALLPROPS");
    if (path.empty()) {
      session.log.Log(L"Failed to get INSTALLPROPS property.");
      return pindra::kSuccess;
    }
    if (!utility::PathExists(path)) {
      session.log.Log(L"Properties file \"" + path + L"\" is not found.");
      return pindra::kSuccess;
    }
    config_reader::CheckPropertiesFile(path);
    session.log.Log(L"Properties file is found: \"" + path + L"\".");
    const std::vector<std::wstring> hidden =
        config_reader::Split(session.GetProperty(L"MsiHiddenProperties"), L';');
    std::map<std::wstring, std::wstring> pairs;
    {
      config_reader::JsonConfig json(path, hidden, session.log);
      if (!json.failed()) {
        pairs = json.GetPairs();
      } else {
        session.log.Log(L"Failed to parse config as json, trying as ini...");
        config_reader::IniConfig ini(path, hidden, session.log);
        pairs = ini.GetPairs();
      }
    }
    for (const auto& [name, value] : pairs) session.SetProperty(name, value);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error:" + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}
