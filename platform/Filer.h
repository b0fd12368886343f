// The class library's filer: TWriter and TReader stream the properties of
// objects over a TStream, in the typed values of ValueStream.h plus two tags
// of their own: a list is vaList (1), its entries, vaNull (0); a property
// block is a run of (name, value) pairs ended by vaNull. What a value holds
// is the business of the object that writes it; the reader checks only the
// form. The reader is bounded by TFilerLimits before it allocates: texts,
// names, entries per list and nesting of lists; anything else that does not
// fit (a short stream, an unexpected tag, a number out of range) raises
// EFilerError with a text that says what was wrong. Writer errors are the
// stream's (EWriteError). One thread at a time, over a stream it borrows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ClassRegistry.h"
#include "PlatformLimits.h"
#include "ValueStream.h"

namespace plat {

constexpr uint8_t vaNull = 0;
constexpr uint8_t vaList = 1;

class TWriter {
 public:
  explicit TWriter(TStream& AStream) : FStream(AStream), FValues(AStream) {}
  void WriteInteger(int64_t AValue) { FValues.WriteInteger(AValue); }
  void WriteBoolean(bool AValue) { FValues.WriteBoolean(AValue); }
  void WriteString(std::string_view AText) { FValues.WriteString(AText); }
  void WriteListBegin() { WriteTag(vaList); }
  // Ends a list, or a property block.
  void WriteListEnd() { WriteTag(vaNull); }
  void WritePropName(std::string_view AName) { FValues.WriteString(AName); }

 private:
  void WriteTag(uint8_t ATag) { FStream.WriteBuffer(&ATag, 1); }
  TStream& FStream;
  TValueWriter FValues;
};

struct TFilerLimits {
  // The longest text value (a message body's text is one).
  int64_t MaxString = kMaxFilerString;
  // The longest class or property name.
  int64_t MaxName = kMaxFilerName;
  // Entries in one list.
  int MaxListEntries = kMaxFilerListEntries;
  // Lists inside lists.
  int MaxDepth = kMaxFilerDepth;
};

class TReader {
 public:
  explicit TReader(TStream& AStream, TFilerLimits ALimits = {})
      : FStream(AStream), FValues(AStream), FLimits(ALimits) {}

  [[nodiscard]] int64_t ReadInteger();
  // An integer in AMin..AMax; raises EFilerError outside it.
  [[nodiscard]] int64_t ReadInteger(int64_t AMin, int64_t AMax);
  [[nodiscard]] bool ReadBoolean();
  [[nodiscard]] std::string ReadString() { return ReadText(FLimits.MaxString, "text"); }
  // A class or property name: a text of at most MaxName bytes.
  [[nodiscard]] std::string ReadName() { return ReadText(FLimits.MaxName, "name"); }

  void ReadListBegin();
  // True at the list's end (not consumed); otherwise counts one more entry,
  // raising EFilerError past MaxListEntries.
  [[nodiscard]] bool EndOfList();
  void ReadListEnd();
  // The next property's name, or "" at the end of the block (consumed).
  [[nodiscard]] std::string ReadPropName();
  [[nodiscard]] int Depth() const { return static_cast<int>(FEntries.size()); }

 private:
  [[nodiscard]] uint8_t PeekTag();
  void ExpectTag(uint8_t ATag, const char* AWhat);
  [[nodiscard]] std::string ReadText(int64_t AMax, const char* AWhat);
  [[noreturn]] void Truncated();

  TStream& FStream;
  TValueReader FValues;
  TFilerLimits FLimits;
  std::vector<int> FEntries;  // entries read so far in each open list
};

}  // namespace plat
