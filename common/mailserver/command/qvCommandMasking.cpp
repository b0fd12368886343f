#include "qvCommandMasking.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "AsciiText.h"

namespace {

constexpr size_t kMaxPlausibleCommand = 12;

bool IsPlausibleCommand(const std::string& AWord) {
  if (AWord.empty() || AWord.size() > kMaxPlausibleCommand) return false;
  return std::all_of(AWord.begin(), AWord.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// The command words of every registered table. Filled by static
// initialisers, so it is made on first use.
struct TRegistry {
  std::mutex Lock;
  std::set<std::string, std::less<>> Words;
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

// The first word of AParams and " ***" when more follows it (or always when
// AAlwaysMark); AParams unchanged when it holds only blanks.
std::string FirstWordShown(const std::string& AParams, bool AAlwaysMark) {
  const size_t first = AParams.find_first_not_of(' ');
  if (first == std::string::npos) return AParams;
  const size_t blank = AParams.find(' ', first);
  const bool more = blank != std::string::npos && AParams.find_first_not_of(' ', blank) != std::string::npos;
  if (!more && !AAlwaysMark) return AParams;
  return AParams.substr(first, blank == std::string::npos ? blank : blank - first) + " ***";
}

// The word is a command of some registered table.
bool IsRegisteredCommand(std::string_view AVerb) {
  TRegistry& r = Registry();
  std::scoped_lock lock(r.Lock);
  return r.Words.find(AVerb) != r.Words.end();
}

}  // namespace

void TqvCommandMasks::Register(std::string_view AVerb) {
  TRegistry& r = Registry();
  std::scoped_lock lock(r.Lock);
  r.Words.emplace(AVerb);
}

std::string MaskedCommand(const TqvTcpCommandParams& AParams) {
  if (!AParams.Unknown) return AParams.Command;
  const bool alone = AParams.Params.find_first_not_of(' ') == std::string::npos;
  const bool shown = IsPlausibleCommand(AParams.Command) && (!alone || IsRegisteredCommand(AParams.Command));
  return shown ? AParams.Command : "***";
}

std::string MaskedResponse(const std::string& ACommand, const std::string& AResponse, bool AHideWord) {
  if (ACommand.empty() || (IsPlausibleCommand(ACommand) && !AHideWord)) return AResponse;
  std::string result;
  size_t start = 0;
  while (start <= AResponse.size()) {
    size_t end = AResponse.find(' ', start);
    if (end == std::string::npos) end = AResponse.size();
    const std::string_view word(AResponse.data() + start, end - start);
    result += plat::AsciiSameText(word, ACommand) ? std::string_view("***") : word;
    if (end == AResponse.size()) break;
    result += ' ';
    start = end + 1;
  }
  return result;
}

std::string MaskedParams(const TqvTcpCommandParams& AParams) {
  const std::string& p = AParams.Params;
  if (AParams.Unknown) return {};
  const TqvCommandFlags flags = AParams.Flags.value_or(0);
  // A line with no command word of its own continues its command: an
  // answer of an exchange, a literal, or the rest of a line after one.
  const bool continued = AParams.RawLine.empty();
  if (continued && (flags & cfSecretAnswers)) return "***";
  const bool secret = flags & cfSecretParams;
  if ((flags & cfSecretAfterFirstWord) && !(continued && secret)) return FirstWordShown(p, secret);
  if (secret) return p.empty() ? p : "***";
  return p;
}
