/*
 * Small helpers over TBytes: reversing, trimming leading zero bytes, hex text with an optional
 * separator, and big-endian 16- and 32-bit reads and writes at a caller-held index that each call
 * advances. The put functions assert that the bytes fit. The get functions return 0 and leave the
 * index unchanged when they do not. The 32-bit forms are two 16-bit calls, high half first.
 */
#include "qvByteUtils.h"

#include "HexDigits.h"

TBytes ReverseBytes(const TBytes& ABytes) { return TBytes(ABytes.rbegin(), ABytes.rend()); }

// Returns the index of the first nonzero byte, or -1 when the array is empty or all zero.
int FirstNonZeroByte(const TBytes& ABytes) {
  for (size_t i = 0; i < ABytes.size(); ++i)
    if (ABytes[i] != 0) return static_cast<int>(i);
  return -1;
}

TBytes TrimLeadingZeroBytes(const TBytes& ABytes) {
  const int first = FirstNonZeroByte(ABytes);
  // A result of -1 (empty or all zero) or 0 (nothing to trim) returns the input unchanged, so
  // all-zero input keeps its zeros; {0,0,5,0} gives first 2 and returns {5,0}.
  if (first <= 0) return ABytes;
  return TBytes(ABytes.begin() + first, ABytes.end());
}

std::string BytesToHex(const void* ABuffer, int ACount) {
  // A null buffer or a count of zero or less gives an empty string.
  if (ACount <= 0 || ABuffer == nullptr) return {};
  const auto* p = static_cast<const uint8_t*>(ABuffer);
  return BytesToHex(TBytes(p, p + ACount));
}

std::string BytesToHex(const TBytes& ABytes) { return BytesToHex(ABytes, {}); }

std::string BytesToHex(const TBytes& ABytes, std::string_view ASeparator) {
  std::string out;
  out.reserve(ABytes.size() * (2 + ASeparator.size()));
  for (size_t i = 0; i < ABytes.size(); ++i) {
    // The separator goes only between bytes, so two bytes with ":" give two hex pairs and one
    // colon.
    if (i > 0) out += ASeparator;
    plat::AppendHexByte(out, ABytes[i]);
  }
  return out;
}

namespace {
// Widening to size_t keeps index + n from overflowing int; a negative index never fits.
bool Fits(const TBytes& b, int index, int n) {
  return index >= 0 && static_cast<size_t>(index) + static_cast<size_t>(n) <= b.size();
}
}  // namespace

void PutWordBE(uint16_t AValue, TBytes& ABytes, int& AIndex) {
  Assert(Fits(ABytes, AIndex, 2));
  ABytes[static_cast<size_t>(AIndex)] = static_cast<uint8_t>(AValue >> 8);
  ABytes[static_cast<size_t>(AIndex) + 1] = static_cast<uint8_t>(AValue);
  AIndex += 2;
}

void PutDWordBE(uint32_t AValue, TBytes& ABytes, int& AIndex) {
  Assert(Fits(ABytes, AIndex, 4));
  // 0x11223344 is written as 11 22 33 44; each PutWordBE advances the index by 2.
  PutWordBE(static_cast<uint16_t>(AValue >> 16), ABytes, AIndex);
  PutWordBE(static_cast<uint16_t>(AValue), ABytes, AIndex);
}

uint16_t GetWordBE(const TBytes& ABytes, int& AIndex) {
  // A short read returns 0, which looks the same as a real zero word.
  if (!Fits(ABytes, AIndex, 2)) return 0;
  const auto i = static_cast<size_t>(AIndex);
  AIndex += 2;
  return MakeWordBE(ABytes[i], ABytes[i + 1]);
}

uint32_t GetDWordBE(const TBytes& ABytes, int& AIndex) {
  // All four bytes are checked first, so a short buffer never advances the index by only 2.
  if (!Fits(ABytes, AIndex, 4)) return 0;
  const uint32_t hi = GetWordBE(ABytes, AIndex);
  return (hi << 16) | GetWordBE(ABytes, AIndex);
}

bool ByteArraysEqual(const TBytes& A, const TBytes& B) { return A == B; }
