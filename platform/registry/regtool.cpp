// regtool: reads and writes the host registry from scripts and tests.
//
//   regtool add    KEY
//   regtool set    KEY NAME TYPE DATA...   (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (one argument per
//                                           string), REG_DWORD, REG_QWORD (decimal or 0x hex),
//                                           REG_BINARY (hex bytes, e.g. 01ff))
//   regtool get    KEY NAME                (prints the data: text, number, or hex bytes)
//   regtool delete KEY [NAME]              (without NAME the key and its subtree go)
//   regtool list   KEY                     (subkeys as "[name]", then values as "name = TYPE data")
//
// KEY starts with a root name (HKLM, HKEY_LOCAL_MACHINE, HKCU, HKU, HKCR, HKCC). An empty NAME
// or "@" is the default value. Exit status 0 on success, else the Win32 error code (at most 255
// is kept by the shell) with a message on standard error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

using namespace platform::registry;

namespace {

struct TypeName {
  DWORD type;
  const char* name;
};
// These names serve display alone: Set compares its TYPE argument itself, so a new row makes list
// print the name but does not make set accept it. REG_NONE is such a row.
constexpr TypeName kTypes[] = {{REG_NONE, "REG_NONE"},           {REG_SZ, "REG_SZ"},
                               {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
                               {REG_DWORD, "REG_DWORD"},         {REG_MULTI_SZ, "REG_MULTI_SZ"},
                               {REG_QWORD, "REG_QWORD"}};

// Prints the message and gives back the exit status for main. A code of 0 becomes 1, so a reported
// failure cannot end as success.
int Fail(LONG code, const std::string& what) {
  std::fprintf(stderr, "regtool: %s: error %d: %s\n", what.c_str(), static_cast<int>(code),
               platform::WideToUtf8(platform::Win32MessageText(static_cast<DWORD>(code))).c_str());
  return code == 0 ? 1 : static_cast<int>(code);
}

std::wstring Wide(const char* s) {
  return platform::Utf8ToWide(s);
}

std::wstring ValueName(const char* s) {
  return std::string(s) == "@" ? std::wstring() : Wide(s);
}

LONG OpenPath(const std::wstring& path, bool create, REGSAM access, HKEY* key) {
  // Splits at the first backslash: HKLM\SOFTWARE\X gives the root HKLM and the rest SOFTWARE\X.
  // With no backslash find returns npos, so substr takes the whole path as the root name and the
  // rest stays empty.
  const std::size_t slash = path.find(L'\\');
  HKEY root = PredefinedKeyFromName(path.substr(0, slash));
  if (!root) return ERROR_BADKEY;
  const std::wstring rest = slash == std::wstring::npos ? std::wstring() : path.substr(slash + 1);
  return create ? RegCreateKeyEx(root, rest, REG_OPTION_NON_VOLATILE, access, key)
                : RegOpenKeyEx(root, rest, 0, access, key);
}

std::string Hex(const std::vector<BYTE>& data) {
  std::string out;
  char buf[3];
  for (BYTE b : data) {
    std::snprintf(buf, sizeof(buf), "%02x", b);
    out += buf;
  }
  return out;
}

// Numbers are decoded only when the byte count fits the type. A REG_DWORD of three bytes, say,
// leaves the switch and is printed as hex, like the types without a case.
std::string Format(DWORD type, const std::vector<BYTE>& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return platform::WideToUtf8(platform::Utf16LeDecode(data, true));
    case REG_DWORD:
      // Little-endian: 2a 01 00 00 is 42 + 256 = 298. The top byte is cast to DWORD before its
      // shift, which could otherwise reach the sign bit of int; so ff ff ff ff prints 4294967295.
      if (data.size() == 4)
        return std::to_string(data[0] | data[1] << 8 | data[2] << 16 |
                              static_cast<DWORD>(data[3]) << 24);
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | data[static_cast<std::size_t>(i)];
        return std::to_string(v);
      }
      break;
    case REG_MULTI_SZ: {
      // The NULs at the end are dropped before the others turn into line breaks, so only the
      // separators between strings remain: a\0b\0\0 prints a and b on two lines with no blank line
      // after them.
      std::wstring all = platform::Utf16LeDecode(data, false);
      while (!all.empty() && all.back() == L'\0') all.pop_back();
      for (auto& c : all) {
        if (c == L'\0') c = L'\n';
      }
      return platform::WideToUtf8(all);
    }
    default:
      break;
  }
  return Hex(data);
}

const char* TypeText(DWORD type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return "REG_UNKNOWN";
}

int Set(HKEY key, const std::wstring& name, const std::string& type, int argc, char** argv) {
  LONG e = ERROR_INVALID_PARAMETER;
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    if (argc != 1) return Fail(ERROR_BAD_ARGUMENTS, "one text expected");
    e = SetStringValue(key, name, Wide(argv[0]), type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ);
  } else if (type == "REG_MULTI_SZ") {
    std::vector<std::wstring> texts;
    for (int i = 0; i < argc; ++i) texts.push_back(Wide(argv[i]));
    e = SetMultiStringValue(key, name, texts);
  } else if (type == "REG_DWORD" || type == "REG_QWORD") {
    if (argc != 1) return Fail(ERROR_BAD_ARGUMENTS, "one number expected");
    char* end = nullptr;
    // Base 0 lets strtoull read the prefix, so 31 and 0x1f store the same number. It must also
    // stop at the terminator: 12x stops at the x and is refused.
    const unsigned long long v = std::strtoull(argv[0], &end, 0);
    if (!end || *end) return Fail(ERROR_BAD_ARGUMENTS, "not a number");
    e = type == "REG_DWORD" ? SetDwordValue(key, name, static_cast<DWORD>(v))
                            : SetQwordValue(key, name, v);
  } else if (type == "REG_BINARY") {
    const std::string hex = argc == 1 ? argv[0] : "";
    // Two digits make a byte, so an odd count such as 01f is refused. With no DATA argument hex is
    // empty, the loop does not run and a value of zero bytes is stored.
    if (argc > 1 || hex.size() % 2) return Fail(ERROR_BAD_ARGUMENTS, "hex bytes expected");
    std::vector<BYTE> data;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      char* end = nullptr;
      // Kept in a named string because end points into it and is read after the conversion. For 0g
      // it stops at the g, and the command is refused before the value is stored.
      const std::string byte = hex.substr(i, 2);
      data.push_back(static_cast<BYTE>(std::strtoul(byte.c_str(), &end, 16)));
      if (*end) return Fail(ERROR_BAD_ARGUMENTS, "hex bytes expected");
    }
    e = SetBinaryValue(key, name, data);
  } else {
    return Fail(ERROR_BAD_ARGUMENTS, "unknown type " + type);
  }
  return e ? Fail(e, "set") : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: regtool add|set|get|delete|list KEY [NAME [TYPE DATA...]]\n");
    return static_cast<int>(ERROR_BAD_ARGUMENTS);
  }
  const std::string command = argv[1];
  const std::wstring path = Wide(argv[2]);
  HKEY key = nullptr;
  if (command == "add" || command == "set") {
    if (LONG e = OpenPath(path, true, KEY_ALL_ACCESS, &key))
      return Fail(e, "cannot create the key");
    int rc = 0;
    if (command == "set") {
      // argv holds the program, command, KEY, NAME and TYPE at 0 to 4, so DATA begins at 5 and
      // argc 6 means one DATA argument. A failure lands in rc instead of returning, so that the
      // handle is closed below.
      rc = argc < 5 ? Fail(ERROR_BAD_ARGUMENTS, "NAME and TYPE expected")
                    : Set(key, ValueName(argv[3]), argv[4], argc - 5, argv + 5);
    }
    RegCloseKey(key);
    return rc;
  }
  if (command == "delete" && argc == 3) {
    const std::size_t slash = path.find(L'\\');
    HKEY root = PredefinedKeyFromName(path.substr(0, slash));
    // The slash test must come before the substr below: npos + 1 wraps to 0, and a bare HKLM would
    // be passed on as the name of a subkey.
    if (!root || slash == std::wstring::npos) return Fail(ERROR_BADKEY, "cannot delete a root");
    // RegDeleteTree takes the key itself with its subtree.
    const LONG e = RegDeleteTree(root, path.substr(slash + 1));
    return e ? Fail(e, "delete") : 0;
  }
  if (LONG e = OpenPath(path, false, KEY_ALL_ACCESS, &key)) return Fail(e, "cannot open the key");
  int rc = 0;
  if (command == "delete") {
    if (LONG e = RegDeleteValue(key, ValueName(argv[3]))) rc = Fail(e, "delete");
  } else if (command == "get" && argc == 4) {
    std::vector<BYTE> data;
    DWORD type = 0;
    if (LONG e = QueryBinaryValue(key, ValueName(argv[3]), &data, &type)) {
      rc = Fail(e, "get");
    } else {
      std::printf("%s\n", Format(type, data).c_str());
    }
  } else if (command == "list") {
    std::wstring name;
    for (DWORD i = 0; RegEnumKeyEx(key, i, &name) == ERROR_SUCCESS; ++i) {
      std::printf("[%s]\n", platform::WideToUtf8(name).c_str());
    }
    std::vector<BYTE> data;
    DWORD type = 0;
    for (DWORD i = 0; RegEnumValue(key, i, &name, &type, &data) == ERROR_SUCCESS; ++i) {
      // The string from WideToUtf8 lives until the end of the whole printf expression, so its
      // c_str pointer stays valid during the call.
      std::printf("%s = %s %s\n", name.empty() ? "@" : platform::WideToUtf8(name).c_str(),
                  TypeText(type), Format(type, data).c_str());
    }
  } else {
    rc = Fail(ERROR_BAD_ARGUMENTS, "unknown command " + command);
  }
  RegCloseKey(key);
  return rc;
}
