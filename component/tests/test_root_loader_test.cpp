/*
 * Runs LoadTestRootHolder on a holder file written under the host directory for drive C, with a
 * scripted signature checker and a recording tracer. A test shapes a Holder, Write turns it into
 * JSON plus a signature container, and Load passes in the clock and collects the certificates.
 * Outcomes are judged by the result code, the caller's list and the traced text. Write also sets
 * the checker's checked size, so a test that wants another size must change it after Write. The
 * last test needs no file and covers the text form of a verification result.
 */
#include "component/vxs/test_root_loader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "component/ozu/text.h"
#include "component/tests/recording_tracer.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"

namespace crypto::vxs::test_root_loader {
namespace {

using ozu::result_t;

// One day in file time units of 100 ns: 24 * 60 * 60 * 10,000,000.
constexpr std::uint64_t kDay = 864000000000ull;

// The signature component as tests script it: a result code, the checked
// size it reports (the JSON's length unless set) and what it was given.
class ScriptedResult : public ozu::Object<ScriptedResult, IVerificationResult> {
 public:
  std::uint64_t checked = 0;
  // Separate from the answer of Verify, so a test can let verification pass and still make the
  // size query fail.
  result_t checked_code = 0;
  result_t GetCheckedContentSize(std::uint64_t* size) override {
    *size = checked;
    return checked_code;
  }
  result_t GetEmbeddedSignatureContainerSize(std::uint64_t* size) override {
    *size = 9;
    return 0;
  }
  // The loader's trace shows these two bits as 0x00000003 {Signed|Trusted}.
  result_t GetVerificationResultFlags(std::uint32_t* flags) override {
    *flags = 0x3;
    return 0;
  }
  result_t GetFileFormat(std::uint32_t* format) override {
    *format = 0;
    return 0;
  }
};

// Verify copies the script into a new result, so the fields must be set before Load is called.
// What it was given stays in purpose_seen and stream_seen until the next call overwrites it.
class ScriptedChecker : public ozu::Object<ScriptedChecker, ISignatureChecker> {
 public:
  result_t answer = 0;
  std::uint64_t checked = 0;
  result_t checked_code = 0;
  std::vector<std::uint8_t> purpose_seen;
  std::string stream_seen;

  result_t Verify(ozu::IIO* stream, std::span<const std::uint8_t> purpose,
                  IVerificationResult** result) override {
    purpose_seen.assign(purpose.begin(), purpose.end());
    std::uint64_t size = 0;
    stream->GetSize(&size);
    stream_seen.resize(size);
    std::uint32_t read = 0;
    stream->Read(stream_seen.data(), static_cast<std::uint32_t>(size), &read);
    // The read above left the stream at its end; going back lets the next reader start at byte 0.
    stream->Seek(0, 0, nullptr);
    // The result is handed out even when answer is a failure code, because the loader's failure
    // trace prints its fields. No pointer is kept here, so releasing it is up to the caller.
    auto* r = new ScriptedResult;
    r->checked = checked;
    r->checked_code = checked_code;
    *result = r;
    return answer;
  }
};

// The signature container that follows the signed JSON in a holder file.
const std::string kContainer("\x00SIG\xff\x01 container", 15);

// The fields hold raw JSON text, so a test can put a negative, a real, a string or null where a
// whole number belongs. Certificates carry their own quotes for the same reason. The month counts
// from 0: 11 is December.
struct Holder {
  std::string major = "1", minor = "2";
  std::string year = "2026", month = "11", day = "10", hour = "13", minute = "5", second = "59";
  std::vector<std::string> certificates = {"\"MIIBAA==\"", "\"AQID\""};

  std::string Json() const {
    std::string certs;
    for (const auto& c : certificates) certs += (certs.empty() ? "" : ", ") + c;
    return "{\"version\": {\"major\": " + major + ", \"minor\": " + minor +
           "}, \"other\": [1, 2],\n \"build-date\": {\"year\": " + year + ", \"month\": " + month +
           ", \"day\": " + day + ", \"hour\": " + hour + ", \"minute\": " + minute +
           ", \"second\": " + second + "}, \"test-root-certificates\": [" + certs + "]}";
  }
};

// 2026-12-10 00:00 UTC: the build day of the default holder.
std::uint64_t BuildMidnight() {
  // Zeroed, so the time of day stays 00:00. wMonth counts from 1, unlike the holder's month, hence
  // 12 here for 11 there.
  SYSTEMTIME st{};
  st.wYear = 2026;
  st.wMonth = 12;
  st.wDay = 10;
  return *platform::SystemTimeToFileTime(st);
}

class TestRootLoader : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // Opening an ofstream creates a file but not its directory, so this must exist before Write.
    std::filesystem::create_directories(drive_c());
    checker_ = ozu::objptr<ScriptedChecker>::Attach(new ScriptedChecker);
    tracer_ = ozu::objptr<ozu::testing::RecordingTracer>::Attach(new ozu::testing::RecordingTracer);
    locator_ = ozu::objptr<ozu::testing::TracerLocator>::Attach(
        new ozu::testing::TracerLocator(tracer_.get()));
  }

  void Write(const Holder& holder) {
    const std::string json = holder.Json();
    // Binary mode keeps the newline inside the JSON as one byte, so json.size() matches the length
    // on disk. The temporary stream closes at the end of the statement, which writes the bytes out
    // before Load opens the file.
    std::ofstream(drive_c() / "vxs_test_roots.json", std::ios::binary) << json << kContainer;
    checker_->checked = json.size();
  }

  // Splits the 64-bit file time into the low and high halves that the loader takes. The path names
  // the file that Write puts under drive_c().
  result_t Load(std::uint64_t now, CertificateList* out) {
    return LoadTestRootHolder(locator_.get(), checker_.get(), L"C:\\vxs_test_roots.json",
                              static_cast<std::uint32_t>(now),
                              static_cast<std::uint32_t>(now >> 32), out);
  }

  // Searches the records of all loads since the list was last cleared, so a text proves something
  // about one load only if no earlier load in the test could have traced it.
  bool Traced(std::string_view text) const {
    for (const auto& r : tracer_->records) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ozu::objptr<ScriptedChecker> checker_;
  ozu::objptr<ozu::testing::RecordingTracer> tracer_;
  ozu::objptr<ozu::testing::TracerLocator> locator_;
};

// Differs from what the holders here decode to, so it shows whether a load replaced the caller's
// list or left it alone.
const CertificateList kCallersList = {{0xEE}, {0xDD, 0xCC}};

TEST_F(TestRootLoader, SignedFreshHolderGivesItsCertificatesInFileOrder) {
  Write(Holder{});
  CertificateList out = kCallersList;
  ASSERT_EQ(Load(BuildMidnight() + 3 * kDay, &out), 0u);
  // The file's list replaces the caller's entries and is not appended to them. AQID, for example,
  // is the 6-bit values 0, 16, 8, 3, which join to 01 02 03.
  EXPECT_EQ(out, (CertificateList{{0x30, 0x82, 0x01, 0x00}, {0x01, 0x02, 0x03}}));
  // The checker saw the whole file, signature container included, and the
  // holder's purpose 1.3.6.1.4.1.52718.1800.1.2.2.
  EXPECT_EQ(checker_->stream_seen, Holder{}.Json() + kContainer);
  // The encoding packs 1.3 into 1 * 40 + 3 = 0x2B and writes larger numbers in base 128, with the
  // top bit set on all but the last byte: 52718 = 3 * 16384 + 27 * 128 + 110 gives 83 9B 6E, and
  // 1800 = 14 * 128 + 8 gives 8E 08.
  EXPECT_EQ(checker_->purpose_seen,
            (std::vector<std::uint8_t>{0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0x9B, 0x6E, 0x8E, 0x08,
                                       0x01, 0x02, 0x02}));
  EXPECT_TRUE(Traced("Test root holder version: 1.2"));
  // The holder's month 11 is traced as 12, and its single-digit minute is padded to two places.
  EXPECT_TRUE(Traced("Build date: 2026-12-10T13:05:59.000000"));
  EXPECT_TRUE(Traced("VerificationResultFlags=0x00000003 {Signed|Trusted}"));
  EXPECT_TRUE(Traced("Loaded 2 certificates."));
}

// The age is counted in whole days from the build day's midnight, cut toward zero, and -1 to 14
// passes. One tick less than two days early counts as -1; one tick less than fifteen days late
// counts as 14.
TEST_F(TestRootLoader, AcceptedFromOneDayBeforeTheBuildDayToFourteenDaysAfter) {
  struct Case {
    std::int64_t offset;  // from the build day's midnight
    result_t expected;
  };
  // Signed, because negating the unsigned kDay would wrap to a huge positive number.
  const std::int64_t day = static_cast<std::int64_t>(kDay);
  const Case cases[] = {
      {-2 * day, 0x80000064u},  // two whole days before
      {-2 * day + 1, 0},        // truncates to -1
      {0, 0},                   // the build day itself, before the build hour
      {15 * day - 1, 0},        // fourteen whole days
      {15 * day, 0x80000065u},  // fifteen
  };
  Write(Holder{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    CertificateList out = kCallersList;
    EXPECT_EQ(
        Load(static_cast<std::uint64_t>(static_cast<std::int64_t>(BuildMidnight()) + c.offset),
             &out),
        c.expected);
    EXPECT_EQ(out.size(), c.expected == 0 ? 2u : kCallersList.size());
  }
  // Records pile up over the loop, so both texts can be looked up after it. The build date appears
  // as midnight, without the holder's 13:05:59.
  EXPECT_TRUE(
      Traced("RETURN: 0x80000065 (More than). Test root holder is expired. Current date: "
             "2026-12-25T00:00:00.000000, build date: 2026-12-10T00:00:00.000000, max "
             "time difference:14"));
  EXPECT_TRUE(Traced("RETURN: 0x80000064 (Less than). Test root holder is not valid before"));
}

TEST_F(TestRootLoader, BadHoldersFailAndKeepTheCallersList) {
  struct Case {
    const char* name;
    void (*change)(Holder&);
    result_t expected;
    const char* trace;
  };
  // Month 12 and hour -1 stop at "Invalid date", while 31 November and the year 1500 get past that
  // check and stop at "Invalid date time format"; file times begin in 1601. Certificate numbers
  // count from 0, so one added behind the two defaults is #2, and so is the position of byte 0xC3
  // behind "AQ".
  const Case cases[] = {
      {"month counted from 0", [](Holder& h) { h.month = "12"; }, 0x80000046u,
       "Invalid date: year=2026, month=12, day=10"},
      {"negative hour", [](Holder& h) { h.hour = "-1"; }, 0x80000046u, "Invalid date: "},
      {"31st of a 30-day month", [](Holder& h) { h.month = "10", h.day = "31"; }, 0x80000046u,
       "Invalid date time format: year=2026, month=10, day=31"},
      {"year before file times", [](Holder& h) { h.year = "1500"; }, 0x80000046u,
       "Invalid date time format: "},
      {"text for a number", [](Holder& h) { h.minute = "\"5\""; }, 0x80000072u,
       "Failed to convert 'minute' value from '15' type."},
      {"null field", [](Holder& h) { h.second = "null, \"x\": 1"; }, 0x80000072u,
       "Failed to convert 'second'"},
      {"empty certificate", [](Holder& h) { h.certificates.push_back("\"\""); }, 0x80000046u,
       "Empty test-root-certificate #2"},
      {"non-ASCII certificate", [](Holder& h) { h.certificates.push_back("\"AQ\xc3\xa9ID\""); },
       0x80000046u, "Not ASCII symbol in position #2 for test-root-certificate #2"},
      {"nothing decodes", [](Holder& h) { h.certificates.push_back("\"=AAA\""); }, 0x80000040u,
       "Invalid decodedBlobSize blob size (measured:1, decoded: 0) for certificate #2"},
      {"number as certificate", [](Holder& h) { h.certificates.push_back("7"); }, 0x80000072u,
       "Failed to convert #2' value from '6' type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Holder holder;
    c.change(holder);
    Write(holder);
    // Several cases share a text such as "Invalid date: ", so records of an earlier case could
    // otherwise satisfy this one's check.
    tracer_->records.clear();
    CertificateList out = kCallersList;
    // One day after the build day is within the accepted window, so the failure comes from the
    // changed field and not from the age.
    EXPECT_EQ(Load(BuildMidnight() + kDay, &out), c.expected);
    // In the certificate cases two good entries come before the bad one, so the caller's list may
    // change only once all of them have decoded.
    EXPECT_EQ(out, kCallersList);
    EXPECT_TRUE(Traced(c.trace));
  }
}

TEST_F(TestRootLoader, MissingNodesAreNamed) {
  // Written by hand because Holder::Json() puts in the certificates node even for an empty list.
  // No container follows, so the checked size is the whole file.
  const std::string json =
      R"({"version": {"major": 1, "minor": 0}, "build-date": {"year": 2026, "month": 11,
          "day": 10, "hour": 0, "minute": 0, "second": 0}})";
  std::ofstream(drive_c() / "vxs_test_roots.json", std::ios::binary) << json;
  checker_->checked = json.size();
  CertificateList out = kCallersList;
  EXPECT_EQ(Load(BuildMidnight(), &out), 0x8000004Cu);
  EXPECT_TRUE(
      Traced("RETURN: 0x8000004C (Not found). Failed to get 'test-root-certificates' node."));
  EXPECT_EQ(out, kCallersList);
}

TEST_F(TestRootLoader, RealNumbersAreTruncated) {
  Holder holder;
  // 3.9 must be read as 3, not rounded to 4; the real number in the day field must not make the
  // load fail either.
  holder.major = "3.9";
  holder.day = "10.7";
  Write(holder);
  CertificateList out;
  EXPECT_EQ(Load(BuildMidnight() + kDay, &out), 0u);
  EXPECT_TRUE(Traced("Test root holder version: 3.2"));
}

TEST_F(TestRootLoader, OnlyTheSignedBytesAreRead) {
  Holder holder;
  Write(holder);
  CertificateList out;
  // The checker vouches for fewer bytes: the document is cut and no longer parses.
  checker_->checked -= 2;
  // The two bytes lost are the closing "]}" of the JSON.
  EXPECT_EQ(Load(BuildMidnight(), &out), 0x80000059u);
  EXPECT_TRUE(Traced("Failed to open JSON storage."));
  // A checked size beyond the file would pad the document with unsigned zeros.
  checker_->checked = holder.Json().size() + kContainer.size() + 1;
  // The size is one byte more than JSON and container together, the smallest that runs past the
  // end of the file.
  EXPECT_EQ(Load(BuildMidnight(), &out), 0x80000040u);
  EXPECT_TRUE(Traced("Failed to truncate test root holder content to "));
  EXPECT_TRUE(out.empty());
}

TEST_F(TestRootLoader, CheckerAndFileFailuresComeBackAsTheirCodes) {
  Write(Holder{});
  CertificateList out = kCallersList;
  // Verify itself fails first; further down it succeeds and the size query fails. Either code must
  // come back unchanged.
  checker_->answer = 0x80000045u;
  EXPECT_EQ(Load(BuildMidnight(), &out), 0x80000045u);
  EXPECT_TRUE(
      Traced("Failed to verify test root holder, Verification Result={CheckedContentSize="));
  EXPECT_TRUE(Traced(", Purpose=Size:13, Data [0x2B 0x06 0x01 0x04 0x01 0x83 0x9B 0x6E "));
  checker_->answer = 0;
  checker_->checked_code = 0x8000004Bu;
  EXPECT_EQ(Load(BuildMidnight(), &out), 0x8000004Bu);
  EXPECT_TRUE(Traced("Failed to get check content size."));
  EXPECT_EQ(out, kCallersList);

  // Time 0 is centuries before the build day and would give 0x80000064, so the codes here show
  // that the file and the pointers are checked before the age.
  EXPECT_EQ(LoadTestRootHolder(locator_.get(), checker_.get(), L"C:\\absent.json", 0, 0, &out),
            0x80010102u);
  EXPECT_TRUE(Traced("Failed to open file: 'C:\\absent.json'."));
  EXPECT_EQ(LoadTestRootHolder(nullptr, checker_.get(), L"C:\\vxs_test_roots.json", 0, 0, &out),
            0x80000046u);
  EXPECT_EQ(LoadTestRootHolder(locator_.get(), nullptr, L"C:\\vxs_test_roots.json", 0, 0, &out),
            0x80000046u);
  EXPECT_EQ(out, kCallersList);
}

TEST(VerificationResultText, FlagsFormatsAndFailedGetters) {
  EXPECT_EQ(FormatVerificationResult(nullptr), "nullptr");
  class Result : public ozu::Object<Result, IVerificationResult> {
   public:
    result_t GetCheckedContentSize(std::uint64_t* size) override {
      *size = 255;
      return 0;
    }
    // Fails without setting the size: the text shows the error code in this field's place and
    // carries on with the next field.
    result_t GetEmbeddedSignatureContainerSize(std::uint64_t*) override { return 0x80000042u; }
    // Two bits have names and one has none. The unnamed 0x40000000 is printed in decimal,
    // 1073741824, after the names.
    result_t GetVerificationResultFlags(std::uint32_t* flags) override {
      *flags = 0x1000 | 0x1 | 0x40000000;
      return 0;
    }
    result_t GetFileFormat(std::uint32_t* format) override {
      *format = 7;
      return 0;
    }
  };
  auto r = ozu::objptr<Result>::Attach(new Result);
  EXPECT_EQ(FormatVerificationResult(r.get()),
            "{CheckedContentSize=255 (0xFF), EmbeddedSignatureContainerSize=ERROR:0x80000042, "
            "VerificationResultFlags=0x40001001 {Signed|Expired|<UNKNOWN>(1073741824)}, "
            "FileFormat=Unknown VXS file format id: 7}");
}

}  // namespace
}  // namespace crypto::vxs::test_root_loader
