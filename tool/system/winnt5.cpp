#include "tool/system/winnt5.h"

#include <system_error>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "tool/system/error.h"
#include "tool/system/strconv.h"
#include "tool/system/winreg.h"

namespace winnt5 {

namespace {

constexpr const char* kWinnt5Source = "tool\\system\\winnt5";
constexpr std::size_t kBufferUnits = 65536;
// Windows nests keys at most 512 levels deep; a deeper tree is cut there.
constexpr int kMaxDepth = 512;

namespace reg = platform::registry;

// The output buffer: UTF-16 code units, flushed with one write when full.
class reg_file_writer {
 public:
  explicit reg_file_writer(platform::fs::File& file) : file_(file) {
    buffer_.reserve(kBufferUnits);
  }

  void put(char16_t c) {
    if (c == u'\n') {
      append(u'\r');
      append(u'\n');
      line_ = 0;
      return;
    }
    append(c);
    ++line_;
  }
  void put(std::u16string_view text) {
    for (char16_t c : text) put(c);
  }
  void put_ascii(std::string_view text) {
    for (char c : text) put(static_cast<char16_t>(c));
  }
  void flush() {
    if (buffer_.empty()) return;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(buffer_.size() * 2);
    for (char16_t u : buffer_) {
      bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    std::size_t written = 0;
    if (file_.Write(bytes.data(), bytes.size(), &written) != ERROR_SUCCESS ||
        written != bytes.size()) {
      set_error(kExportWriteFailed);
    }
    buffer_.clear();
  }

  std::size_t line() const { return line_; }
  int error() const { return error_; }
  // The flag follows each step; the result keeps the first failure, so that a
  // part exported later cannot make a failed export look complete.
  void set_error(int value) {
    error_ = value;
    if (value != kExportOk && first_failure_ == kExportOk) first_failure_ = value;
  }
  int result() const { return first_failure_ != kExportOk ? first_failure_ : error_; }

 private:
  void append(char16_t u) {
    buffer_.push_back(u);
    if (buffer_.size() == kBufferUnits) flush();
  }

  platform::fs::File& file_;
  std::u16string buffer_;
  std::size_t line_ = 0;
  int error_ = kExportOk;
  int first_failure_ = kExportOk;
};

void put_quoted(reg_file_writer& w, std::u16string_view text) {
  w.put(u'"');
  for (char16_t c : text) {
    if (c == u'\\' || c == u'"') w.put(u'\\');
    w.put(c);
  }
  w.put(u'"');
}

void put_hex_number(reg_file_writer& w, DWORD value, bool leading_zeros) {
  static const char kDigits[] = "0123456789abcdef";
  bool started = leading_zeros;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const unsigned nibble = (value >> shift) & 0xF;
    if (nibble != 0) started = true;
    if (started) w.put(static_cast<char16_t>(kDigits[nibble]));
  }
  if (!started) w.put(u'0');
}

void put_value(reg_file_writer& w, const std::u16string& name, DWORD type,
               const std::vector<BYTE>& data) {
  if (name.empty()) {
    w.put(u'@');
  } else {
    put_quoted(w, name);
  }
  w.put(u'=');
  if (type == reg::REG_SZ) {
    // The text up to its first NUL, as the editor reads the value.
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
      const char16_t u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (u == 0) break;
      text.push_back(u);
    }
    put_quoted(w, text);
  } else if (type == reg::REG_DWORD && data.size() == 4) {
    w.put_ascii("dword:");
    put_hex_number(w,
                   static_cast<DWORD>(data[0] | data[1] << 8 | data[2] << 16 |
                                      static_cast<DWORD>(data[3]) << 24),
                   true);
  } else {
    w.put_ascii("hex");
    if (type != reg::REG_BINARY) {
      w.put(u'(');
      put_hex_number(w, type, false);
      w.put(u')');
    }
    w.put(u':');
    static const char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i > 0) {
        // A line that already holds more than 75 characters continues on the next one.
        const bool wrap = w.line() > 75;
        w.put(u',');
        if (wrap) {
          w.put(u'\\');
          w.put(u'\n');
          w.put_ascii("  ");
        }
      }
      w.put(static_cast<char16_t>(kDigits[data[i] >> 4]));
      w.put(static_cast<char16_t>(kDigits[data[i] & 0xF]));
    }
  }
  w.put(u'\n');
}

// Writes one key and, depth first, its subkeys. False stops the export.
bool write_key(reg_file_writer& w, HKEY key, const std::u16string& path, int depth) {
  w.put(u'[');
  w.put(path);
  w.put(u']');
  w.put(u'\n');

  LONG rc = ERROR_SUCCESS;
  for (DWORD index = 0;; ++index) {
    std::wstring name;
    DWORD type = 0;
    rc = reg::RegEnumValue(key, index, &name, &type, nullptr);
    if (rc != ERROR_SUCCESS) break;
    w.set_error(kExportOk);
    DWORD size = 0;
    std::vector<BYTE> data;
    LONG q = reg::RegQueryValueEx(key, name, &type, nullptr, &size);
    if (q == ERROR_SUCCESS) {
      const bool text =
          type == reg::REG_SZ || type == reg::REG_EXPAND_SZ || type == reg::REG_MULTI_SZ;
      data.assign(size + (text ? 2 : 0), 0);
      DWORD capacity = static_cast<DWORD>(data.size());
      q = reg::RegQueryValueEx(key, name, &type, data.data(), &capacity);
      data.resize(capacity);
    }
    if (q != ERROR_SUCCESS) {
      w.set_error(kExportWriteFailed);
      return false;
    }
    put_value(w, platform::ToUtf16(name), type, data);
    if (w.error() == kExportWriteFailed) return false;
  }
  w.put(u'\n');
  if (rc != ERROR_NO_MORE_ITEMS) w.set_error(kExportEnumerationFailed);

  if (depth >= kMaxDepth) return true;
  for (DWORD index = 0;; ++index) {
    std::wstring name;
    rc = reg::RegEnumKeyEx(key, index, &name);
    if (rc != ERROR_SUCCESS) break;
    HKEY child = nullptr;
    if (reg::RegOpenKeyEx(key, name, 0, reg::KEY_ENUMERATE_SUB_KEYS | reg::KEY_QUERY_VALUE,
                          &child) != ERROR_SUCCESS) {
      w.set_error(kExportSubkeyNotOpened);
      continue;
    }
    w.set_error(kExportOk);
    const bool go_on = write_key(w, child, path + u"\\" + platform::ToUtf16(name), depth + 1);
    reg::RegCloseKey(child);
    if (!go_on || w.error() == kExportWriteFailed) return false;
  }
  if (rc != ERROR_NO_MORE_ITEMS) w.set_error(kExportEnumerationFailed);
  return true;
}

}  // namespace

HKEY parse_registry_root(const std::wstring& root_name) {
  static const std::pair<const wchar_t*, HKEY> kRoots[] = {
      {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},     {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {L"HKEY_USERS", HKEY_USERS},
      {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
  };
  for (const auto& [name, key] : kRoots) {
    if (root_name == name) return key;
  }
  throw std::system_error(1010, std::generic_category(),
                          "unknown/unsupported [predefined] registry key");
}

HKEY open_registry_key(const std::wstring& key_path, bool wow64_32) {
  const std::size_t slash = key_path.find(L'\\');
  HKEY root = parse_registry_root(key_path.substr(0, slash));
  const std::wstring rest =
      slash == std::wstring::npos ? std::wstring() : key_path.substr(slash + 1);
  const REGSAM access = reg::KEY_ENUMERATE_SUB_KEYS | reg::KEY_QUERY_VALUE |
                        (wow64_32 ? reg::KEY_WOW64_32KEY : reg::KEY_WOW64_64KEY);
  HKEY key = nullptr;
  if (LONG e = reg::RegOpenKeyEx(root, rest, 0, access, &key)) {
    error::throw_win32_error(static_cast<DWORD>(e), kWinnt5Source, 421,
                             "cannot open the specified registry key");
  }
  return key;
}

platform::fs::File create_file_for_write(const std::wstring& path) {
  DWORD error = ERROR_SUCCESS;
  platform::fs::File file =
      platform::fs::File::Open(path, platform::fs::GENERIC_WRITE, 0, platform::fs::CREATE_NEW,
                               platform::fs::FILE_FLAG_SEQUENTIAL_SCAN, &error);
  if (!file) error::throw_win32_error(error, kWinnt5Source, 71, "cannot open a file to write");
  return file;
}

std::size_t write_file(platform::fs::File& file, const void* buffer, std::size_t size) {
  std::size_t written = 0;
  if (DWORD e = file.Write(buffer, size, &written)) {
    error::throw_win32_error(e, kWinnt5Source, 25, "cannot write data to the specified file");
  }
  return written;
}

int export_registry_key(const std::string& file_path, const std::string& key_path, bool wow64_32) {
  const std::wstring wide_key = strconv::from_utf8(key_path);
  winapi::scoped_reg_key key(open_registry_key(wide_key, wow64_32));
  platform::fs::File file = create_file_for_write(strconv::from_utf8(file_path));
  static const std::uint8_t kBom[2] = {0xFF, 0xFE};
  write_file(file, kBom, sizeof(kBom));
  reg_file_writer writer(file);
  writer.put_ascii("Windows Registry Editor Version 5.00\n\n");
  write_key(writer, key.get(), platform::ToUtf16(wide_key), 0);
  writer.flush();
  if (writer.result() == kExportOk && file.Flush() != ERROR_SUCCESS)
    writer.set_error(kExportWriteFailed);
  return writer.result();
}

}  // namespace winnt5
