// The MessageBroker section as the broker's level-500 dump shows it.
#include <sstream>

#include "settings/settings_ser/message_broker_settings.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/broker/message_broker.h"

namespace VELTA::BL {

namespace {

const wchar_t* WideBool(bool value) {
  return value ? L"true" : L"false";
}

// Two lowercase digits per byte, high half first: 0x3f gives "3f". An empty vector gives an empty
// string.
std::wstring Hex(const std::vector<std::uint8_t>& bytes) {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The byte is unsigned, so both halves stay within 0 to 15 and index the sixteen digits.
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// A client PKCS#12 blob holds a private key: the dump shows only its length
// and digest.
std::wstring Fingerprint(const std::vector<std::uint8_t>& blob) {
  std::wostringstream text;
  text << L"length " << blob.size() << L", sha256 ";
  // A hashing failure must not cost the rest of the dump: the text then reads "length 12, sha256
  // unavailable" for a 12-byte blob. The digest is complete before it is inserted, so a throw
  // leaves no partial hex behind.
  try {
    auto hash =
        tool::crypt::get_hash_provider()->create_hash_provider(tool::crypt::hash_provider::sha256);
    hash->update(blob);
    text << Hex(hash->finish());
  } catch (const std::exception&) {
    text << L"unavailable";
  }
  return text.str();
}

// A semicolon follows the last entry too, as in "a:1;b:2;". An empty list writes nothing, so the
// caller's key stays with an empty value.
void Servers(std::wostringstream& out, const Settings::RecordList<Settings::ServerAddress>& list) {
  for (const auto& server : list) out << server->Address << L":" << server->Port << L";";
}

// The name prefixes the keys, which lets two servers share this layout. The enabled flag comes
// separately because it is a setting of its own, outside the server block.
void Telemetry(std::wostringstream& out, const wchar_t* name, bool enabled,
               const Settings::TelemetryServerSettings& s) {
  out << name << L".enable=" << WideBool(enabled) << L"\r\n"
      << name << L".timeout=" << s.Timeout << L"\r\n"
      << name << L".tls=" << WideBool(s.UseTls) << L"\r\n"
      << name << L".pinned_sertificate=" << WideBool(s.UsePinnedCertificate) << L"\r\n"
      << name << L".client_sertificate=" << WideBool(s.UseClientPinnedCertificate) << L"\r\n"
      << name << L".compression=" << WideBool(s.UseCompression) << L"\r\n"
      << name << L".sync_period=" << s.SynchonizaitionPeriod << L"\r\n";
  // The certificate keys appear only when there is data, so a missing line means that none is set.
  // This one is dumped in full, the client's as a fingerprint.
  if (!s.PinnedCertificate.empty())
    out << name << L".certificate=" << Hex(s.PinnedCertificate) << L"\r\n";
  if (!s.ClientPinnedCertificate.empty())
    out << name << L".client_certificate=" << Fingerprint(s.ClientPinnedCertificate) << L"\r\n";
  out << name << L".servers=";
  Servers(out, s.Servers);
  out << L"\r\n";
}

}  // namespace

std::wstring DumpBrokerSettings(const Settings::MessageBrokerSettings& settings) {
  std::wostringstream out;
  const auto& throttling = settings.Throttling.Get();
  const auto& kafka = settings.Kafka.Get();
  // The period is multiplied as unsigned long long, so a large value does not overflow 32 bits on
  // its way to milliseconds: 60 is shown as 60000 ms. The message key further down is widened
  // element by element, without decoding, so a multi-byte character would come out as several wide
  // ones.
  out << L"events_per_packet=" << settings.MaxEventsPacket.Get() << L"\r\n"
      << L"send_packet_period=" << settings.SendPacketPeriod.Get() * 1000ull << L" ms\r\n"
      << L"throttling.enable=" << WideBool(throttling.Enable) << L"\r\n"
      << L"throttling.max_event_perhour=" << throttling.MaxEventsPerHour << L"\r\n"
      << L"kafka.enable=" << WideBool(settings.EnableKafka.Get()) << L"\r\n"
      << L"kafka.timeout=" << kafka.Timeout << L"\r\n"
      << L"kafka.tls=" << WideBool(kafka.UseTls) << L"\r\n"
      << L"kafka.compression=" << WideBool(kafka.UseCompression) << L"\r\n"
      << L"kafka.topic=" << kafka.Topic << L"\r\n"
      << L"kafka.partition=" << kafka.Partition << L"\r\n"
      << L"kafka.partitioning_strategy="
      << Settings::KafkaPartitioningStrategyToString(kafka.PartitioningStrategy) << L"\r\n"
      << L"kafka.message_key=" << std::wstring(kafka.MessageKey.begin(), kafka.MessageKey.end())
      << L"\r\n"
      << L"kafka.servers=";
  // Continues the line left open after "kafka.servers="; the line end is added afterwards because
  // Servers writes none.
  Servers(out, kafka.Servers);
  out << L"\r\n";
  Telemetry(out, L"orsa", settings.EnableOrsa.Get(), settings.OrsaServer.Get());
  Telemetry(out, L"jorv", settings.EnableJorv.Get(), settings.JorvServer.Get());
  // Syslog has a single server, so it bypasses Servers: a space follows the colon, there is no
  // closing semicolon, and the dump ends without a line end.
  const auto& syslog = settings.SyslogServer.Get();
  out << L"syslog.enable=" << WideBool(settings.EnableSyslog.Get()) << L"\r\n"
      << L"syslog.type=" << Settings::SyslogTypeToString(syslog.Type) << L"\r\n"
      << L"syslog.server=" << syslog.Server.Address << L": " << syslog.Server.Port;
  return out.str();
}

}  // namespace VELTA::BL
