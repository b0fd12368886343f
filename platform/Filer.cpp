/*
 * Reader side of the filer: each read checks the tag or length of the next value before handing
 * the bytes to TValueReader, so a malformed or oversized stream raises EFilerError instead of
 * allocating or reading past the end. PeekTag looks one byte ahead and steps back. FEntries holds
 * one entry count per open list: ReadListBegin pushes it, EndOfList bumps it and ReadListEnd pops
 * it, so these calls must be paired.
 */
#include "Filer.h"

namespace plat {

void TReader::Truncated() { throw EFilerError("Stream read error: the data ends inside an object"); }

uint8_t TReader::PeekTag() {
  uint8_t tag = 0;
  if (FStream.Read(&tag, 1) != 1) Truncated();
  // Steps back so the value reader still sees the whole value, tag included.
  FStream.Seek(-1, soFromCurrent);
  return tag;
}

void TReader::ExpectTag(uint8_t ATag, const char* AWhat) {
  uint8_t tag = 0;
  if (FStream.Read(&tag, 1) != 1) Truncated();
  if (tag != ATag) throw EFilerError(std::string("Invalid stream format: ") + AWhat + " expected");
}

int64_t TReader::ReadInteger() {
  const uint8_t tag = PeekTag();
  if (tag != vaInt8 && tag != vaInt16 && tag != vaInt32 && tag != vaInt64)
    throw EFilerError("Invalid stream format: an integer expected");
  try {
    return FValues.ReadInteger();
  } catch (const EReadError&) {
    // Truncated never returns, so no value is needed after it.
    Truncated();
  }
}

int64_t TReader::ReadInteger(int64_t AMin, int64_t AMax) {
  const int64_t v = ReadInteger();
  if (v < AMin || v > AMax) throw EFilerError("Invalid property value " + std::to_string(v));
  return v;
}

bool TReader::ReadBoolean() {
  const uint8_t tag = PeekTag();
  if (tag != vaTrue && tag != vaFalse) throw EFilerError("Invalid stream format: a boolean expected");
  return FValues.ReadBoolean();
}

std::string TReader::ReadText(int64_t AMax, const char* AWhat) {
  // The length is checked against the limit before anything is allocated.
  const int64_t start = FStream.Position();
  uint8_t head[5] = {};
  if (FStream.Read(head, 1) != 1) Truncated();
  int64_t size = 0;
  if (head[0] == vaString) {
    if (FStream.Read(head + 1, 1) != 1) Truncated();
    size = head[1];
  } else if (head[0] == vaLString || head[0] == vaUTF8String) {
    if (FStream.Read(head + 1, 4) != 4) Truncated();
    // The four length bytes come low byte first, so 10 27 00 00 gives 10000.
    size = static_cast<int64_t>(head[1]) | static_cast<int64_t>(head[2]) << 8 | static_cast<int64_t>(head[3]) << 16 |
           static_cast<int64_t>(head[4]) << 24;
  } else {
    throw EFilerError(std::string("Invalid stream format: a ") + AWhat + " expected");
  }
  if (size > AMax)
    throw EFilerError(std::string("Stream holds a ") + AWhat + " longer than " + std::to_string(AMax) + " bytes");
  // Refuses a length the rest of the stream cannot hold, such as 100 bytes claimed with 40 left.
  if (size > FStream.Size() - FStream.Position()) Truncated();
  // Rewinds to the tag so that ReadString rereads the header and then the text.
  FStream.SetPosition(start);
  return FValues.ReadString();
}

void TReader::ReadListBegin() {
  ExpectTag(vaList, "a list");
  // The list tag is already consumed here; with MaxDepth 64, the 65th nested list throws.
  if (Depth() >= FLimits.MaxDepth)
    throw EFilerError("Stream nests lists deeper than " + std::to_string(FLimits.MaxDepth));
  FEntries.push_back(0);
}

bool TReader::EndOfList() {
  if (PeekTag() == vaNull) return true;
  // Each call that finds no end counts one entry, so call it once per entry; with a limit of
  // 100000, the 100001st entry throws.
  if (!FEntries.empty() && ++FEntries.back() > FLimits.MaxListEntries)
    throw EFilerError("Stream holds a list longer than " + std::to_string(FLimits.MaxListEntries) + " entries");
  return false;
}

void TReader::ReadListEnd() {
  ExpectTag(vaNull, "the end of a list");
  if (!FEntries.empty()) FEntries.pop_back();
}

std::string TReader::ReadPropName() {
  // An end tag here closes a property block and is consumed.
  if (PeekTag() == vaNull) {
    ExpectTag(vaNull, "the end of the properties");
    return {};
  }
  return ReadName();
}

}  // namespace plat
