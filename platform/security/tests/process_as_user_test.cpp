/*
 * Starts small shell scripts through CreateProcessAsUser and CreateProcess and judges the launch
 * by what the scripts write: their uid, arguments, environment, folder and open descriptors. The
 * scripts carry .exe names and lie under the fixture's host root, where the C: paths of the tests
 * also lead. Other tests cover the environment block built for a token, linked tokens, the
 * refusals that must come before a start, and the order in which a program without a full path is
 * searched for. Tests that switch accounts depend on running as root, so they look at the
 * effective uid first.
 */
#include "platform/security/process_as_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cwchar>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/host_root.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/file_handle.h"
#include "platform/registry/registry.h"
#include "platform/security/sid.h"

namespace platform::security {
namespace {

constexpr std::uint32_t kOtherUid = 65534;

// Splits a block of NUL-terminated NAME=value strings into a map. The map compares names by exact
// case, so TEMP and Temp would show up as two entries.
std::map<std::wstring, std::wstring> BlockEntries(const wchar_t* block) {
  std::map<std::wstring, std::wstring> entries;
  // An empty string ends the block. For "A=1\0B=2\0\0" the pointer moves 3 + 1 characters to reach
  // B, then meets the final NUL and stops.
  for (const wchar_t* at = block; *at != L'\0'; at += std::wcslen(at) + 1) {
    const std::wstring text = at;
    // The search starts at the second character because Windows also has names that begin with an
    // equals sign, such as "=C:".
    const auto equals = text.find(L'=', 1);
    EXPECT_NE(equals, std::wstring::npos) << text;
    entries[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return entries;
}

// Tests pass a smaller access mask to see which calls refuse a token opened without the rights
// they need.
Token OtherAccountToken(DWORD access = TOKEN_ALL_ACCESS) {
  Identity identity;
  identity.uid = kOtherUid;
  identity.gid = kOtherUid;
  return TokenFromIdentity(identity, access);
}

class ProcessAsUserTest : public platform::testing::HostRootTest {
 protected:
  // A script that writes its uid, its arguments and one variable into `out`.
  std::string WriteScript(const std::string& out) {
    // The quoted "$@" prints each argument on its own line, so an argument split or joined wrongly
    // changes the report. The path in `out` stands between single quotes and must not contain one
    // itself.
    const std::string script = (host_root() / "prompt.exe").string();
    // The stream is a temporary, closed at the end of this statement, so the whole script is
    // written before it is made executable and run.
    std::ofstream(script) << "#!/bin/sh\n{ id -u; printf '%s\\n' \"$@\"; printf 'V=%s\\n' "
                             "\"$VELTA_PROBE\"; pwd; } > '"
                          << out << "'\n";
    ::chmod(script.c_str(), 0755);
    return script;
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(ProcessAsUserTest, TheEnvironmentBlockCarriesTheAccountsOwnVariables) {
  const Token token = OtherAccountToken();
  Sid user;
  ASSERT_EQ(GetTokenUser(token, &user), ERROR_SUCCESS);
  HKEY key = nullptr;
  // The account's own variables are read from the Environment key below its SID in HKEY_USERS, so
  // the key has to be filled before the block is built.
  ASSERT_EQ(registry::RegCreateKeyEx(HKEY_USERS, ConvertSidToStringSid(user) + L"\\Environment", 0,
                                     registry::KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  registry::SetStringValue(key, L"Temp", L"C:\\Scratch");  // replaces TEMP, whatever its case
  registry::SetStringValue(key, L"EDITOR", L"notepad");
  registry::RegCloseKey(key);
  platform::SetEnvironmentVariable(L"VELTA_INHERITED_PROBE", L"kept");

  wchar_t* block = nullptr;
  ASSERT_EQ(CreateEnvironmentBlock(&token, true, &block), ERROR_SUCCESS);
  auto entries = BlockEntries(block);
  DestroyEnvironmentBlock(block);
  // The account's name differs between machines, so it is taken from the block and the profile
  // paths are checked against it. A missing entry would come back empty here and fail the next
  // line.
  const std::wstring name = entries[L"USERNAME"];
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(entries[L"USERPROFILE"], L"C:\\Users\\" + name);
  EXPECT_EQ(entries[L"HOMEDRIVE"], L"C:");
  EXPECT_EQ(entries[L"HOMEPATH"], L"\\Users\\" + name);
  EXPECT_EQ(entries[L"APPDATA"], L"C:\\Users\\" + name + L"\\AppData\\Roaming");
  EXPECT_EQ(entries[L"TEMP"], L"C:\\Scratch");
  // The registry's spelling "Temp" must replace the value under the existing name and not add a
  // second entry beside it.
  EXPECT_EQ(entries.count(L"Temp"), 0u);
  EXPECT_EQ(entries[L"EDITOR"], L"notepad");
  EXPECT_EQ(entries[L"VELTA_INHERITED_PROBE"], L"kept");

  // With inheritance off, the variables of the calling process stay out of the block. `block` was
  // freed above and can take the new one.
  ASSERT_EQ(CreateEnvironmentBlock(&token, false, &block), ERROR_SUCCESS);
  entries = BlockEntries(block);
  DestroyEnvironmentBlock(block);
  EXPECT_EQ(entries.count(L"VELTA_INHERITED_PROBE"), 0u);
  // The environment belongs to the whole test process, so the probe is cleared before other tests
  // run.
  platform::SetEnvironmentVariable(L"VELTA_INHERITED_PROBE", std::nullopt);
}

TEST_F(ProcessAsUserTest, NoTokenHasALinkedTokenWithoutAccountControl) {
  Token linked;
  EXPECT_EQ(GetTokenLinkedToken(OtherAccountToken(), &linked), ERROR_NO_SUCH_LOGON_SESSION);
  EXPECT_FALSE(linked.valid());
  // A token without the right to be queried is refused for that reason, before the question of a
  // linked token is answered.
  EXPECT_EQ(GetTokenLinkedToken(OtherAccountToken(TOKEN_DUPLICATE), &linked), ERROR_ACCESS_DENIED);
}

TEST_F(ProcessAsUserTest, TheProgramRunsAsTheTokensAccountWithTheGivenEnvironment) {
  // A folder the other account may write its report into.
  const std::string folder = (host_root() / "out").string();
  ::mkdir(folder.c_str(), 0777);
  ::chmod(folder.c_str(), 0777);
  ::chmod(host_root().c_str(), 0755);
  const std::string out = folder + "/report";
  const std::string script = WriteScript(out);
  // Switching to another account takes root. Without it the program runs under the caller's own
  // uid and gid, which still tests the arguments, environment and folder.
  const bool root = ::geteuid() == 0;
  const Token token = root ? OtherAccountToken() : [] {
    Identity self;
    self.uid = ::geteuid();
    self.gid = ::getegid();
    return TokenFromIdentity(self);
  }();

  // The written \0 ends the PATH entry and the literal's own terminator ends the block, so the
  // array must be passed as it is and not through a plain string copy.
  const wchar_t environment[] = L"VELTA_PROBE=from the block\0PATH=/usr/bin:/bin\0";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  wchar_t desktop[] = L"winsta0\\default";
  startup.lpDesktop = desktop;
  const std::wstring command_line = L"\"" + Utf8ToWide(script) + L"\" --uuid 1234-ab";
  ProcessHandle process;
  // A wide block passed with flags 0 is refused in RefusalsComeBeforeAnythingStarts, so the flags
  // given here must include the mark for a Unicode environment.
  ASSERT_EQ(CreateProcessAsUser(token, L"", command_line, false, 0x4000430, environment,
                                Utf8ToWide(folder), &startup, &process),
            ERROR_SUCCESS);
  ASSERT_EQ(WaitForProcessExit(process, 20000), ERROR_SUCCESS);
  DWORD code = 1;
  ASSERT_EQ(GetExitCodeProcess(process, &code), ERROR_SUCCESS);
  EXPECT_EQ(code, 0u);
  const std::string uid = std::to_string(root ? kOtherUid : ::geteuid());
  // The lines follow the script's order: uid, the two arguments, the variable from the block, then
  // the working directory. The program's own path is not among the arguments.
  EXPECT_EQ(ReadAll(out), uid + "\n--uuid\n1234-ab\nV=from the block\n" + folder + "\n");
}

TEST_F(ProcessAsUserTest, RefusalsComeBeforeAnythingStarts) {
  // The script would create "never" as soon as it ran, so that file's absence at the end shows
  // that none of the calls started it.
  const std::string script = WriteScript((host_root() / "never").string());
  const std::wstring command_line = L"\"" + Utf8ToWide(script) + L"\"";
  ProcessHandle process;
  struct Case {
    DWORD access;
    DWORD flags;
    bool inherit;
    const wchar_t* environment;
    DWORD error;
  };
  const wchar_t environment[] = L"A=1\0";
  const Case cases[] = {
      {TOKEN_QUERY | TOKEN_DUPLICATE, 0, false, nullptr, ERROR_ACCESS_DENIED},
      {TOKEN_ALL_ACCESS, 0x00000004 /* CREATE_SUSPENDED */, false, nullptr,
       ERROR_INVALID_PARAMETER},
      {TOKEN_ALL_ACCESS, 0, false, environment, ERROR_INVALID_PARAMETER},  // not marked Unicode
      {TOKEN_ALL_ACCESS, 0, false, nullptr, ERROR_DIRECTORY},  // the folder is a file
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreateProcessAsUser(OtherAccountToken(c.access), L"", command_line, c.inherit,
                                  c.flags, c.environment,
                                  c.error == ERROR_DIRECTORY ? Utf8ToWide(script) : L"", nullptr,
                                  &process),
              c.error);
  }
  EXPECT_EQ(CreateProcessAsUser(OtherAccountToken(), L"", L"\"C:\\missing\\askcred.exe\" --uuid x",
                                false, 0, nullptr, L"", nullptr, &process),
            ERROR_FILE_NOT_FOUND);
  if (::geteuid() != 0) {
    // Only root may start a program as another account.
    EXPECT_EQ(CreateProcessAsUser(OtherAccountToken(), L"", command_line, false, 0, nullptr, L"",
                                  nullptr, &process),
              ERROR_PRIVILEGE_NOT_HELD);
  }
  // One handle is shared by all the calls above, so a single one that filled it in would show
  // here.
  EXPECT_FALSE(process.valid());
  EXPECT_FALSE(std::filesystem::exists(host_root() / "never"));
}

// A program below the host root's drive: a script that writes its arguments
// to its standard output and error and lists the descriptors it was given.
std::filesystem::path WriteProbe(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  // The listing of /proc/self/fd is made by ls, which inherits the script's descriptors and adds
  // one of its own for the folder it reads.
  std::ofstream(path) << "#!/bin/sh\necho \"out:$1\"\necho \"err:$2\" >&2\nls /proc/self/fd\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// CREATE_NEW fails if the file exists, so a caller that gets a valid handle starts with an empty
// file and can compare its full contents later.
HANDLE NewOutputFile(const wchar_t* path) {
  return fs::CreateFileW(path, fs::GENERIC_WRITE, fs::FILE_SHARE_DELETE, nullptr, fs::CREATE_NEW,
                         0, nullptr);
}

TEST_F(ProcessAsUserTest, TheStandardHandlesReachTheChildAndNothingElseDoes) {
  WriteProbe(platform::HostDriveRoot() / "tools" / "probe.exe");
  // A descriptor of ours that would reach the child if exec kept it.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const HANDLE out = NewOutputFile(L"C:\\out.txt");
  const HANDLE err = NewOutputFile(L"C:\\err.txt");
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);
  // Both runs are given the same two files. If the run without inheritance reached them as well,
  // the exact comparisons at the end would find extra text.
  for (const bool inherit : {true, false}) {
    STARTUPINFOW startup{};
    // Other tests here pass sizeof(startup); this smaller-layout constant must be accepted too.
    startup.cb = kStartupInfoSize32;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = out;
    startup.hStdError = err;
    ProcessHandle process;
    DWORD thread = 0;
    // The command line's first word names the program and is found as probe.exe in the given
    // folder. The quotes keep "a b" together as $1, and c becomes $2.
    ASSERT_EQ(CreateProcess(L"", L"probe \"a b\" c", inherit, 0, nullptr, L"C:\\tools", &startup,
                            &process, &thread),
              ERROR_SUCCESS);
    EXPECT_EQ(thread, process.pid());
    ASSERT_EQ(WaitForProcessExit(process, 20000), ERROR_SUCCESS);
  }
  ::close(leaked);
  CloseHandle(out);
  CloseHandle(err);
  // Only the inheriting run wrote; the other wrote to the null device. The
  // child held its three standard descriptors and the one ls opened itself.
  EXPECT_EQ(ReadFile(platform::HostDriveRoot() / "out.txt"), "out:a b\n0\n1\n2\n3\n");
  EXPECT_EQ(ReadFile(platform::HostDriveRoot() / "err.txt"), "err:c\n");
}

TEST_F(ProcessAsUserTest, AProgramWithoutAnApplicationIsFoundByTheSearchOrder) {
  const auto drive = platform::HostDriveRoot();
  WriteProbe(drive / "tools" / "probe.exe");
  WriteProbe(drive / "tools" / "sub" / "nested.exe");
  WriteProbe(drive / "Windows" / "System32" / "insys.exe");
  WriteProbe(drive / "pathdir" / "inpath.exe");
  const auto host_folder = host_root() / "hostbin";
  WriteProbe(host_folder / "hostonly.exe");
  // C:\pathdir is written as a machine path and the second folder as a host path; only the first
  // may be searched.
  const std::wstring path_block = L"PATH=C:\\pathdir;" + Utf8ToWide(host_folder.string()) + L"\0";
  struct Case {
    const wchar_t* command_line;
    const wchar_t* folder;
    bool with_path;
    DWORD error;
  };
  // The rows differ in one thing at a time. "inpath" is found only when the block's PATH is
  // passed, and "insys" needs neither folder nor PATH because it lies in System32. "probe" works
  // from C:\tools, with or without its extension, but not from a PATH that lacks that folder. A
  // working folder that is missing or is a file gives ERROR_DIRECTORY, even where the command line
  // is otherwise good.
  const Case cases[] = {
      {L"probe", L"C:\\tools", false, ERROR_SUCCESS},
      {L"probe.exe x", L"C:\\tools", false, ERROR_SUCCESS},
      {L"C:\\tools\\probe", L"", false, ERROR_SUCCESS},
      {L"\"C:\\tools\\probe.exe\"", L"", false, ERROR_SUCCESS},
      {L"sub\\nested", L"C:\\tools", false, ERROR_SUCCESS},
      {L"insys", L"", false, ERROR_SUCCESS},
      {L"inpath", L"", true, ERROR_SUCCESS},
      {L"inpath", L"", false, ERROR_FILE_NOT_FOUND},
      {L"probe", L"", true, ERROR_FILE_NOT_FOUND},
      // A host folder of the PATH is no folder of this machine.
      {L"hostonly", L"", true, ERROR_FILE_NOT_FOUND},
      {L"sub\\nested", L"", false, ERROR_FILE_NOT_FOUND},
      {L"probe", L"C:\\tools\\probe.exe", false, ERROR_DIRECTORY},
      {L"probe", L"C:\\missing", false, ERROR_DIRECTORY},
      {L"", L"", false, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.command_line));
    ProcessHandle process;
    std::wstring block = path_block;
    // This NUL ends the PATH entry and the one behind c_str() ends the block. The L"\0" joined on
    // above adds no character, since a literal is appended only up to its first NUL, so this line
    // is needed.
    block.push_back(L'\0');
    // Without inheritance the standard streams are the null device.
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    EXPECT_EQ(CreateProcess(L"", c.command_line, false, c.with_path ? CREATE_UNICODE_ENVIRONMENT : 0,
                            c.with_path ? block.c_str() : nullptr, c.folder, &startup, &process),
              c.error);
    if (c.error == ERROR_SUCCESS) {
      ASSERT_TRUE(process.valid());
      // Waiting keeps a started script from still running when its files and the host root go
      // away.
      EXPECT_EQ(WaitForProcessExit(process, 20000), ERROR_SUCCESS);
    }
  }
}

}  // namespace
}  // namespace platform::security
