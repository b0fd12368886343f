// The change log's records: mark 'C', payload length (32 bits, little-endian),
// payload (value stream: kind, name, UID, flag text, stamp), then a 32-bit
// FNV-1a checksum of the payload.
#include "qvImap4ChangeLog.h"

#include <cstring>

#include "AsciiText.h"
#include "Streams.h"
#include "ValueStream.h"
#include "qvImapUtils.h"

namespace qvimap4store {

namespace {

constexpr char kMark = 'C';
constexpr size_t kFrameBytes = 1 + 4 + 4;
// A record is one entry: a longer payload is no record of ours.
constexpr uint32_t kMaxPayloadBytes = 64 * 1024;

void PutU32(std::string& AOut, uint32_t AValue) {
  for (int i = 0; i < 4; ++i) AOut.push_back(static_cast<char>((AValue >> (8 * i)) & 0xFF));
}

uint32_t GetU32(std::string_view ABytes) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(ABytes[static_cast<size_t>(i)]);
  return v;
}

}  // namespace

uint32_t Fnv1a(std::string_view ABytes) {
  uint32_t h = 2166136261u;
  for (const char c : ABytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

void AppendChangeRecord(std::string& AOut, TChangeKind AKind, std::string_view AName,
                        const TqvImap4MessageItem& AEntry) {
  TStringStream payload;
  plat::TValueWriter writer(payload);
  writer.WriteInteger(static_cast<int>(AKind));
  writer.WriteString(AName);
  writer.WriteInteger(AEntry.UID);
  writer.WriteString(AKind == TChangeKind::Drop ? std::string() : GetImapMessageFlags(AEntry.Flags));
  writer.WriteFloat(AEntry.Date);
  const std::string& bytes = payload.DataString();
  AOut.push_back(kMark);
  PutU32(AOut, static_cast<uint32_t>(bytes.size()));
  AOut += bytes;
  PutU32(AOut, Fnv1a(bytes));
}

bool TChangeLogReader::Next(TChangeRecord& ARecord) {
  if (FTorn || FDamaged || FAt >= FBytes.size()) return false;
  const std::string_view rest = FBytes.substr(FAt);
  if (rest[0] != kMark) {
    FDamaged = true;
    return false;
  }
  if (rest.size() < 5) {
    FTorn = true;
    return false;
  }
  const uint32_t size = GetU32(rest.substr(1, 4));
  if (size > kMaxPayloadBytes) {
    FDamaged = true;
    return false;
  }
  if (rest.size() < kFrameBytes + size) {
    FTorn = true;
    return false;
  }
  const std::string_view payload = rest.substr(5, size);
  if (GetU32(rest.substr(5 + size, 4)) != Fnv1a(payload)) {
    // The last record may have been cut within its bytes by a crash only
    // when nothing follows it.
    (FAt + kFrameBytes + size == FBytes.size() ? FTorn : FDamaged) = true;
    return false;
  }
  try {
    TStringStream data{std::string(payload)};
    plat::TValueReader reader(data);
    const int64_t kind = reader.ReadInteger();
    if (kind != static_cast<int>(TChangeKind::Entry) && kind != static_cast<int>(TChangeKind::Drop))
      throw EReadError();
    ARecord.Kind = static_cast<TChangeKind>(kind);
    ARecord.Name = reader.ReadString();
    const int64_t uid = reader.ReadInteger();
    ARecord.UID = uid < 0 ? -1 : uid;
    ARecord.Flags = ParseImapMessageFlags(plat::AsciiUpperCase(reader.ReadString()));
    ARecord.Date = reader.ReadFloat();
  } catch (const EStreamError&) {
    FDamaged = true;
    return false;
  }
  FAt += kFrameBytes + size;
  return true;
}

}  // namespace qvimap4store
