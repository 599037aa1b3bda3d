// The settings parsers of the central server's tasks: the JSON each accepts,
// the defaults it fills in and the error each refusal raises.
#include "dorran/tasksettings.h"

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <functional>
#include <stdexcept>

#include "platform/base/text.h"
#include "tool/system/velta_error.h"

namespace tasksettings_test {
namespace {

using namespace VELTA::Settings;

// Malformed text makes the library throw json_exception. Since the tables below call this inside
// Outcome, a typing error in a literal would also end as "json", so the texts must be well formed
// for that word to mean a refusal by the parser.
web::json::value Json(const std::string& text) {
  return web::json::value::parse(text);
}

// How a call ended: "" when it returned, else the kind of error and its text.
std::string Outcome(const std::function<void()>& call) {
  // An exception of a type not caught here goes on to the test framework and fails the test. A
  // product error in area 5 with code 111 becomes "product 5/111: " followed by its description,
  // whereas a JSON error keeps only its kind, without the library's wording.
  try {
    call();
    return "";
  } catch (const VELTA::ProductError& e) {
    return "product " + std::to_string(e.area()) + "/" + std::to_string(e.code()) + ": " +
           e.context()->description();
  } catch (const web::json::json_exception&) {
    return "json";
  } catch (const std::invalid_argument& e) {
    return std::string("invalid argument: ") + e.what();
  }
}

// The algorithm and hash a parser read from the same object.
struct Hashed {
  // The settings types store this pair in different places; the common form lets a single loop
  // compare them.
  TaskHashAlgorithm algorithm;
  std::wstring hash;
};
using HashParser = std::function<Hashed(const web::json::value&)>;

// Runs four parsers against four hash variants, then checks two refusals for each parser: both
// hashes at once, and a hash that is not a string.
TEST(TaskSettingsParsers, TheHashPairIsOneOfMd5Sha256OrNone) {
  const struct {
    const char* name;
    // A fragment without braces. The hash fragments bring their own leading comma, so an empty one
    // still leaves a valid object.
    const char* members;  // what the parser needs besides the hashes
    HashParser parse;
  } parsers[] = {
      {"quarantine", R"("filePath":"C:\\a")",
       [](const auto& j) {
         const auto s = tasksettings::ParseFileObjectSettings(j);
         return Hashed{s.HashAlgorithm, s.Hash};
       }},
      {"delete", R"("filePath":"C:\\a")",
       [](const auto& j) {
         const auto s = tasksettings::ParseRemoveFileSettings(j);
         // The removal settings keep the pair in their first source entry, with the algorithm
         // stored as a number in Frequency, hence the cast back to the enumeration.
         return Hashed{static_cast<TaskHashAlgorithm>(s.SourceInfo[0]->Frequency),
                       s.SourceInfo[0]->Hash};
       }},
      {"terminate", R"("path":"C:\\a")",
       [](const auto& j) {
         const auto s = tasksettings::ParseTerminateProcessSettings(j);
         return Hashed{s.HashAlgorithm, s.Hash};
       }},
      {"get file", R"("filePath":"C:\\a")",
       [](const auto& j) {
         const auto s = tasksettings::ParseGetFileSettings(j);
         return Hashed{s.HashAlgorithm, s.Hash};
       }},
  };
  const struct {
    const char* hashes;
    TaskHashAlgorithm algorithm;
    std::wstring hash;
  } pairs[] = {
      {R"(,"md5":"0CC175B9")", TaskHashAlgorithm::Md5, L"0CC175B9"},
      {R"(,"sha256":"ca978112")", TaskHashAlgorithm::Sha256, L"ca978112"},
      {"", TaskHashAlgorithm::None, L""},
      // Texts are taken unchanged, even empty ones.
      {R"(,"md5":"")", TaskHashAlgorithm::Md5, L""},
  };
  for (const auto& p : parsers) {
    for (const auto& h : pairs) {
      SCOPED_TRACE(std::string(p.name) + h.hashes);
      // For the first row this gives {"filePath":"C:\\a","md5":"0CC175B9"}, where the JSON escape
      // stands for a single backslash.
      const Hashed got = p.parse(Json(std::string("{") + p.members + h.hashes + "}"));
      EXPECT_EQ(got.algorithm, h.algorithm);
      EXPECT_EQ(got.hash, h.hash);
    }
    SCOPED_TRACE(p.name);
    // Giving both hashes is a product error even though each is a valid string, while the number 5
    // below fails in the JSON library's own type check.
    EXPECT_EQ(Outcome([&] {
                p.parse(Json(std::string("{") + p.members + R"(,"md5":"a","sha256":"b"})"));
              }),
              "product 5/111: md5/sha256 are mutual exclusive");
    EXPECT_EQ(Outcome([&] { p.parse(Json(std::string("{") + p.members + R"(,"md5":5})")); }),
              "json");
  }
}

// Three kinds of refusal are told apart: a required member that is absent or of the wrong type
// ends as "json", a missing choice between alternatives as a product error, and a name outside the
// service tables as an invalid argument.
TEST(TaskSettingsParsers, RefusalsRaiseTheirErrors) {
  using tasksettings::ParseExecuteCommandSettings;
  using tasksettings::ParseFileObjectSettings;
  using tasksettings::ParseGetFileSettings;
  using tasksettings::ParseGetForensicSettings;
  using tasksettings::ParseServiceControlSettings;
  using tasksettings::ParseTerminateProcessSettings;
  const struct {
    const char* json;
    // The parsers return different settings types; a std::function returning void accepts them all
    // and drops the result.
    std::function<void(const web::json::value&)> parse;
    // Compared as a whole, so rewording an error in a parser means changing it here too.
    std::string outcome;
  } cases[] = {
      {R"({"md5":"a"})", ParseFileObjectSettings, "json"},
      {R"({"filePath":7})", ParseGetFileSettings, "json"},
      {R"({"filePath":"a","maxFileSize":"big"})", ParseGetFileSettings, "json"},
      {R"({"filePath":"a","disableDelete":"yes"})", ParseFileObjectSettings, "json"},
      {R"({"cmdLineParameters":"/c"})", ParseExecuteCommandSettings, "json"},
      {R"({"md5":"a"})", ParseTerminateProcessSettings,
       "product 5/111: neither 'path' nor 'UPID' specified"},
      {R"({"uniqueProcessId":"12"})", ParseTerminateProcessSettings, "json"},
      {R"({})", ParseGetForensicSettings,
       "product 5/111: neither 'processes' nor 'files' nor 'autoruns' specified"},
      {R"({"files":{"maxFiles":3}})", ParseGetForensicSettings, "json"},
      {R"({"files":{"collect":true,"includeFiles":["a",1]}})", ParseGetForensicSettings, "json"},
      {R"({"autoruns":true})", ParseGetForensicSettings, "json"},
      // The name tables are matched exactly.
      {R"({"serviceName":"svc","operationType":"stop"})", ParseServiceControlSettings,
       "invalid argument: unknown/unsupported [change_service/v1] operation type"},
      {R"({"serviceName":"svc","operationType":"ChangeStartupType","startupType":"auto"})",
       ParseServiceControlSettings, "invalid argument: unknown/unsupported service start type"},
      {R"({"serviceName":"svc","operationType":"ChangeStartupType"})", ParseServiceControlSettings,
       "json"},
      {R"({"serviceName":"svc"})", ParseServiceControlSettings, "json"},
      {R"({"operationType":"Start"})", ParseServiceControlSettings,
       "product 5/111: neither 'name' nor 'MD5' nor 'SHA256' specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Outcome([&] { c.parse(Json(c.json)); }), c.outcome);
  }
}

TEST(TaskSettingsParsers, FileAndProcessTasksTakeTheirMembersAndDefaults) {
  const auto quarantine = tasksettings::ParseFileObjectSettings(Json(R"({"filePath":"C:\\x y"})"));
  EXPECT_EQ(quarantine.Path, L"C:\\x y");
  EXPECT_TRUE(quarantine.Remove);  // removed after quarantining unless the server says otherwise
  // The JSON member is the inverse of the setting: disableDelete true gives Remove false, and
  // leaving it out gives true.
  EXPECT_FALSE(
      tasksettings::ParseFileObjectSettings(Json(R"({"filePath":"a","disableDelete":true})"))
          .Remove);

  const auto removal = tasksettings::ParseRemoveFileSettings(Json(R"({"filePath":"C:\\d"})"));
  // Stops the test when the entry is missing, because the next lines index it.
  ASSERT_EQ(removal.SourceInfo.size(), 1u);
  EXPECT_EQ(removal.SourceInfo[0]->Path, L"C:\\d");
  EXPECT_FALSE(removal.SourceInfo[0]->UseSubfolders);

  // The id is read as an unsigned 64-bit number. A fraction is cut off, not rounded, so 1234.9
  // gives 1234, and 18446744073709551615, the largest value, arrives whole. With an id present the
  // path stays empty; without one the id is 0.
  const struct {
    const char* json;
    std::wstring path;
    std::uint64_t upid;
    bool case_sensitive;
  } terminations[] = {
      {R"({"path":"C:\\p.exe"})", L"C:\\p.exe", 0, false},
      // The process id wins over a path beside it.
      {R"({"path":"C:\\p.exe","uniqueProcessId":77,"caseSensitive":true})", L"", 77, true},
      {R"({"uniqueProcessId":1234.9})", L"", 1234, false},
      {R"({"uniqueProcessId":18446744073709551615})", L"", 18446744073709551615ull, false},
  };
  for (const auto& t : terminations) {
    SCOPED_TRACE(t.json);
    const auto s = tasksettings::ParseTerminateProcessSettings(Json(t.json));
    EXPECT_EQ(s.Path, t.path);
    EXPECT_EQ(s.UniqueID, t.upid);
    EXPECT_EQ(s.CaseSensitive, t.case_sensitive);
  }

  // The size limit drops its fraction in the same way, 1048576.7 becoming 1048576, and an absent
  // limit gives 0.
  const auto file = tasksettings::ParseGetFileSettings(
      Json(R"({"filePath":"C:\\f","sha256":"ab","maxFileSize":1048576.7})"));
  EXPECT_EQ(file.Path, L"C:\\f");
  EXPECT_EQ(file.MaxFileSize, 1048576u);
  EXPECT_EQ(tasksettings::ParseGetFileSettings(Json(R"({"filePath":"f"})")).MaxFileSize, 0u);

  const auto command = tasksettings::ParseExecuteCommandSettings(
      Json(R"({"execCommand":"cmd.exe","cmdLineParameters":"/c dir","workingDirectory":"C:\\"})"));
  EXPECT_EQ(command.Executable, L"cmd.exe");
  EXPECT_EQ(command.Arguments, L"/c dir");
  EXPECT_EQ(command.WorkingDirectory, L"C:\\");
  // Only execCommand is required; the two other members become empty texts when left out.
  const auto bare = tasksettings::ParseExecuteCommandSettings(Json(R"({"execCommand":"x"})"));
  EXPECT_EQ(bare.Arguments, L"");
  EXPECT_EQ(bare.WorkingDirectory, L"");
}

// The same JSON goes through one template for three settings types. Only UUID comes from it, so
// the remaining members must keep the values the record starts with, such as -1 for OUID.
TEST(TaskSettingsParsers, QuarantineIdsFillOnlyTheUuid) {
  const auto json = Json(R"({"quarantineFileId":"{5E1D}"})");
  EXPECT_EQ(tasksettings::ParseQuarantineFileId<QuarantineGetSettings>(json).UUID, L"{5E1D}");
  const auto deletion = tasksettings::ParseQuarantineFileId<QuarantineDeleteSettings>(json);
  EXPECT_EQ(deletion.UUID, L"{5E1D}");
  EXPECT_EQ(deletion.OUID, -1);
  const auto restore = tasksettings::ParseQuarantineFileId<QuarantineRestoreSettings>(json);
  EXPECT_EQ(restore.UUID, L"{5E1D}");
  EXPECT_EQ(restore.Path, L"");
  EXPECT_EQ(restore.Action, QuarantineRestoreAction::None);
  EXPECT_EQ(static_cast<int>(restore.RestoreLocation), 0);
  EXPECT_EQ(restore.OUID, -1);
  // The member name is fixed: an object that carries the id under another name is refused.
  EXPECT_EQ(Outcome([] {
              tasksettings::ParseQuarantineFileId<QuarantineGetSettings>(Json(R"({"id":"x"})"));
            }),
            "json");
}

// A sub-object counts as given even when its "collect" is false, so this request passes although
// it collects nothing, while an empty object is refused. "collect" itself may not be missing from
// "files".
TEST(TaskSettingsParsers, ForensicSubObjectsAreEachEnoughByPresence) {
  const auto only_files =
      tasksettings::ParseGetForensicSettings(Json(R"({"files":{"collect":false}})"));
  // Sub-objects absent from the JSON are compared with a freshly made record instead of literals,
  // so the test follows the record if its defaults change.
  const GetForensicSettings defaults;
  EXPECT_FALSE(only_files.FilesSettings.Collect);
  EXPECT_EQ(only_files.FilesSettings.DepthMax, 0u);  // the server's default, not the record's
  EXPECT_EQ(only_files.ProcessesSettings.Collect, defaults.ProcessesSettings.Collect);
  EXPECT_EQ(only_files.AutorunsSettings.Collect, defaults.AutorunsSettings.Collect);

  // Here maxFiles is 4294967301, which is 2^32 + 5, so 5 remains after the cut to 32 bits. The
  // lists keep the order of their JSON arrays, and an empty array is accepted.
  const auto all = tasksettings::ParseGetForensicSettings(Json(R"({
      "autoruns":{"collect":true},"processes":{"collect":true},
      "files":{"collect":true,"caseSensitive":true,"maxDepth":4,"maxFiles":4294967301,
               "includeAlternateDataStreams":true,"includeDirectories":["C:\\Users"],
               "includeFiles":["*.exe","*.dll"],"excludeDirectories":["C:\\Windows"],
               "excludeFiles":[]}})"));
  EXPECT_TRUE(all.AutorunsSettings.Collect);
  EXPECT_TRUE(all.ProcessesSettings.Collect);
  const ForensicFilesOptions& f = all.FilesSettings;
  EXPECT_TRUE(f.Collect);
  EXPECT_TRUE(f.CaseSensitive);
  EXPECT_EQ(f.DepthMax, 4u);
  EXPECT_EQ(f.FilesMax, 5u);  // an integer's low 32 bits
  EXPECT_TRUE(f.IncludeAlternateDataStreams);
  EXPECT_EQ(f.IncludeDirectories, std::vector<std::wstring>{L"C:\\Users"});
  EXPECT_EQ(f.IncludeFiles, (std::vector<std::wstring>{L"*.exe", L"*.dll"}));
  EXPECT_EQ(f.ExcludeDirectories, std::vector<std::wstring>{L"C:\\Windows"});
  EXPECT_TRUE(f.ExcludeFiles.empty());
}

// Names become the numbers of their table positions: Stop is 1 and ChangeStartupType is 5, Manual
// is 3 and Disabled is 4. StartType is 0 when it was not read, which is also the number of Boot,
// so it has a meaning only beside control code 5.
TEST(TaskSettingsParsers, ServiceControlReadsItsTablesAndHexadecimalDigests) {
  const struct {
    const char* json;
    std::wstring name;
    std::uint32_t code;
    std::uint32_t start_type;
    // Two hexadecimal digits of either case make one byte: "0cC175b9" gives 0c c1 75 b9. The
    // length is not held to that of a real digest, and unlike in the file tasks both digests may
    // be given together.
    std::vector<std::uint8_t> md5;
    std::vector<std::uint8_t> sha256;
  } cases[] = {
      {R"({"serviceName":"Spooler","operationType":"Stop"})", L"Spooler", 1, 0, {}, {}},
      // The start type is read only to change it, so an invalid one is not seen.
      {R"({"serviceName":"s","operationType":"Start","startupType":"Sometimes"})",
       L"s",
       0,
       0,
       {},
       {}},
      {R"({"serviceName":"s","operationType":"ChangeStartupType","startupType":"Manual"})",
       L"s",
       5,
       3,
       {},
       {}},
      {R"({"serviceName":"s","operationType":"ChangeStartupType","startupType":"Disabled"})",
       L"s",
       5,
       4,
       {},
       {}},
      // An empty name counts as given.
      {R"({"serviceName":"","operationType":"Pause"})", L"", 2, 0, {}, {}},
      {R"({"operationType":"Resume","md5":"0cC175b9"})", L"", 3, 0, {0x0c, 0xc1, 0x75, 0xb9}, {}},
      {R"({"operationType":"Delete","md5":"00ff","sha256":"a1b2"})",
       L"",
       4,
       0,
       {0x00, 0xff},
       {0xa1, 0xb2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto s = tasksettings::ParseServiceControlSettings(Json(c.json));
    EXPECT_EQ(s.ServiceName, c.name);
    EXPECT_EQ(s.ControlCode, c.code);
    EXPECT_EQ(s.StartType, c.start_type);
    EXPECT_EQ(s.MD5, c.md5);
    EXPECT_EQ(s.SHA256, c.sha256);
  }
  // The index is the expected code, so the order of this array is part of the test.
  const char* operations[] = {"Start", "Stop", "Pause", "Resume", "Delete", "ChangeStartupType"};
  for (std::uint32_t code = 0; code < 6; ++code)
    EXPECT_EQ(tasksettings::ParseServiceOperation(platform::Utf8ToWide(operations[code])), code);
  // The positions equal the Windows service start values, from SERVICE_BOOT_START as 0 to
  // SERVICE_DISABLED as 4.
  const char* start_types[] = {"Boot", "System", "Auto", "Manual", "Disabled"};
  for (std::uint32_t code = 0; code < 5; ++code)
    EXPECT_EQ(tasksettings::ParseServiceStartType(platform::Utf8ToWide(start_types[code])), code);
  // No trimming, case folding or synonyms: a trailing blank is enough to be refused, and so is the
  // empty text.
  for (const wchar_t* text : {L"start", L"Start ", L"", L"Continue"})
    EXPECT_THROW(tasksettings::ParseServiceOperation(text), std::invalid_argument);
  for (const wchar_t* text : {L"auto", L"Automatic", L"Demand", L""})
    EXPECT_THROW(tasksettings::ParseServiceStartType(text), std::invalid_argument);
}

// The rows mark the borders of the rule. Lengths run from 1 to 128, so 129 characters are refused.
// Separators, colons, blanks, non-ASCII letters and embedded nulls are out; dots, hyphens and
// underscores are allowed, though "." and ".." alone are not. Device names are compared without
// case and as a whole, so "console" and "com0" pass where "con" and "Lpt9" fail.
TEST(TaskSettingsParsers, OnlyPlainFileIdsMayNameATemporaryFile) {
  const struct {
    // A std::wstring and not a pointer, so that the row built with an explicit length of 3 keeps
    // its embedded null; as a plain literal it would end after "f".
    std::wstring id;
    bool safe;
  } cases[] = {
      {L"..\\x", false},
      {L"..\\..\\Windows\\x", false},
      {L"a/b", false},
      {L"C:x", false},
      {L"", false},
      {std::wstring(200, L'a'), false},
      {std::wstring(129, L'a'), false},
      {std::wstring(128, L'a'), true},
      {L".", false},
      {L"..", false},
      {L"...", true},
      // Windows opens a device for these names, whatever extension follows.
      {L"con", false},
      {L"CON.x", false},
      {L"Lpt9", false},
      {L"com0", true},
      {L"console", true},
      {L"a b", false},
      {L"a\u00e9", false},
      {std::wstring(L"f\0x", 3), false},
      {L"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {L"rules_v2.1-final", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.id));
    EXPECT_EQ(tasksettings::IsSafeFileId(c.id), c.safe);
  }
}

}  // namespace
}  // namespace tasksettings_test
