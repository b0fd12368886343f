// The typed value stream of the IMAP state files: the exact bytes the files
// hold (tags, little-endian payloads, 80-bit floats) and damaged input; the
// filer over it (lists, property blocks, the reader's bounds) and the class
// registry by name.
#include <gtest/gtest.h>

#include <cmath>

#include "ClassRegistry.h"
#include "Filer.h"
#include "ValueStream.h"

namespace {

// Renders bytes as lowercase two-digit hex separated by spaces, so "\x02\x01" reads "02 01" and
// expected encodings read like a dump.
std::string Hex(const std::string& ABytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : ABytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs one write sequence on a fresh in-memory stream and returns its bytes in hex; the lambda
// takes auto, so it may call any writer method.
template <typename TWrite>
std::string Written(TWrite AWrite) {
  TStringStream s;
  plat::TValueWriter w(s);
  AWrite(w);
  return Hex(s.DataString());
}

}  // namespace

// The payload is the narrowest signed width that holds the value, low byte first: 128 does not fit
// one byte and takes two, -32769 does not fit two and takes four, 2^32 takes eight.
TEST(ValueStream, WriterPicksTheSmallestTag) {
  EXPECT_EQ(Written([](auto& w) { w.WriteInteger(1); }), "02 01");
  EXPECT_EQ(Written([](auto& w) { w.WriteInteger(-1); }), "02 ff");
  EXPECT_EQ(Written([](auto& w) { w.WriteInteger(128); }), "03 80 00");
  EXPECT_EQ(Written([](auto& w) { w.WriteInteger(-32769); }), "04 ff 7f ff ff");
  EXPECT_EQ(Written([](auto& w) { w.WriteInteger(int64_t{1} << 32); }), "13 00 00 00 00 01 00 00 00");
  EXPECT_EQ(Written([](auto& w) {
              w.WriteBoolean(false);
              w.WriteBoolean(true);
            }),
            "08 09");
  // A short string carries a one-byte length; one with bytes above ASCII takes another tag with a
  // four-byte length, and so does a 256-byte string, of which only the header is checked.
  EXPECT_EQ(Written([](auto& w) { w.WriteString("\\Seen"); }), "06 05 5c 53 65 65 6e");
  EXPECT_EQ(Written([](auto& w) { w.WriteString(""); }), "06 00");
  EXPECT_EQ(Written([](auto& w) { w.WriteString("\xC3\xA4"); }), "14 02 00 00 00 c3 a4");
  EXPECT_EQ(Written([](auto& w) { w.WriteString(std::string(256, 'a')); }).substr(0, 14), "0c 00 01 00 00");
  EXPECT_EQ(Written([](auto& w) { w.WriteFloat(1.0); }), "05 00 00 00 00 00 00 00 80 ff 3f");
  // 2026-03-02 12:00 as a day count.
  EXPECT_EQ(Written([](auto& w) { w.WriteFloat(46083.5); }), "05 00 00 00 00 00 80 03 b4 0e 40");
  // Zero is ten zero bytes after the tag.
  EXPECT_EQ(Written([](auto& w) { w.WriteFloat(0.0); }), "05 00 00 00 00 00 00 00 00 00 00");
}

// Writes a value of each kind across the tag widths, then reads them back in order from the start,
// so the reader must pick each payload size from its tag.
TEST(ValueStream, RoundTripsAndAcceptedTags) {
  TStringStream s;
  plat::TValueWriter w(s);
  const std::string longText(70000, 'x');
  for (int64_t v : {int64_t{0}, int64_t{-128}, int64_t{32767}, int64_t{-2147483647} - 1, int64_t{1} << 40})
    w.WriteInteger(v);
  // 5e-324 is the smallest positive subnormal double; it and 1e-300 must survive the ten-byte
  // round trip exactly.
  for (double v : {46083.123456789, -0.5, 1e-300, 5e-324}) w.WriteFloat(v);
  w.WriteString(longText);
  w.WriteString("/m/\xE6\x97\xA5\xE6\x9C\xAC/MAIL00000001.MSG");
  w.WriteInteger(7);  // read back as a float

  s.SetPosition(0);
  plat::TValueReader r(s);
  for (int64_t v : {int64_t{0}, int64_t{-128}, int64_t{32767}, int64_t{-2147483647} - 1, int64_t{1} << 40})
    EXPECT_EQ(r.ReadInteger(), v);
  for (double v : {46083.123456789, -0.5, 1e-300, 5e-324}) EXPECT_EQ(r.ReadFloat(), v);
  EXPECT_EQ(r.ReadString(), longText);
  EXPECT_EQ(r.ReadString(), "/m/\xE6\x97\xA5\xE6\x9C\xAC/MAIL00000001.MSG");
  // ReadFloat accepts an integer tag and converts it.
  EXPECT_EQ(r.ReadFloat(), 7.0);
  EXPECT_THROW((void)r.ReadInteger(), EReadError);  // at the end
}

// Each input is cut short or mistyped: a length past the data, a huge length with no data, a
// string where an integer is asked, an integer tag without payload, an integer where a boolean is
// asked.
TEST(ValueStream, DamagedInputRaises) {
  auto reading = [](const std::string& ABytes, auto ARead) {
    TStringStream s(ABytes);
    plat::TValueReader r(s);
    ARead(r);
  };
  EXPECT_THROW(reading("\x06\x05" "ab", [](auto& r) { (void)r.ReadString(); }), EReadError);
  EXPECT_THROW(reading(std::string("\x14\xff\xff\xff\x7f", 5), [](auto& r) { (void)r.ReadString(); }), EReadError);
  EXPECT_THROW(reading("\x06\x00", [](auto& r) { (void)r.ReadInteger(); }), EReadError);
  EXPECT_THROW(reading("\x02", [](auto& r) { (void)r.ReadInteger(); }), EReadError);
  EXPECT_THROW(reading("\x02\x01", [](auto& r) { (void)r.ReadBoolean(); }), EReadError);
  // The first value is infinite as an extended value; the second is finite there but too large for
  // a double and must convert to positive infinity.
  EXPECT_TRUE(std::isinf(plat::ExtendedToDouble({0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x7f})));
  EXPECT_EQ(plat::ExtendedToDouble({0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x7b}), INFINITY);  // beyond a double
}

// A property is its name then its value; the list closes with one end marker and the property
// block with another, where ReadPropName then returns an empty name.
TEST(Filer, ListsAndPropertyBlocksRoundTrip) {
  TStringStream s;
  plat::TWriter w(s);
  w.WritePropName("Items");
  w.WriteListBegin();
  w.WriteInteger(300);
  w.WriteBoolean(true);
  w.WriteListEnd();
  w.WriteListEnd();
  EXPECT_EQ(Hex(s.DataString()), "06 05 49 74 65 6d 73 01 03 2c 01 09 00 00");
  s.SetPosition(0);
  plat::TReader r(s);
  EXPECT_EQ(r.ReadPropName(), "Items");
  r.ReadListBegin();
  EXPECT_EQ(r.Depth(), 1);
  EXPECT_FALSE(r.EndOfList());
  // 300 lies within the bounds 0 to 1000, so it is returned.
  EXPECT_EQ(r.ReadInteger(0, 1000), 300);
  EXPECT_FALSE(r.EndOfList());
  EXPECT_TRUE(r.ReadBoolean());
  // EndOfList does not consume the end marker, so ReadListEnd is still needed.
  EXPECT_TRUE(r.EndOfList());
  r.ReadListEnd();
  EXPECT_EQ(r.ReadPropName(), "");
  // Every byte was consumed.
  EXPECT_EQ(s.Position(), s.Size());
}

TEST(Filer, ReaderIsBoundedAndSaysWhatWasWrong) {
  // Returns the message of the EFilerError raised, or an empty string if none, so each case
  // asserts exact wording.
  const auto error = [](const std::string& ABytes, plat::TFilerLimits ALimits, auto ARead) {
    TStringStream s(ABytes);
    plat::TReader r(s, ALimits);
    try {
      ARead(r);
    } catch (const EFilerError& e) {
      return e.Message();
    }
    return std::string();
  };
  // Tight limits trip each bound within a few bytes; cases passing {} use the defaults.
  const plat::TFilerLimits small{.MaxString = 4, .MaxName = 2, .MaxListEntries = 2, .MaxDepth = 2};
  EXPECT_EQ(error("\x06\x05hello", small, [](auto& r) { (void)r.ReadString(); }),
            "Stream holds a text longer than 4 bytes");
  // A 256-byte length with two bytes behind it reports the data's end, not a bad format.
  EXPECT_EQ(error(std::string("\x0c\x00\x01\x00\x00" "ab", 7), {}, [](auto& r) { (void)r.ReadString(); }),
            "Stream read error: the data ends inside an object");
  EXPECT_EQ(error("\x06\x03" "abc", small, [](auto& r) { (void)r.ReadName(); }),
            "Stream holds a name longer than 2 bytes");
  EXPECT_EQ(error("\x06\x00", {}, [](auto& r) { (void)r.ReadInteger(); }),
            "Invalid stream format: an integer expected");
  // A bounded read names the value found out of range.
  EXPECT_EQ(error("\x02\x07", {}, [](auto& r) { (void)r.ReadInteger(0, 5); }), "Invalid property value 7");
  // A two-byte integer tag with only one byte after it.
  EXPECT_EQ(error("\x03\x01", {}, [](auto& r) { (void)r.ReadInteger(); }),
            "Stream read error: the data ends inside an object");
  EXPECT_EQ(error("\x02\x01", {}, [](auto& r) { (void)r.ReadBoolean(); }),
            "Invalid stream format: a boolean expected");
  // The third nested begin exceeds the depth of 2.
  EXPECT_EQ(error("\x01\x01\x01", small, [](auto& r) {
              for (int i = 0; i < 3; ++i) r.ReadListBegin();
            }),
            "Stream nests lists deeper than 2");
  // The list holds three booleans, so the third entry exceeds the limit of 2.
  EXPECT_EQ(error("\x01\x08\x08\x08\x00", small, [](auto& r) {
              r.ReadListBegin();
              while (!r.EndOfList()) (void)r.ReadBoolean();
            }),
            "Stream holds a list longer than 2 entries");
  // An empty stream lacks even the marker that ends a property block.
  EXPECT_EQ(error("", {}, [](auto& r) { (void)r.ReadPropName(); }), "Stream read error: the data ends inside an object");
  // A boolean tag stands where the list's end belongs.
  EXPECT_EQ(error("\x08", {}, [](auto& r) { r.ReadListEnd(); }), "Invalid stream format: the end of a list expected");
}

// Names match without regard to case: registering the same class again is accepted, but another
// class whose name differs only in case is refused; once the registration leaves scope, GetClass
// returns null and FindClass throws.
TEST(ClassRegistry, ClassesByNameWithoutRegardToCase) {
  const plat::TPersistentClass probe("TProbeClass");
  {
    const plat::TClassRegistration registered(probe);
    plat::RegisterClass(probe);  // the same class again is fine
    EXPECT_EQ(plat::GetClass("tprobeclass"), &probe);
    EXPECT_EQ(&plat::FindClass("TPROBECLASS"), &probe);
    const plat::TPersistentClass other("tprobeCLASS");
    try {
      plat::RegisterClass(other);
      ADD_FAILURE() << "a second class under a taken name";
    } catch (const EFilerError& e) {
      EXPECT_EQ(e.Message(), "A class named tprobeCLASS already exists");
    }
  }
  EXPECT_EQ(plat::GetClass("TProbeClass"), nullptr);
  try {
    (void)plat::FindClass("TProbeClass");
    ADD_FAILURE() << "an unregistered class was found";
  } catch (const EClassNotFound& e) {
    EXPECT_EQ(e.Message(), "Class TProbeClass not found");
  }
}
