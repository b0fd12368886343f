/*
 * Percent-encodes byte strings and decodes them back. EncodeString and DecodeString wrap this with
 * a conversion between text and bytes in the given charset through TqvTranslator. A byte is
 * escaped when it is below 32, above 126 or one of FExtraChars; every other byte goes through
 * EncodeChar. Decoding turns each valid %XX into one byte and passes every other byte except a
 * bare '%' through DecodeChar.
 */
#include "qvPercentEncoder.h"

#include "HexDigits.h"
#include "qvTranslator.h"

#include <algorithm>

const TBytes& TqvPercentEncoder::ExtraBytes() const {
  // The us-ascii bytes of FExtraChars are built on first use and cached in FExtraBytes for later
  // calls.
  if (!FExtraBytesBuilt) {
    FExtraBytes = TqvTranslator::GetBytes(FExtraChars, "us-ascii");
    FExtraBytesBuilt = true;
  }
  return FExtraBytes;
}

bool TqvPercentEncoder::MustEncode(uint8_t AByte) const {
  const TBytes& extra = ExtraBytes();
  return AByte < 32 || AByte > 126 || std::find(extra.begin(), extra.end(), AByte) != extra.end();
}

std::string TqvPercentEncoder::EncodeBytes(const TBytes& ABytes) const {
  std::string out;
  for (size_t i = 0; i < ABytes.size(); ++i) {
    const uint8_t b = ABytes[i];
    // With KeepEscapes, an existing triple such as "%2F" is copied as it is rather than escaped a
    // second time. A '%' with fewer than two bytes after it falls to the branches below.
    if (KeepEscapes && b == '%' && i + 2 < ABytes.size() && plat::HexDigitValue(static_cast<char>(ABytes[i + 1])) >= 0 &&
        plat::HexDigitValue(static_cast<char>(ABytes[i + 2])) >= 0) {
      out.append(reinterpret_cast<const char*>(&ABytes[i]), 3);
      i += 2;
    } else if (MustEncode(b)) {
      out += '%';
      plat::AppendHexByte(out, b);
    } else {
      out += static_cast<char>(EncodeChar(b));
    }
  }
  return out;
}

TBytes TqvPercentEncoder::DecodeToBytes(std::string_view AText) const {
  TBytes out;
  for (size_t i = 0; i < AText.size(); ++i) {
    const auto c = static_cast<uint8_t>(AText[i]);
    // "%41" gives hi 4 and lo 1, so the byte is 4*16+1 = 65. "%G1", or a '%' in the last two
    // positions, keeps the '%' as a literal byte.
    if (c == '%' && i + 2 < AText.size()) {
      const int hi = plat::HexDigitValue(AText[i + 1]);
      const int lo = plat::HexDigitValue(AText[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '%' ? c : DecodeChar(c));
  }
  return out;
}

std::string TqvPercentEncoder::EncodeString(std::string_view AText, std::string_view ACharSet) const {
  const TBytes bytes = TqvTranslator::GetBytes(AText, ACharSet);
  // An empty conversion result gives an empty string without running the encoder.
  return bytes.empty() ? std::string() : EncodeBytes(bytes);
}

std::string TqvPercentEncoder::DecodeString(std::string_view AText, std::string_view ACharSet) const {
  const TBytes bytes = DecodeToBytes(AText);
  return bytes.empty() ? std::string() : TqvTranslator::GetString(bytes, ACharSet);
}
