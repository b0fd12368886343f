// What a log may show of a received command, by the flags a protocol's
// command table gives each command (qvTcpCommandParams.h).
// The line-command server sets a command's flags on its parameters before the
// receive event fires. Whether a word is a command of some protocol, for the
// log of a word no server knows, comes from the words every command table
// registered (TqvCommandMasks). The registry is filled before main and only
// read afterwards: any thread may call these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qvTcpCommandParams.h"

// Makes the words of a command table known to the log of every server: one
// namespace-scope object beside each table.
class TqvCommandMasks {
 public:
  template <class TEntry, size_t N>
  explicit TqvCommandMasks(const TEntry (&ATable)[N]) {
    for (const TEntry& e : ATable) Register(e.Verb);
  }

 private:
  static void Register(std::string_view AVerb);
};

// What a log may show of a received command's parameters, by the flags the
// dispatcher set (none set: no flag): nothing for an unknown command (it may
// be a credential sent where no exchange expected it); everything unchanged
// where no flag masks.
[[nodiscard]] std::string MaskedParams(const TqvTcpCommandParams& AParams);
// What a log may show of the command word: an unknown word only when it
// looks like one (letters only, up to 12) and either parameters follow it or
// some table has it; else "***" (a word alone on its line may be a password
// typed where no exchange expected it).
[[nodiscard]] std::string MaskedCommand(const TqvTcpCommandParams& AParams);
// A reply to ACommand as a log may show it: where the command word is no
// plausible one, or AHideWord (its command's word was masked), every
// blank-delimited copy of it in the reply is "***".
[[nodiscard]] std::string MaskedResponse(const std::string& ACommand, const std::string& AResponse,
                                         bool AHideWord = false);
