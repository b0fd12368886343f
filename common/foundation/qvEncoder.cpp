/*
 * Converts stream data to and from quoted-printable, base64 and uuencode text, copies other
 * methods through unchanged, and proposes a method for given data. Encode and Decode read the
 * source from its current position to the end and dispatch on FEncodeMethod. Most paths build the
 * whole output in memory and write it once, while base64 decoding reads in batches and can stop
 * early. Line length comes from GetLineLength, which clamps FCharsPerLine per method, and progress
 * goes through DoProgress to OnProgress. The string, byte and static helpers wrap data in
 * TStringStream, run the same stream path, and convert text with TqvTranslator using FCharSet.
 */
#include "qvEncoder.h"

#include "HexDigits.h"
#include "Streams.h"
#include "qvTranslator.h"

#include <array>
#include <cmath>

const char* EncoderErrorText(int ACode) {
  return plat::CodeText(kEncoderErrors, ACode);
}

namespace {

// A character's position in this string is its 6-bit value.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for a byte outside the alphabet, -2 for the bytes decoding skips.
constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  // Line breaks, spaces and '=' padding are skipped, so decoding never needs to see the padding.
  t['\r'] = t['\n'] = t[' '] = t['='] = -2;
  return t;
}
constexpr auto kBase64Table = MakeBase64Table();

std::string ReadRest(TStream& AStream) {
  const int64_t pos = AStream.Position();
  const int64_t size = AStream.Size();
  std::string data;
  if (size > pos) {
    // The buffer is sized to the remaining bytes, then shrunk to what Read actually returned.
    data.resize(static_cast<size_t>(size - pos));
    data.resize(static_cast<size_t>(AStream.Read(data.data(), static_cast<int64_t>(data.size()))));
  }
  return data;
}

void WriteAll(TStream& ADest, std::string_view AData) {
  if (!AData.empty()) ADest.WriteBuffer(AData.data(), static_cast<int64_t>(AData.size()));
}

void AppendHexEscape(std::string& AOut, uint8_t b) {
  AOut += '=';
  plat::AppendHexByte(AOut, b);
}

char UUChar(unsigned v) {
  v &= 63;
  // Each 6-bit value is written as value plus 32, except 0, which becomes a backtick instead of a
  // space: 1 gives '!' and 0 gives '`'.
  return v == 0 ? '`' : static_cast<char>(v + 32);
}

// The next line of AIn from APos and how many line breaks (CR, LF and CRLF
// count one each) came before it; End when only breaks were left.
struct TLine {
  std::string_view Text;
  int Breaks = 0;
  bool End = false;
};
TLine NextLine(std::string_view AIn, size_t& APos) {
  TLine line;
  const size_t n = AIn.size();
  // "\r\n\nab" gives Breaks 2 and Text "ab"; a CRLF pair counts as one break.
  while (APos < n && (AIn[APos] == '\r' || AIn[APos] == '\n')) {
    if (AIn[APos] == '\r' && APos + 1 < n && AIn[APos + 1] == '\n') ++APos;
    ++APos;
    ++line.Breaks;
  }
  // When End is true, Text is empty; otherwise Text holds at least one character.
  line.End = APos >= n;
  const size_t start = APos;
  while (APos < n && AIn[APos] != '\r' && AIn[APos] != '\n') ++APos;
  line.Text = AIn.substr(start, APos - start);
  return line;
}

std::string BytesToString(const TBytes& ABytes) { return std::string(ABytes.begin(), ABytes.end()); }
TBytes StringToBytes(std::string_view AText) { return TBytes(AText.begin(), AText.end()); }

}  // namespace

TqvEncoder::TqvEncoder(TComponent* AOwner) : TComponent(AOwner) {}

void TqvEncoder::SetCharsPerLine(int Value) {
  // Each setter calls Changed only when the value really changes.
  if (FCharsPerLine != Value) { FCharsPerLine = Value; Changed(); }
}
void TqvEncoder::SetEncodeMethod(TqvEncodeMethod Value) {
  if (FEncodeMethod != Value) { FEncodeMethod = Value; Changed(); }
}
void TqvEncoder::SetSuppressCrlf(bool Value) {
  if (FSuppressCrlf != Value) { FSuppressCrlf = Value; Changed(); }
}
void TqvEncoder::SetBatchSize(int Value) {
  if (FBatchSize != Value) { FBatchSize = Value; Changed(); }
}
void TqvEncoder::SetAllowESC(bool Value) {
  if (FAllowESC != Value) { FAllowESC = Value; Changed(); }
}
void TqvEncoder::SetCharSet(const std::string& Value) {
  if (FCharSet != Value) { FCharSet = Value; Changed(); }
}
void TqvEncoder::SetErrorProcessing(TqvEncodeErrorProcessing Value) {
  if (FErrorProcessing != Value) { FErrorProcessing = Value; Changed(); }
}

void TqvEncoder::DoProgress(int64_t ABytesProceed, int64_t ATotalBytes) {
  if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

int TqvEncoder::GetLineLength() const {
  const int n = FCharsPerLine;
  switch (FEncodeMethod) {
    case cmQuotedPrintable:
      // Quoted-printable lines are clamped to 4..132 and uuencode lines to 3..132; other methods
      // get 76 when FCharsPerLine is below 1.
      return n < 4 ? 4 : (n > 132 ? 132 : n);
    case cmBase64:
      if (n < 64) return 64;
      // Base64 lengths are multiples of 4 and at least 64: 70 gives 17.75, rounded to 18, so 72;
      // 65 gives 16.5, rounded to even 16, so 64.
      return static_cast<int>(std::nearbyint(n / 4.0 + 0.25)) * 4;  // ties to even
    case cmUUEncode:
      return n < 3 ? 3 : (n > 132 ? 132 : n);
    default:
      return n < 1 ? 76 : n;
  }
}

void TqvEncoder::Encode(TStream& ASource, TStream& ADest) {
  // With nothing left in the source, nothing is written and no progress is reported.
  if (ASource.Size() - ASource.Position() <= 0) return;
  // The method range is checked before any data is read.
  if (FEncodeMethod > cm8Bit || FEncodeMethod < cmNone) throw EqvEncoderError(kEncoderUnsupportedFormat);
  const std::string in = ReadRest(ASource);
  const auto total = static_cast<int64_t>(in.size());
  switch (FEncodeMethod) {
    case cmQuotedPrintable: WriteAll(ADest, EncodeQP(in)); break;
    case cmBase64: WriteAll(ADest, EncodeBase64(in)); break;
    case cmUUEncode: WriteAll(ADest, EncodeUU(in)); break;
    default:
      // Unencoded methods copy the bytes unchanged and report only the start and end of progress.
      DoProgress(0, total);
      WriteAll(ADest, in);
      DoProgress(total, total);
  }
}

void TqvEncoder::Decode(TStream& ASource, TStream& ADest) {
  const int64_t total = ASource.Size() - ASource.Position();
  if (total <= 0) return;
  if (FEncodeMethod > cm8Bit || FEncodeMethod < cmNone) throw EqvEncoderError(kEncoderUnsupportedFormat);
  // Base64 is decoded straight from the stream in batches; the other methods read all remaining
  // data first.
  if (FEncodeMethod == cmBase64) {
    DecodeBase64(ASource, ADest, total);
    return;
  }
  const std::string in = ReadRest(ASource);
  switch (FEncodeMethod) {
    case cmQuotedPrintable: WriteAll(ADest, DecodeQP(in)); break;
    case cmUUEncode: WriteAll(ADest, DecodeUU(in)); break;
    default:
      DoProgress(0, total);
      WriteAll(ADest, in);
      DoProgress(total, total);
  }
}

// ---- base64 ----

std::string TqvEncoder::EncodeBase64(std::string_view AIn) {
  const auto total = static_cast<int64_t>(AIn.size());
  DoProgress(0, total);
  if (total == 0) return {};
  // The input bytes per line are three quarters of a line length that is a multiple of 4, so only
  // the last line can need padding: 76 characters hold 57 bytes.
  const size_t perLine = FSuppressCrlf ? AIn.size() : static_cast<size_t>(GetLineLength() * 3 / 4);
  const size_t lines = (AIn.size() + perLine - 1) / perLine;
  std::string out;
  out.reserve((AIn.size() + 2) / 3 * 4 + lines * 2);
  // Progress is reported on about a thousandth of the lines at most.
  const size_t step = lines / 1000 + 1;
  for (size_t line = 0; line < lines; ++line) {
    if (line > 0) out += "\r\n";
    const size_t start = line * perLine;
    const size_t end = std::min(AIn.size(), start + perLine);
    for (size_t i = start; i < end; i += 3) {
      const size_t left = end - i;
      const uint32_t b0 = static_cast<uint8_t>(AIn[i]);
      // Missing bytes count as zero and come out as '='; the single byte 'M' encodes as "TQ==".
      const uint32_t b1 = left > 1 ? static_cast<uint8_t>(AIn[i + 1]) : 0;
      const uint32_t b2 = left > 2 ? static_cast<uint8_t>(AIn[i + 2]) : 0;
      const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
      out += kBase64Alphabet[(v >> 18) & 63];
      out += kBase64Alphabet[(v >> 12) & 63];
      out += left > 1 ? kBase64Alphabet[(v >> 6) & 63] : '=';
      out += left > 2 ? kBase64Alphabet[v & 63] : '=';
    }
    if (line % step == 0 && line + 1 < lines)
      DoProgress(total / 2 + static_cast<int64_t>(end) / 2, total);
  }
  DoProgress(total, total);
  return out;
}

void TqvEncoder::DecodeBase64(TStream& ASource, TStream& ADest, int64_t ATotal) {
  // Only epStop and epContinue are accepted.
  if (FErrorProcessing != epStop && FErrorProcessing != epContinue)
    throw Exception("Unknown ErrorProcessing option");
  DoProgress(0, ATotal);
  FStopped = false;
  // Batches default to 8192 bytes when FBatchSize is below 1 and never exceed ATotal.
  const int64_t batch = std::min<int64_t>(FBatchSize < 1 ? 8192 : FBatchSize, ATotal);
  std::string buf(static_cast<size_t>(batch), '\0');
  std::string out;
  // state counts 6-bit values 0..3 across batches, so a group of four split between reads still
  // decodes; acc carries the pending high bits.
  int state = 0;
  uint32_t acc = 0;
  int64_t done = 0;
  while (!FStopped && done < ATotal) {
    // Reads no more than what remains of ATotal, and a short or failed read ends the loop.
    const int64_t got = ASource.Read(buf.data(), std::min<int64_t>(batch, ATotal - done));
    if (got <= 0) break;
    out.clear();
    for (int64_t i = 0; i < got; ++i) {
      const int v = kBase64Table[static_cast<uint8_t>(buf[static_cast<size_t>(i)])];
      if (v == -2) continue;
      if (v < 0) {
        // With epContinue, the bytes decoded before the bad character are still written; the loop
        // then ends and the rest is dropped.
        if (FErrorProcessing == epStop) throw EqvEncoderError(kEncoderWrongSymbols);
        FStopped = true;
        break;
      }
      switch (state) {
        case 0: acc = static_cast<uint32_t>(v) << 2; break;
        // The mask drops bits shifted past a byte: "TQ" gives 19<<2 = 76, plus 16>>4, so 77, which
        // is 'M'.
        case 1: out += static_cast<char>((acc + (v >> 4)) & 0xFF); acc = static_cast<uint32_t>(v) << 4; break;
        case 2: out += static_cast<char>((acc + (v >> 2)) & 0xFF); acc = static_cast<uint32_t>(v) << 6; break;
        default: out += static_cast<char>((acc + v) & 0xFF); break;
      }
      state = (state + 1) & 3;
    }
    WriteAll(ADest, out);
    done += got;
    DoProgress(done, ATotal);
  }
}

// ---- quoted-printable ----

std::string TqvEncoder::EncodeQP(std::string_view AIn) {
  const auto total = static_cast<int64_t>(AIn.size());
  // A character is still written while i is at most limit, so a line reaches at most limit+3
  // characters before its soft break.
  const int limit = GetLineLength() - 6;
  DoProgress(0, total);
  std::string out;
  size_t pos = 0;
  const size_t n = AIn.size();
  // A blank that would end a line is lost by transports that trim lines.
  const auto endsLine = [&](size_t p) {
    // True when the space is the last input byte or is directly followed by CRLF.
    return p + 1 >= n || (AIn[p + 1] == '\r' && p + 2 < n && AIn[p + 2] == '\n');
  };
  while (pos < n) {
    int i = 0;
    bool hardBreak = false;
    // i == 0 lets each line take at least one byte; with FSuppressCrlf set, only hard CRLFs end
    // lines.
    while (pos < n && (FSuppressCrlf || i <= limit || i == 0)) {
      const auto b = static_cast<uint8_t>(AIn[pos]);
      // An input CRLF is copied as a hard break, which resets the line count; a lone CR is
      // escaped.
      if (b == '\r') {
        if (pos + 1 < n && AIn[pos + 1] == '\n') {
          out += "\r\n";
          pos += 2;
          hardBreak = true;
          break;
        }
        AppendHexEscape(out, b);
        i += 3;
      } else if (b == ' ' && endsLine(pos)) {
        AppendHexEscape(out, b);
        i += 3;
      } else if ((b >= 32 && b <= 60) || (b >= 62 && b <= 126)) {
        out += static_cast<char>(b);
        ++i;
      } else {
        AppendHexEscape(out, b);
        i += 3;
      }
      ++pos;
    }
    // The soft break is added only when the limit cut the line and more input remains.
    if (!hardBreak && pos < n) out += "=\r\n";
    DoProgress(static_cast<int64_t>(pos), total);
  }
  return out;
}

std::string TqvEncoder::DecodeQP(std::string_view AIn) {
  const auto total = static_cast<int64_t>(AIn.size());
  DoProgress(0, total);
  std::string out;
  size_t pos = 0;
  // soft records that the previous line ended with a soft break, so one following break is dropped
  // to join the lines.
  bool soft = false;
  while (true) {
    const TLine next = NextLine(AIn, pos);
    int breaks = next.Breaks;
    if (soft && breaks > 0) --breaks;
    // The remaining breaks, whether CR, LF or CRLF, are all written as CRLF.
    for (int k = 0; k < breaks; ++k) out += "\r\n";
    if (next.End) break;
    const std::string_view line = next.Text;
    soft = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '=') {
        out += line[i];
        continue;
      }
      // "=" followed by nothing but blanks is a soft break whose line was padded.
      if (line.find_first_not_of(" \t", i + 1) == std::string_view::npos) {
        soft = true;
        break;
      }
      // line[i+1] exists because a non-blank character follows the '='.
      const int hi = plat::HexDigitValue(line[i + 1]);
      const int lo = i + 2 < line.size() ? plat::HexDigitValue(line[i + 2]) : -1;
      // A valid pair decodes one byte ("=3D" gives '='); otherwise the '=' is kept as text and the
      // next characters are read as plain text.
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        out += '=';
      }
    }
    DoProgress(static_cast<int64_t>(pos), total);
  }
  DoProgress(total, total);
  return out;
}

// ---- uuencode ----

std::string TqvEncoder::EncodeUU(std::string_view AIn) {
  const auto total = static_cast<int64_t>(AIn.size());
  DoProgress(0, total);
  if (AIn.empty()) return {};
  size_t perLine = FSuppressCrlf ? AIn.size() : static_cast<size_t>(GetLineLength() * 3 / 4);
  // perLine is three quarters of the line length, or the whole input when CRLF is suppressed,
  // capped at kUUMaxLineBytes.
  if (perLine > static_cast<size_t>(kUUMaxLineBytes)) perLine = kUUMaxLineBytes;
  std::string out;
  for (size_t start = 0; start < AIn.size(); start += perLine) {
    if (start > 0) out += "\r\n";
    const size_t end = std::min(AIn.size(), start + perLine);
    // Each line starts with its byte count, for example 3 bytes give '#'.
    out += UUChar(static_cast<unsigned>(end - start));
    for (size_t i = start; i < end; i += 3) {
      const size_t left = end - i;
      const unsigned b0 = static_cast<uint8_t>(AIn[i]);
      const unsigned b1 = left > 1 ? static_cast<uint8_t>(AIn[i + 1]) : 0;
      const unsigned b2 = left > 2 ? static_cast<uint8_t>(AIn[i + 2]) : 0;
      out += UUChar(b0 >> 2);
      out += UUChar((b0 << 4) | (b1 >> 4));
      // A short final group writes only 2 or 3 characters, with no padding characters.
      if (left > 1) out += UUChar((b1 << 2) | (b2 >> 6));
      if (left > 2) out += UUChar(b2);
    }
    DoProgress(static_cast<int64_t>(end), total);
  }
  // A backtick line, a zero-length line, ends the output unless CRLF is suppressed; no begin or
  // end lines are written.
  if (!FSuppressCrlf) out += "\r\n`\r\n";
  return out;
}

std::string TqvEncoder::DecodeUU(std::string_view AIn) {
  const auto total = static_cast<int64_t>(AIn.size());
  DoProgress(0, total);
  std::string out;
  size_t pos = 0;
  bool first = true;
  while (true) {
    const TLine next = NextLine(AIn, pos);
    if (next.End) break;
    const std::string_view line = next.Text;
    if (first) {
      first = false;
      // Only the first line is checked for a "begin" header, which is skipped.
      if (line.substr(0, 5) == "begin") continue;
    }
    // The count comes from the first character, which always exists here because End is false; a
    // backtick gives (96-32)&63 = 0, which ends decoding.
    const unsigned count = (static_cast<uint8_t>(line[0]) - 32u) & 63u;
    if (count == 0) break;
    // Exactly count bytes; characters a trimmed line lost count as zero.
    const auto value = [&](size_t k) -> unsigned {
      return k < line.size() ? (static_cast<uint8_t>(line[k]) - 32u) & 63u : 0u;
    };
    size_t k = 1;
    // Each group of four characters yields three bytes, and only count of them are kept in total:
    // a count of 1 keeps the first byte of one group.
    for (unsigned got = 0; got < count; k += 4) {
      const unsigned v0 = value(k), v1 = value(k + 1), v2 = value(k + 2), v3 = value(k + 3);
      const unsigned bytes[3] = {(v0 << 2 | v1 >> 4) & 0xFF, (v1 << 4 | v2 >> 2) & 0xFF, (v2 << 6 | v3) & 0xFF};
      for (unsigned j = 0; j < 3 && got < count; ++j, ++got) out += static_cast<char>(bytes[j]);
    }
    DoProgress(static_cast<int64_t>(pos), total);
  }
  DoProgress(total, total);
  return out;
}

// ---- choosing ----

namespace {

// The proposal, fed a batch at a time: ATotal bytes in all.
class TEncodingScan {
 public:
  // FHalf is half the total byte count, the limit for high bytes before base64 is chosen.
  TEncodingScan(int64_t ATotal, int ACharsPerLine, bool AAllowESC)
      : FHalf(static_cast<uint64_t>(ATotal) / 2), FCharsPerLine(ACharsPerLine), FAllowESC(AAllowESC) {}
  // False once the answer is final.
  bool Feed(const uint8_t* AData, size_t ACount) {
    // Scanning stops at the first byte that makes the answer final.
    for (size_t i = 0; i < ACount && !FDone; ++i) {
      const uint8_t b = AData[i];
      if (b == '\n' || b == '\r') {
        // A line longer than the raw FCharsPerLine, not the clamped line length, suggests
        // quoted-printable.
        if (FLine > FCharsPerLine) FResult = cmQuotedPrintable;
        FLine = 0;
      } else if (b == 27) {
        // ESC is treated as text only when FAllowESC is set; otherwise it forces base64.
        if (!FAllowESC) Finish(cmBase64);
        ++FLine;
      } else if (b < 32) {
        // Any other control byte, including tab and NUL, forces base64.
        Finish(cmBase64);
      } else if (b < 127) {
        ++FLine;
      } else {
        FResult = cmQuotedPrintable;
        // Bytes of 127 and above suggest quoted-printable until they exceed half the total: with
        // 10 bytes, the sixth high byte forces base64.
        if (++FEight > FHalf) Finish(cmBase64);
      }
    }
    return !FDone;
  }
  TqvEncodeMethod Result() const {
    // Catches a final line with no trailing break; empty or plain short-line data stays cmNone.
    if (!FDone && FLine > FCharsPerLine && FResult == cmNone) return cmQuotedPrintable;
    return FResult;
  }

 private:
  void Finish(TqvEncodeMethod AMethod) {
    FResult = AMethod;
    FDone = true;
  }
  uint64_t FHalf;
  int FCharsPerLine;
  bool FAllowESC;
  TqvEncodeMethod FResult = cmNone;
  int FLine = 0;
  uint64_t FEight = 0;
  bool FDone = false;
};

}  // namespace

TqvEncodeMethod TqvEncoder::GetPreferredEncoding(const TBytes& ABytes) const {
  TEncodingScan scan(static_cast<int64_t>(ABytes.size()), FCharsPerLine, FAllowESC);
  scan.Feed(ABytes.data(), ABytes.size());
  return scan.Result();
}

TqvEncodeMethod TqvEncoder::GetPreferredEncoding(TStream& AStream) const {
  const int64_t pos = AStream.Position();
  TEncodingScan scan(AStream.Size() - pos, FCharsPerLine, FAllowESC);
  // Reads in 64 KiB blocks and stops as soon as the scan reaches a final answer.
  std::string buf(64 * 1024, '\0');
  for (;;) {
    const int64_t got = AStream.Read(buf.data(), static_cast<int64_t>(buf.size()));
    if (got <= 0 || !scan.Feed(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(got))) break;
  }
  // The position is restored so the caller can then encode from the same point.
  AStream.SetPosition(pos);
  return scan.Result();
}

// ---- string and byte forms ----

std::string TqvEncoder::EncodeBytes(const TBytes& ABytes) {
  TStringStream src(BytesToString(ABytes)), dst;
  Encode(src, dst);
  // Unencoded output is turned back into text through FCharSet; encoded output is ASCII and
  // returned as it is.
  if (FEncodeMethod == cmNone || FEncodeMethod == cm8Bit)
    return TqvTranslator::GetString(StringToBytes(dst.DataString()), FCharSet);
  return dst.DataString();
}

std::string TqvEncoder::EncodeBytes(const TBytes& ABytes, int AIndex, int ACount) {
  const auto size = static_cast<int>(ABytes.size());
  // A negative index becomes 0; an index past the end or a count of zero or less encodes empty
  // data, and counts that run past the end are clipped.
  if (AIndex < 0) AIndex = 0;
  if (AIndex >= size || ACount <= 0) return EncodeBytes(TBytes());
  if (ACount > size - AIndex) ACount = size - AIndex;
  return EncodeBytes(TBytes(ABytes.begin() + AIndex, ABytes.begin() + AIndex + ACount));
}

std::string TqvEncoder::EncodeString(std::string_view AText) {
  return EncodeBytes(TqvTranslator::GetBytes(AText, FCharSet));
}

std::string TqvEncoder::EncodeStreamToString(TStream& AStream) { return EncodeBytes(StringToBytes(ReadRest(AStream))); }

void TqvEncoder::DecodeToStream(std::string_view AText, TStream& ADest) {
  // The text is first converted to bytes through FCharSet, then decoded from a memory stream.
  TStringStream src(BytesToString(TqvTranslator::GetBytes(AText, FCharSet)));
  Decode(src, ADest);
}

TBytes TqvEncoder::DecodeToBytes(std::string_view AText) {
  TStringStream dst;
  DecodeToStream(AText, dst);
  return StringToBytes(dst.DataString());
}

std::string TqvEncoder::DecodeString(std::string_view AText) {
  return TqvTranslator::GetString(DecodeToBytes(AText), FCharSet);
}

std::string TqvEncoder::EncodeBytesToLine(const TBytes& ABytes, TqvEncodeMethod AMethod) {
  // Each static helper uses a fresh encoder with default settings apart from the method; the Line
  // forms also suppress CRLF, so only hard breaks in quoted-printable input give line breaks.
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  e.SetSuppressCrlf(true);
  return e.EncodeBytes(ABytes);
}

std::string TqvEncoder::EncodeBytesToText(const TBytes& ABytes, TqvEncodeMethod AMethod) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  return e.EncodeBytes(ABytes);
}

std::string TqvEncoder::EncodeStreamToLine(TStream& AStream, TqvEncodeMethod AMethod) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  e.SetSuppressCrlf(true);
  return e.EncodeStreamToString(AStream);
}

std::string TqvEncoder::EncodeTextToLine(std::string_view AText, TqvEncodeMethod AMethod) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  e.SetSuppressCrlf(true);
  return e.EncodeString(AText);
}

std::string TqvEncoder::DecodeText(std::string_view AText, TqvEncodeMethod AMethod) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  return e.DecodeString(AText);
}

void TqvEncoder::DecodeTextToStream(std::string_view AText, TStream& ADest, TqvEncodeMethod AMethod) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  e.DecodeToStream(AText, ADest);
}

TBytes TqvEncoder::DecodeTextToBytes(std::string_view AText, TqvEncodeMethod AMethod) {
  TqvEncoder e;
  e.SetEncodeMethod(AMethod);
  return e.DecodeToBytes(AText);
}
