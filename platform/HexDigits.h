// The hex digits of every layer: a value 0..15 as its digit (upper case
// unless asked for lower), a byte as two digits, and the value of a digit of
// either case. No state; any thread; nothing throws but the appending one.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

enum class THexCase { Upper, Lower };

// The digit of the low four bits of AValue.
[[nodiscard]] constexpr char HexDigit(unsigned AValue, THexCase ACase = THexCase::Upper) noexcept {
  constexpr char kUpper[] = "0123456789ABCDEF";
  constexpr char kLower[] = "0123456789abcdef";
  return (ACase == THexCase::Upper ? kUpper : kLower)[AValue & 15];
}

// The value of a digit, "A".."F" and "a".."f" alike; -1 for any other byte.
[[nodiscard]] constexpr int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// AByte's two digits, high first, appended to AOut.
inline void AppendHexByte(std::string& AOut, uint8_t AByte, THexCase ACase = THexCase::Upper) {
  AOut += HexDigit(AByte >> 4, ACase);
  AOut += HexDigit(AByte, ACase);
}

}  // namespace plat
