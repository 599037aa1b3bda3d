/*
 * Accepts a signed JSON holder of extra root certificates and turns it into a list of binary
 * blobs, or refuses it with a result code. LoadTestRootHolder packs its arguments into a
 * LoadRequest for JsonLoader::LoadTestRoots, which copies the file into memory, has the checker
 * verify that copy, cuts it to the signed length, parses the JSON and compares the build date with
 * the request's time. The order matters: the parser sees just the bytes the signature covers, and
 * the caller's list is replaced after the last check. The loader's methods share one tracer, taken
 * from the locator.
 */
#include "component/vxs/test_root_loader.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "component/ozu/datetime.h"
#include "component/ozu/exception.h"
#include "component/ozu/text.h"

namespace crypto::vxs {
namespace {

using ozu::objptr;
using ozu::types::wstring_t;
namespace result = ozu::result;

constexpr std::uint32_t kLevelError = 300;
constexpr std::uint32_t kLevelInfo = 700;
constexpr std::uint32_t kLevelDetail = 800;
// File times count 100-nanosecond ticks: 24 * 60 * 60 * 10,000,000 = 864,000,000,000 to a day.
constexpr std::uint64_t kTicksPerDay = 864000000000ull;
constexpr std::uint32_t kCopyChunk = 0x8000;

// Returns a view into `path`, not a copy, so the caller's text must outlive it; `__FILE__` does,
// being a literal. Both separators count, and a path without one comes back whole.
std::string_view BaseName(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Pads to eight digits, so 0x64 prints as "0x00000064"; with the terminator that is 11 of the 16
// bytes.
std::string Hex8(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08" PRIX32, value);
  return text;
}

// One trace record with the component's prefix: tag, source, line, method.
class Record {
 public:
  Record(ozu::ITracer* tracer, std::uint32_t level, const char* file, int line, const char* method)
      : stream_(tracer, level) {
    // A closed stream gets no prefix; the other members repeat this test so that nothing is
    // formatted for it.
    if (stream_.IsOpen()) {
      stream_ << "vxs\t" << BaseName(file) << "(" << static_cast<std::int32_t>(line) << ")\t"
              << method << "\t";
    }
  }
  // Error records name the code that the step returns.
  Record& Returning(result_t code) {
    // The name follows in brackets unless the lookup has just its generic text for the code; then
    // the hex value stands alone.
    if (stream_.IsOpen()) {
      stream_ << "RETURN: " << Hex8(code);
      const std::string_view name = ozu::GetResultCodeText(code).view();
      if (name != "Unknown result code") stream_ << " (" << name << ")";
      stream_ << ". ";
    }
    return *this;
  }
  // The argument is evaluated before the test inside, so an expensive one, such as
  // FormatVerificationResult with its getter calls, runs even when the stream is closed.
  template <class T>
  Record& operator<<(const T& value) {
    if (stream_.IsOpen()) stream_ << value;
    return *this;
  }

 private:
  ozu::trace::TraceStream stream_;
};

// These are macros so that `__LINE__` and `__func__` name the place of the trace. They use
// `tracer_` by name and therefore work only where that member is in scope.
#define VXS_TRACE(level) Record(tracer_.get(), (level), __FILE__, __LINE__, __func__)
#define VXS_ERROR(code) \
  Record(tracer_.get(), kLevelError, __FILE__, __LINE__, __func__).Returning(code)

// Takes each wchar_t as one UTF-16 unit, which fits a 16-bit wchar_t as on Windows; surrogate
// pairs then pass through intact.
std::string Narrow(const std::wstring& text) {
  std::u16string wide;
  for (wchar_t c : text) wide.push_back(static_cast<char16_t>(c));
  return ozu::text::Utf16ToUtf8(wide);
}

// Decimal and hex together: 4096 gives "4096 (0x1000)". The largest value needs 42 bytes with its
// terminator.
std::string FormatSize(std::uint64_t size) {
  char text[64];
  std::snprintf(text, sizeof(text), "%" PRIu64 " (0x%" PRIX64 ")", size, size);
  return text;
}

// "YYYY-MM-DDThh:mm:ss.mmmuuu" of a FILETIME value.
std::string FormatDate(std::uint64_t file_time) {
  SYSTEMTIME st{};
  // The text goes into traces, so a value the conversion rejects is printed as its raw number
  // instead of failing the load.
  try {
    ozu::datetime::FileTimeToSystemTime(platform::ToFileTime(file_time), &st);
  } catch (...) {
    return std::to_string(file_time);
  }
  // SYSTEMTIME stops at milliseconds, so the next three digits come from the ticks. A fraction of
  // 1234567 ticks is 123456 microseconds: 123 is wMilliseconds and 456 is `micro`.
  const unsigned micro = static_cast<unsigned>(file_time / 10 % 1000);
  char text[64];
  std::snprintf(text, sizeof(text), "%u-%02u-%02uT%02u:%02u:%02u.%03u%03u", st.wYear, st.wMonth,
                st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, micro);
  return text;
}

// Two bytes 1 and 2 give "Size:2, Data [0x01 0x02 ]"; each byte brings its own trailing space.
std::string FormatPurpose(std::span<const std::uint8_t> purpose) {
  std::string text = "Size:" + std::to_string(purpose.size()) + ", Data [";
  char byte[8];
  for (std::uint8_t b : purpose) {
    std::snprintf(byte, sizeof(byte), "0x%02X ", b);
    text += byte;
  }
  return text + "]";
}

struct FlagName {
  std::uint32_t bit;
  const char* name;
};

// Names are printed in table order. A bit without an entry here still shows up in the trace, as an
// unknown one.
constexpr FlagName kFlagNames[] = {
    {0x1, "Signed"},
    {0x2, "Trusted"},
    {0x4, "Embedded"},
    {0x8, "Catalog"},
    {0x10, "RevocationCheckSkipped"},
    {0x20, "CounterSignatureUsed"},
    {0x100, "SignatureValueNotMatched"},
    {0x200, "MalformedContent"},
    {0x400, "IncompleteChain"},
    {0x800, "Revoked"},
    {0x1000, "Expired"},
    {0x2000, "InvalidExtension"},
    {0x4000, "UnconsumedCriticalExtension"},
    {0x8000, "InvalidUsage"},
    {0x10000, "InvalidIssuer"},
    {0x20000, "InvalidBasicContraints"},
    {0x40000, "InvalidPurpose"},
    {0x80000, "InvalidCertificateSign"},
};

// Examples: 0 gives "0x00000000 {Unsigned}", 0x3 gives "0x00000003 {Signed|Trusted}", and 0x41
// gives "0x00000041 {Signed|<UNKNOWN>(64)}".
std::string FormatFlags(std::uint32_t flags) {
  std::string text = Hex8(flags) + " {";
  if (flags == 0) return text + "Unsigned}";
  bool first = true;
  auto add = [&](const std::string& name) {
    if (!first) text += "|";
    text += name;
    first = false;
  };
  // Starts as all the flags and loses each bit the table knows, which leaves the bits that have no
  // name.
  std::uint32_t unknown = flags;
  for (const auto& [bit, name] : kFlagNames) {
    if (flags & bit) add(name);
    unknown &= ~bit;
  }
  // Shifting the top bit out of the unsigned value gives 0, which ends the loop after all 32 bits.
  for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
    if (unknown & bit) add("<UNKNOWN>(" + std::to_string(bit) + ")");
  }
  return text + "}";
}

std::string FormatFileFormat(std::uint32_t format) {
  switch (format) {
    case 0:
      return "vxsFileFormatUnspecified";
    case 1:
      return "vxsFileFormatPortableExecutable32";
    case 2:
      return "vxsFileFormatPortableExecutable64";
    // A format added by the signature component later stays readable through its number.
    default:
      return "Unknown VXS file format id: " + std::to_string(format);
  }
}

// A 64-bit getter's value, or "ERROR:" and its code.
template <class Getter>
std::string SizeItem(Getter get) {
  std::uint64_t value = 0;
  const result_t code = get(&value);
  return ozu::Failed(code) ? "ERROR:" + Hex8(code) : FormatSize(value);
}

// Step C: the file into the memory stream in chunks.
result_t CopyStream(ozu::IIO* source, ozu::IIO* target, std::uint64_t* copied) {
  // The 32 KB buffer lives on the heap to keep it off the caller's stack.
  std::vector<std::uint8_t> chunk(kCopyChunk);
  *copied = 0;
  for (;;) {
    std::uint32_t read = 0;
    if (const result_t code = source->Read(chunk.data(), kCopyChunk, &read); ozu::Failed(code)) {
      return code;
    }
    // A successful read of 0 bytes marks the end, so an empty file succeeds with `*copied` at 0.
    if (read == 0) return result::kOk;
    std::uint32_t written = 0;
    if (const result_t code = target->Write(chunk.data(), read, &written); ozu::Failed(code)) {
      return code;
    }
    // A short write is an error and is not retried; `*copied` therefore counts complete chunks.
    if (written != read) return result::kUnspecified;
    *copied += written;
  }
}

// The date fields of the holder, months counted from 0.
struct BuildDate {
  std::int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  // Must hold before ToFileTime, whose casts to WORD would wrap a negative field. The day is
  // checked against 31 for all months, so 30 February (month=1, day=30) passes here and is left
  // for the conversion to refuse.
  bool InRange() const {
    return year >= 0 && month >= 0 && month <= 11 && day >= 1 && day <= 31 && hour >= 0 &&
           hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
  }
  // Throws the framework's time error for a date that does not exist.
  std::uint64_t ToFileTime() const {
    SYSTEMTIME st{};
    // Clamping keeps a huge year from wrapping into a plausible one: 67560 cast to 16 bits would
    // read as 2024.
    st.wYear = static_cast<WORD>(year > 0xFFFF ? 0xFFFF : year);
    // SYSTEMTIME counts months from 1, the holder from 0: month=0 becomes January.
    st.wMonth = static_cast<WORD>(month + 1);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    FILETIME ft{};
    ozu::datetime::SystemTimeToFileTime(st, &ft);
    return platform::ToUint64(ft);
  }
  std::string Fields() const {
    return "year=" + std::to_string(year) + ", month=" + std::to_string(month) +
           ", day=" + std::to_string(day) + ", hour=" + std::to_string(hour) +
           ", minute=" + std::to_string(minute) + ", second=" + std::to_string(second);
  }
};

// Widens the numeric variant types to one signed type, so the GetValue overloads need a single
// range check each. What does not fit is thrown as bad_cast, which those overloads turn into a
// result code.
std::int64_t ToInt64(const ozu::text::Variant& v) {
  namespace vt = ozu::text::vt;
  switch (v.type) {
    case vt::kUInt8:
    case vt::kByte:
      return v.u8;
    case vt::kInt8:
      return v.i8;
    case vt::kInt16:
      return v.i16;
    case vt::kUInt16:
      return v.u16;
    case vt::kInt32:
    case vt::kLong:
      return v.i32;
    case vt::kUInt32:
    case vt::kULong:
      return v.u32;
    case vt::kInt64:
      return v.i64;
    case vt::kUInt64:
      // The upper half of the unsigned range would turn negative in the cast.
      if (v.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::bad_cast();
      }
      return static_cast<std::int64_t>(v.u64);
    case vt::kDouble:
      // The negated form also refuses NaN, for which both comparisons are false. The limits sit
      // just inside the int64 range, because converting a double beyond it is undefined. The cast
      // drops the fraction: 14.9 becomes 14.
      if (!(v.dbl > -9.2e18 && v.dbl < 9.2e18)) throw std::bad_cast();
      return static_cast<std::int64_t>(v.dbl);
    // Types not listed, text among them, are refused and not parsed as numbers.
    default:
      throw std::bad_cast();
  }
}

}  // namespace

// Accepts null because a failed check may come without a result object. A getter that fails puts
// "ERROR:" and its code in its own place, and the other items are still printed.
std::string FormatVerificationResult(IVerificationResult* r) {
  if (r == nullptr) return "nullptr";
  std::string text = "{CheckedContentSize=";
  text += SizeItem([r](std::uint64_t* v) { return r->GetCheckedContentSize(v); });
  text += ", EmbeddedSignatureContainerSize=";
  text += SizeItem([r](std::uint64_t* v) { return r->GetEmbeddedSignatureContainerSize(v); });
  text += ", VerificationResultFlags=";
  std::uint32_t flags = 0;
  const result_t flags_code = r->GetVerificationResultFlags(&flags);
  text += ozu::Failed(flags_code) ? "ERROR:" + Hex8(flags_code) : FormatFlags(flags);
  // An unspecified format (0) is left out of the text, while a failing getter is still shown.
  std::uint32_t format = 0;
  const result_t format_code = r->GetFileFormat(&format);
  if (ozu::Failed(format_code)) {
    text += ", FileFormat=ERROR:" + Hex8(format_code);
  } else if (format != 0) {
    text += ", FileFormat=" + FormatFileFormat(format);
  }
  return text + "}";
}

namespace test_root_loader {

// The pointers are checked here, before a loader exists, so these refusals leave no trace record.
// The request keeps its default purpose, which callers of this function cannot change.
result_t LoadTestRootHolder(ozu::IServiceLocator* locator, ISignatureChecker* checker,
                            const std::wstring& path, std::uint32_t time_low,
                            std::uint32_t time_high, CertificateList* certificates) {
  if (locator == nullptr || checker == nullptr || certificates == nullptr) {
    return result::kInvalidArgument;
  }
  LoadRequest request;
  request.locator = locator;
  request.checker = checker;
  request.path = path;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 2 give 0x100000002.
  request.current_time = (static_cast<std::uint64_t>(time_high) << 32) | time_low;
  request.certificates = certificates;
  JsonLoader loader(locator);
  return loader.LoadTestRoots(request);
}

// Tracing is optional: without a locator or a tracer service `tracer_` stays null and loading goes
// on.
JsonLoader::JsonLoader(ozu::IServiceLocator* locator) : locator_(locator) {
  if (locator_) {
    void* tracer = nullptr;
    if (ozu::Succeeded(locator_->GetService(ozu::ITracer::kIid, 0, &tracer))) {
      tracer_ = objptr<ozu::ITracer>::Attach(static_cast<ozu::ITracer*>(tracer));
    }
  }
}

// Runs the whole sequence and stops at the first failure. Exceptions from the steps end in the
// catch block at the bottom and come back as codes, and the caller's certificates change only
// after the last check.
result_t JsonLoader::LoadTestRoots(const LoadRequest& request) {
  try {
    VXS_TRACE(kLevelDetail) << "BEGIN ";
    if (request.checker == nullptr || request.certificates == nullptr) {
      return result::kInvalidArgument;
    }
    objptr<ozu::detail::FileIO> file = objptr<ozu::detail::FileIO>::Attach(new ozu::detail::FileIO);
    if (const result_t code = file->Open(request.path, ozu::io::kRead | ozu::io::kShareRead,
                                         ozu::io::kOpenExisting, 0);
        ozu::Failed(code)) {
      VXS_ERROR(code) << "Failed to open file: '" << Narrow(request.path) << "'.";
      return code;
    }
    // Verification, truncation and parsing all work on this memory copy, so the bytes that were
    // checked are the bytes that get parsed, whatever happens to the file afterwards.
    objptr<ozu::detail::MemoryIO> stream;
    if (const result_t code = ozu::CreateMemoryIO(locator_.get(), stream.Receive());
        ozu::Failed(code)) {
      return code;
    }
    std::uint64_t file_size = 0;
    std::uint64_t copied = 0;
    // The steps run in this order and share `file_size` and `copied` by reference. The size must
    // be read before the stream is sized to it, and the last seek rewinds the stream, which the
    // copy leaves at its end, for the checker.
    for (const auto& step : {
             std::function<result_t()>([&] { return file->Seek(0, 0, nullptr); }),
             std::function<result_t()>([&] { return stream->Seek(0, 0, nullptr); }),
             std::function<result_t()>([&] { return file->GetSize(&file_size); }),
             std::function<result_t()>([&] { return stream->SetSize(file_size); }),
             std::function<result_t()>(
                 [&] { return CopyStream(file.get(), stream.get(), &copied); }),
             std::function<result_t()>([&] { return stream->Seek(0, 0, nullptr); }),
         }) {
      if (const result_t code = step(); ozu::Failed(code)) {
        VXS_ERROR(code);
        return code;
      }
    }
    VXS_TRACE(kLevelInfo) << "Opened '" << Narrow(request.path) << "' test root holder.";
    file->Close();

    std::uint64_t checked_size = 0;
    // This has to come before any parsing: content that fails the check must not reach the JSON
    // reader.
    if (const result_t code =
            VerifyModuleSignature(request.checker, request.purpose, stream.get(), &checked_size);
        ozu::Failed(code)) {
      VXS_ERROR(code) << "Failed to verify test root holder.";
      return code;
    }
    // Only the signed bytes are the document. A checked size past the end would
    // pad the document with zeros the signature never covered.
    if (checked_size > file_size) {
      VXS_ERROR(result::kUnexpected)
          << "Failed to truncate test root holder content to " << checked_size << ".";
      return result::kUnexpected;
    }
    // Verification may have moved the position, so the stream is rewound for the parser. The cut
    // then drops what follows the signed part: with 5000 bytes in the file and 4200 checked, the
    // last 800 are gone before parsing.
    if (const result_t code = stream->Seek(0, 0, nullptr); ozu::Failed(code)) {
      VXS_ERROR(code);
      return code;
    }
    if (const result_t code = stream->SetSize(checked_size); ozu::Failed(code)) {
      VXS_ERROR(code) << "Failed to truncate test root holder content to " << checked_size << ".";
      return code;
    }

    std::uint64_t build_date = 0;
    // A local list, because the date check below can still refuse a holder that parsed well.
    CertificateList loaded;
    if (const result_t code = LoadDataFromModule(stream.get(), &build_date, &loaded);
        ozu::Failed(code)) {
      VXS_ERROR(code) << "Failed to load test root holder data.";
      return code;
    }

    // File times count from a midnight, so whole days of them are midnights.
    const std::uint64_t midnight = build_date - build_date % kTicksPerDay;
    // Both times are made signed first; an unsigned difference would wrap to a huge count whenever
    // the current time lies before the build day.
    const std::int64_t days =
        (static_cast<std::int64_t>(request.current_time) - static_cast<std::int64_t>(midnight)) /
        static_cast<std::int64_t>(kTicksPerDay);
    // The division drops the fraction toward zero. For a build day of the 10th, noon on the 8th is
    // -1.5 days, counts as -1 and passes; midnight at the start of the 8th counts as -2 and is
    // refused.
    if (days < -1) {
      VXS_ERROR(0x80000064u) << "Test root holder is not valid before build date. Current date: "
                             << FormatDate(request.current_time)
                             << ", build date: " << FormatDate(midnight);
      return 0x80000064u;
    }
    // Only whole days count: 14 days and 23 hours after midnight is still 14 and passes, 15 full
    // days is refused. Early and late holders get different codes, so a caller can tell them
    // apart.
    if (days > kMaxAgeDays) {
      VXS_ERROR(0x80000065u) << "Test root holder is expired. Current date: "
                             << FormatDate(request.current_time)
                             << ", build date: " << FormatDate(midnight)
                             << ", max time difference:" << static_cast<std::int64_t>(kMaxAgeDays);
      return 0x80000065u;
    }
    VXS_TRACE(kLevelInfo) << "Current date: " << FormatDate(request.current_time)
                          << ", build date: " << FormatDate(midnight);
    request.certificates->clear();
    *request.certificates = std::move(loaded);
    VXS_TRACE(kLevelDetail) << "END";
    return result::kOk;
  } catch (...) {
    return ozu::ResultFromCurrentExceptionWithLocator(locator_.get(), "vxs\t");
  }
}

// The checker's result code alone decides. The flags in the result object are traced but not
// tested here, so a checker must report a bad signature through its code.
result_t JsonLoader::VerifyModuleSignature(ISignatureChecker* checker,
                                           std::span<const std::uint8_t> purpose, ozu::IIO* stream,
                                           std::uint64_t* checked_size) {
  objptr<IVerificationResult> verification;
  const result_t code = checker->Verify(stream, purpose, verification.Receive());
  if (ozu::Failed(code)) {
    VXS_ERROR(code) << "Failed to verify test root holder, Verification Result="
                    << FormatVerificationResult(verification.get())
                    << ", Purpose=" << FormatPurpose(purpose);
    return code;
  }
  // Success without a result object is refused, because the signed length would be unknown and the
  // stream could not be cut to it.
  if (!verification) {
    VXS_ERROR(result::kUnexpected) << "Failed to get check content size.";
    return result::kUnexpected;
  }
  if (const result_t size_code = verification->GetCheckedContentSize(checked_size);
      ozu::Failed(size_code)) {
    VXS_ERROR(size_code) << "Failed to get check content size.";
    return size_code;
  }
  VXS_TRACE(kLevelInfo) << "Test root holder verification result="
                        << FormatVerificationResult(verification.get())
                        << ", Purpose=" << FormatPurpose(purpose);
  return result::kOk;
}

// Reads the version, the build date and the certificate list in turn. A missing node, a value that
// does not convert or a single bad certificate fails the whole load, and both outputs are written
// at the very end.
result_t JsonLoader::LoadDataFromModule(ozu::IIO* stream, std::uint64_t* build_date,
                                        CertificateList* certificates) {
  objptr<ozu::IObject> factory_object;
  try {
    if (const result_t code = ozu::json::CreateStorageFactory(factory_object.Receive());
        ozu::Failed(code)) {
      VXS_ERROR(code) << "Failed to create JSON factory.";
      return code;
    }
  } catch (...) {
    VXS_TRACE(kLevelError) << "Exception managed! ";
    // The helper works on the exception being handled, so it must be called inside the catch
    // block.
    const result_t code = ozu::ResultFromCurrentExceptionWithLocator(locator_.get(), "vxs\t");
    VXS_ERROR(code) << "Failed to create JSON factory.";
    return code;
  }
  // The factory arrives as a plain object and has to be asked for the storage interface before
  // use.
  auto factory = factory_object.Query<ozu::IStorageFactory>();
  if (!factory) {
    VXS_ERROR(result::kInterfaceNotSupported) << "Failed to get JSON factory.";
    return result::kInterfaceNotSupported;
  }
  objptr<ozu::IStorage> root;
  if (const result_t code =
          factory->OpenStorage(stream, ozu::storage::kModeReadOnly, root.Receive());
      ozu::Failed(code)) {
    VXS_ERROR(code) << "Failed to open JSON storage.";
    return code;
  }

  objptr<ozu::IStorage> version;
  if (const result_t code = root->GetChild("version", version.Receive()); ozu::Failed(code)) {
    VXS_ERROR(code) << "Failed to get 'version' node.";
    return code;
  }
  // Both numbers must be present and convert, but their values are just traced; no version is
  // refused.
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  if (const result_t code = GetValueByName(version.get(), "major", &major); ozu::Failed(code)) {
    return code;
  }
  if (const result_t code = GetValueByName(version.get(), "minor", &minor); ozu::Failed(code)) {
    return code;
  }
  VXS_TRACE(kLevelInfo) << "Test root holder version: " << major << "." << minor;

  objptr<ozu::IStorage> date_node;
  if (const result_t code = root->GetChild("build-date", date_node.Receive()); ozu::Failed(code)) {
    VXS_ERROR(code) << "Failed to get 'build-date' node.";
    return code;
  }
  BuildDate date;
  // Ties each JSON name to the field it fills. The pointers lead into `date`, and the fields are
  // signed so that a negative number reaches the range check as it is.
  const std::pair<const char*, std::int32_t*> fields[] = {
      {"year", &date.year}, {"month", &date.month},   {"day", &date.day},
      {"hour", &date.hour}, {"minute", &date.minute}, {"second", &date.second}};
  for (const auto& [name, field] : fields) {
    if (const result_t code = GetValueByName(date_node.get(), name, field); ozu::Failed(code)) {
      return code;
    }
  }
  if (!date.InRange()) {
    VXS_ERROR(result::kInvalidArgument) << "Invalid date: " << date.Fields();
    return result::kInvalidArgument;
  }
  std::uint64_t date_value = 0;
  // Caught here and not left to LoadTestRoots, so that the trace can show the fields that make no
  // date.
  try {
    date_value = date.ToFileTime();
  } catch (...) {
    VXS_TRACE(kLevelError) << "Exception managed! ";
    const result_t code = ozu::ResultFromCurrentExceptionWithLocator(locator_.get(), "vxs\t");
    VXS_ERROR(code) << "Invalid date time format: " << date.Fields();
    return code;
  }
  VXS_TRACE(kLevelInfo) << "Build date: " << FormatDate(date_value);

  objptr<ozu::IStorage> list;
  if (const result_t code = root->GetChild("test-root-certificates", list.Receive());
      ozu::Failed(code)) {
    VXS_ERROR(code) << "Failed to get 'test-root-certificates' node.";
    return code;
  }
  std::uint32_t count = 0;
  if (const result_t code = list->GetValuesCount(&count); ozu::Failed(code)) {
    VXS_ERROR(code) << "Failed to get amount of values.";
    return code;
  }
  // Gathered locally so that a failure at a later entry leaves the caller's list as it was. A
  // count of 0 is no error and yields an empty list.
  CertificateList loaded;
  loaded.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    wstring_t value;
    if (const result_t code = GetValueByIndex(list.get(), i, &value); ozu::Failed(code)) {
      VXS_ERROR(code) << "Failed to get test-root-certificate #" << i;
      return code;
    }
    if (value.empty()) {
      VXS_ERROR(result::kInvalidArgument) << "Empty test-root-certificate #" << i;
      return result::kInvalidArgument;
    }
    std::string encoded;
    encoded.reserve(value.size());
    for (std::size_t pos = 0; pos < value.size(); ++pos) {
      // Checked before the narrowing cast, which would keep the low byte and let a foreign
      // character pass as base64: U+0141 would become 'A' (0x41).
      if (value[pos] > 0x7F) {
        VXS_ERROR(result::kInvalidArgument)
            << "Not ASCII symbol in position #" << static_cast<std::uint64_t>(pos)
            << " for test-root-certificate #" << i;
        return result::kInvalidArgument;
      }
      encoded.push_back(static_cast<char>(value[pos]));
    }
    VXS_TRACE(kLevelDetail) << "Certificate #" << i << ": loaded encoded string length="
                            << static_cast<std::uint64_t>(encoded.size());
    // Counts the leading base64 characters and stops at the first other one, normally the '='
    // padding.
    std::size_t alphabet = 0;
    while (alphabet < encoded.size()) {
      const char c = encoded[alphabet];
      const bool in = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '/';
      if (!in) break;
      ++alphabet;
    }
    // Each started group of four characters can give three bytes, plus one spare. "QUJD" has 4
    // characters: (4 + 3) / 4 * 3 + 1 = 4 bytes for 3 decoded ones. "QUI=" counts 3 and also gets
    // 4.
    const std::uint64_t measured = (static_cast<std::uint64_t>(alphabet) + 3) / 4 * 3 + 1;
    if (measured > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      VXS_ERROR(result::kUnexpected)
          << "Invalid measured blob size (" << measured << ") for certificate #" << i;
      return result::kUnexpected;
    }
    Blob blob;
    // Handled on its own so that the trace names the size that could not be allocated.
    try {
      blob.assign(static_cast<std::size_t>(measured), 0);
    } catch (const std::bad_alloc&) {
      VXS_ERROR(result::kOutOfMemory) << "Failed to allocate " << measured;
      return result::kOutOfMemory;
    }
    std::size_t decoded = 0;
    const result_t decode_code =
        ozu::text::Base64Decode(blob.data(), blob.size(), encoded, &decoded);
    // An entry that decodes to nothing is refused too. The upper bound makes sure the resize below
    // can only shrink the blob and not add zero bytes to a certificate. The decoder's own code is
    // replaced by kUnexpected.
    if (ozu::Failed(decode_code) || decoded == 0 || decoded > measured) {
      VXS_ERROR(result::kUnexpected)
          << "Invalid decodedBlobSize blob size (measured:" << measured
          << ", decoded: " << static_cast<std::uint64_t>(decoded) << ") for certificate #" << i;
      return result::kUnexpected;
    }
    VXS_TRACE(kLevelDetail) << "Certificate #" << i << ": measured=" << measured
                            << ", decoded=" << static_cast<std::uint64_t>(decoded);
    blob.resize(decoded);
    blob.shrink_to_fit();
    loaded.push_back(std::move(blob));
  }
  VXS_TRACE(kLevelInfo) << "Loaded " << static_cast<std::uint64_t>(loaded.size())
                        << " certificates.";
  *build_date = date_value;
  // From here on nothing can fail, so the date and the list are handed over together.
  certificates->clear();
  *certificates = std::move(loaded);
  return result::kOk;
}

// Shared by both GetValueByName overloads; the type of `value` picks the GetValue overload and
// with it the accepted range. Reading and converting are traced apart, the latter with the
// variant's type number.
template <class T>
result_t JsonLoader::GetNamedNumber(ozu::IStorage* node, const char* name, T* value) {
  ozu::text::Variant variant;
  if (const result_t code = node->GetValue(name, &variant); ozu::Failed(code)) {
    VXS_ERROR(code) << "Failed to get '" << name << "' value.";
    return code;
  }
  if (const result_t code = GetValue(variant, value); ozu::Failed(code)) {
    VXS_ERROR(code) << "Failed to convert '" << name << "' value from '"
                    << static_cast<std::uint32_t>(variant.type) << "' type.";
    return code;
  }
  return result::kOk;
}

result_t JsonLoader::GetValueByName(ozu::IStorage* node, const char* name, std::uint32_t* value) {
  return GetNamedNumber(node, name, value);
}

result_t JsonLoader::GetValueByName(ozu::IStorage* node, const char* name, std::int32_t* value) {
  return GetNamedNumber(node, name, value);
}

// The index is the value's place in the list, from 0. The caller adds its own trace record with
// the certificate number.
result_t JsonLoader::GetValueByIndex(ozu::IStorage* node, std::uint32_t index, wstring_t* value) {
  ozu::text::Variant variant;
  if (const result_t code = node->GetValueByIndex(index, &variant); ozu::Failed(code)) {
    VXS_ERROR(code) << "Failed to get #" << index << " value.";
    return code;
  }
  if (const result_t code = GetValue(variant, value); ozu::Failed(code)) {
    VXS_ERROR(code) << "Failed to convert #" << index << "' value from '"
                    << static_cast<std::uint32_t>(variant.type) << "' type.";
    return code;
  }
  return result::kOk;
}

// Takes anything that fits 32 bits, signed or unsigned. A negative number keeps its bit pattern:
// -1 becomes 4294967295, while 4294967296 is refused.
result_t JsonLoader::GetValue(const ozu::text::Variant& variant, std::uint32_t* value) {
  try {
    const std::int64_t v = ToInt64(variant);
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      throw std::bad_cast();
    }
    *value = static_cast<std::uint32_t>(v);
    return result::kOk;
  } catch (...) {
    VXS_TRACE(kLevelError) << "Exception managed! ";
    return ozu::ResultFromCurrentExceptionWithLocator(locator_.get(), "vxs\t");
  }
}

// Narrower than the unsigned overload: 2147483648 is refused here and accepted there. `*value` is
// left alone on failure.
result_t JsonLoader::GetValue(const ozu::text::Variant& variant, std::int32_t* value) {
  try {
    const std::int64_t v = ToInt64(variant);
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      throw std::bad_cast();
    }
    *value = static_cast<std::int32_t>(v);
    return result::kOk;
  } catch (...) {
    VXS_TRACE(kLevelError) << "Exception managed! ";
    return ozu::ResultFromCurrentExceptionWithLocator(locator_.get(), "vxs\t");
  }
}

// The conversion finishes before the assignment, so a throw leaves `*value` unchanged.
result_t JsonLoader::GetValue(const ozu::text::Variant& variant, wstring_t* value) {
  try {
    *value = ozu::text::VariantToString(variant);
    return result::kOk;
  } catch (...) {
    VXS_TRACE(kLevelError) << "Exception managed! ";
    return ozu::ResultFromCurrentExceptionWithLocator(locator_.get(), "vxs\t");
  }
}

}  // namespace test_root_loader
}  // namespace crypto::vxs
