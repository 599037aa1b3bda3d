/*
 * Checks what becomes of threat messages written to the storage: a stored action row, a thrown
 * build request, an error or a silent discard. The name look-ups are tested directly, the rest
 * through ThreatVisitTest, whose helpers fill a valid record that each test then damages in one
 * place. Results are read from the exception type, the captured log and, after the storage is
 * closed, the table rows.
 */
#include "velta/kill_chain/build_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "velta/kill_chain/tests/fixture.h"
#include "velta/messages/threat_messages.h"
#include "velta/registry_const_provider.h"

namespace VELTA::kill_chain::testing {
namespace {

namespace msg = VELTA::Messages;

// Both tables are probed one code beyond each end. The two ranges overlap, so the same number has
// to be looked up in the right table: 0xD0000011 is "network" as an object type but "unknown" as a
// mode, and 0xD0000012 is "unknown" as a type but "default" as a mode.
TEST(ThreatCodeNames, EveryCodeOfTheTablesAndUnknownAround) {
  const std::pair<std::uint32_t, const char*> types[] = {
      {0xD0000001, "unspecified"},
      {0xD0000002, "file"},
      {0xD0000003, "logical drive"},
      {0xD0000004, "physical drive"},
      {0xD0000005, "system memory"},
      {0xD0000006, "memory process"},
      {0xD0000007, "memory module"},
      {0xD0000008, "mail message reference"},
      {0xD0000009, "mail message mime"},
      {0xD000000A, "mail message body"},
      {0xD000000B, "mail message attach"},
      {0xD000000C, "startup"},
      {0xD000000D, "folder"},
      {0xD000000E, "script"},
      {0xD000000F, "URL"},
      {0xD0000010, "AMSI stream"},
      {0xD0000011, "network"},
      {0xD0000000, "unknown"},
      {0xD0000012, "unknown"},
      {0, "unknown"},
  };
  for (const auto& [code, name] : types) EXPECT_EQ(ObjectTypeName(code), name) << code;
  const std::pair<std::uint32_t, const char*> modes[] = {
      {0xD0000012, "default"},
      {0xD0000013, "on demand"},
      {0xD0000014, "on access"},
      {0xD0000015, "on execute"},
      {0xD0000016, "on download"},
      {0xD0000017, "on startup"},
      {0xD0000018, "on mail"},
      {0xD0000019, "on postpone"},
      {0xD000001A, "on disinfect"},
      {0xD000001B, "on vulnerability"},
      {0xD000001C, "on first launch"},
      {0xD000001D, "on engine load"},
      {0xD000001E, "on quarantine rescan"},
      {0xD000001F, "on WEB request"},
      {0xD0000020, "on AMSI scan"},
      {0xD0000021, "on office scan"},
      {0xD0000011, "unknown"},
      {0xD0000022, "unknown"},
  };
  for (const auto& [code, name] : modes) EXPECT_EQ(ProcessingModeName(code), name) << code;
}

// The first three groups are little-endian: 78 56 34 12 reads as 12345678, 34 12 as 1234 and CD AB
// as abcd. The last eight bytes are printed in order.
constexpr msg::ThreatId kThreat = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0xCD, 0xAB,
                                   0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
constexpr const char* kThreatText = "12345678-1234-abcd-0102-030405060708";

// Supplies complete records, so a test needs to change only the field it is about.
class ThreatVisitTest : public OpenStorageTest {
 protected:
  // The action is optional so that a test can leave it out with nullopt.
  static msg::ThreatProcessingRecord Processing(std::optional<std::uint64_t> action) {
    msg::ThreatProcessingRecord r;
    r.verdictName = L"EICAR";
    r.detectTechnology = kSupportedTechnology;
    r.threatId = kThreat;
    r.object.objectName = L"C:\\eicar.com";
    r.objectAction = action;
    return r;
  }
  // Type, mode and UPID choose the outcome; the remaining values are fixed and must come back in
  // the description or the log.
  static msg::ThreatDetectResultRecord Detect(std::uint32_t type, std::uint32_t mode,
                                              std::optional<std::uint64_t> upid = {}) {
    msg::ThreatDetectResultRecord r;
    r.verdictName = L"EICAR";
    r.detectTechnology = kSupportedTechnology;
    r.threatId = kThreat;
    r.object.objectType = type;
    r.object.processingMode = mode;
    r.object.objectName = L"C:\\eicar.com";
    r.object.uniquePid = upid;
    r.object.md5 = "44d88612fea8a8f36de82e1278abb02f";
    r.threatStatus = 0xD0000025;
    r.untreatedReason = 0;
    return r;
  }
  // Build requests and errors leave this call as exceptions, so tests wrap it in a try block.
  void Write(std::shared_ptr<telemetry::events::BaseEvent> event) {
    storage_->Write(std::move(event));
  }
};

// Five messages are written and one row results: two are discarded for their technology and two
// throw.
TEST_F(ThreatVisitTest, ProcessingStoresTheActionOfASupportedTechnology) {
  // The action is wider than 32 bits. The row keeps the low half, 0xD0000003, while the log line
  // shows the full 0x1d0000003.
  Write(std::make_shared<msg::ThreatProcessing>(Processing(0x1D0000003ull)));
  auto unsupported = Processing(1);
  // One above the supported code, which the log line below shows as 0xd000005f.
  unsupported.detectTechnology = 0xD0000060;
  Write(std::make_shared<msg::ThreatProcessing>(unsupported));
  auto silent = Processing(1);
  // A missing technology is treated like an unsupported one, which makes the second of the two
  // discards counted below.
  silent.detectTechnology.reset();
  Write(std::make_shared<msg::ThreatProcessing>(silent));
  auto no_id = Processing(1);
  no_id.threatId.reset();
  try {
    Write(std::make_shared<msg::ThreatProcessing>(no_id));
    // Reached only if Write returns without throwing.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no threat id provided");
  }
  try {
    Write(std::make_shared<msg::ThreatProcessing>(Processing(std::nullopt)));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no threat processing action provided");
  }
  EXPECT_EQ(storage_->writer().GetThreatActions(kThreatText),
            (std::vector<std::uint32_t>{0xD0000003}));
  EXPECT_EQ(log().Count("Message discarded: technology not supported."), 2u);
  EXPECT_EQ(log().Count(std::string("Detect: threat id = ") + kThreatText +
                        ", object = C:\\eicar.com, verdict = EICAR, technology = 0xd000005f, "
                        "action = 0x1d0000003"),
            1u);
  // Five times for five messages, so the line is logged before the technology, threat id and
  // action are checked.
  EXPECT_EQ(log().Count("Detect: PID = <none>, UPID = <none>, cmd = <none>"), 5u);
  // The storage is closed before the tables are read directly.
  storage_.reset();
  const auto rows = Rows<threat_processing>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (threat_processing{kNow, kThreatText, 0xD0000003}));
}

// Each case names the request type or error text that its object type, mode and UPID must lead to.
TEST_F(ThreatVisitTest, EachDetectedObjectEndsInItsRequestOrError) {
  enum Kind { kProcess, kFile, kUrl, kEmail, kMemory, kError };
  struct Case {
    std::uint32_t type;
    std::uint32_t mode;
    std::optional<std::uint64_t> upid;
    Kind kind;
    const char* error;
  };
  // The first two cases differ only in the mode: a file met on download asks for a URL chain, on
  // access for a file chain. The two memory process cases differ only in the UPID, without which
  // there is an error. Codes outside the name tables appear as "unknown" in the error text.
  const Case cases[] = {
      {0xD0000002, 0xD0000016, 42, kUrl, ""},
      {0xD0000002, 0xD0000014, 42, kFile, ""},
      {0xD0000005, 0xD0000013, {}, kMemory, ""},
      {0xD0000006, 0xD0000015, 77, kProcess, ""},
      {0xD0000006, 0xD0000015, {}, kError, "no process id provided"},
      {0xD000000B, 0xD0000018, {}, kEmail, ""},
      {0xD000000D,
       0xD0000013,
       {},
       kError,
       "object type = folder: not supported [processing mode = on demand]"},
      {0xD0000099,
       0xD0000099,
       {},
       kError,
       "object type = unknown: not supported [processing mode = unknown]"},
  };
  // Two actions are stored under the same threat id beforehand; every description must then list
  // both, in the order 2, 5.
  Write(std::make_shared<msg::ThreatProcessing>(Processing(2)));
  Write(std::make_shared<msg::ThreatProcessing>(Processing(5)));
  for (const Case& c : cases) {
    auto event = std::make_shared<msg::ThreatDetectResult>(Detect(c.type, c.mode, c.upid));
    std::optional<Kind> kind;
    std::string error;
    std::optional<DetectDescription> description;
    // Each request type has its own handler, and std::runtime_error comes last to take the plain
    // errors.
    try {
      Write(event);
    } catch (const build_process_kill_chain& e) {
      kind = kProcess, description = e.description();
    } catch (const build_file_kill_chain& e) {
      kind = kFile, description = e.description();
    } catch (const build_URL_kill_chain& e) {
      kind = kUrl, description = e.description();
    } catch (const build_email_kill_chain& e) {
      kind = kEmail, description = e.description();
    } catch (const build_memory_kill_chain& e) {
      kind = kMemory, description = e.description();
    } catch (const std::runtime_error& e) {
      kind = kError, error = e.what();
    }
    // An empty kind means that Write returned normally, which no case here allows.
    ASSERT_TRUE(kind) << c.type;
    EXPECT_EQ(*kind, c.kind) << c.type << " " << c.mode;
    EXPECT_EQ(error, c.error);
    if (!description) continue;
    DetectDescription expected;
    // Taken from the event itself, which is why the event is kept in a variable and not passed as
    // a temporary.
    expected.detect_time = RowTime(event->TimeStamp());
    expected.threat_id = kThreatText;
    expected.machine_guid = platform::WideToUtf8(VELTA::GetMachineGuidString());
    expected.md5 = "44d88612fea8a8f36de82e1278abb02f";
    expected.verdict_name = "EICAR";
    expected.processing_mode = c.mode;
    expected.threat_status = 0xD0000025;
    expected.object_name = "C:\\eicar.com";
    expected.object_type = c.type;
    expected.actions = {2, 5};
    // Only the process, URL and email requests carry a process.
    if (c.kind == kProcess || c.kind == kUrl || c.kind == kEmail) expected.unique_pid = c.upid;
    // The whole description is compared, so the file case also proves that its UPID 42 is left
    // out.
    EXPECT_EQ(*description, expected) << c.type;
  }
  EXPECT_EQ(log().Count("Detect: object type = 0xd000000d, processing mode = 0xd0000013, "
                        "technology = 0xd000005f, status = 0xd0000025, reason = 0"),
            1u);
  EXPECT_EQ(log().Count("Detected on download."), 1u);
  // Logged for both memory process cases, thus before the missing process id is noticed.
  EXPECT_EQ(log().Count("Detect: object is a memory process."), 2u);
  // Nothing of a detect result is stored.
  storage_.reset();
  // The two rows are the processing messages written before the loop.
  EXPECT_EQ(Rows<threat_processing>().size(), 2u);
}

// A missing technology ends quietly with a discard, whereas a missing threat id with a supported
// technology throws.
TEST_F(ThreatVisitTest, AnUnsupportedDetectRequestsNothing) {
  auto detect = Detect(0xD0000002, 0xD0000014);
  detect.detectTechnology.reset();
  EXPECT_NO_THROW(Write(std::make_shared<msg::ThreatDetectResult>(detect)));
  detect = Detect(0xD0000002, 0xD0000014);
  detect.threatId.reset();
  EXPECT_THROW(Write(std::make_shared<msg::ThreatDetectResult>(detect)), std::runtime_error);
  EXPECT_EQ(log().Count("Message discarded: technology not supported."), 1u);
}

}  // namespace
}  // namespace VELTA::kill_chain::testing
