// One received command as the line-command server hands it to a protocol's
// handler, and the flags a protocol's command table gives each command: what
// the dispatcher checks before running it and what a log may show of it
// (qvCommandMasking.h). The receive handlers (qvProcessDataHandler.h) fill
// the parameters, the dispatcher sets their flags, and the command's handler
// reads them on the command's thread; a parameters object is never shared.
// Its functions are the server's (qvTcpCommandServer.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ClassCore.h"

class TStrings;
class TqvMessageSpool;
class TqvProcessLineContext;
class TqvProcessMultiLineContext;

// What the dispatcher does for a command besides running it.
using TqvCommandFlags = uint8_t;
enum TqvCommandFlag : TqvCommandFlags {
  // Refused while the server requires TLS and the connection has none yet.
  cfNeedsTls = 1u << 0,
  // The parameters show as "***" (none stay none).
  cfSecretParams = 1u << 1,
  // The first word of the parameters shows and what follows it as "***".
  // With cfSecretParams " ***" follows the first word even when nothing
  // else does, and the rest of the line after a literal shows as "***".
  cfSecretAfterFirstWord = 1u << 2,
  // The client's answers in the command's exchange (lines with no command
  // word of their own) show as "***", even an empty one.
  cfSecretAnswers = 1u << 3,
};
constexpr TqvCommandFlags kqvMaskingFlags = cfSecretParams | cfSecretAfterFirstWord | cfSecretAnswers;

// One received command.
class TqvTcpCommandParams : public TObject {
 public:
  VX_CLASS_NAME("TqvTcpCommandParams")
  // Command := the first word, ASCII letters upper-cased; Params := all after
  // the first blank, unchanged.
  virtual void Parse(const std::string& ALine);
  virtual void InitFromLine(const TqvProcessLineContext& AContext);
  virtual void InitFromLines(const TqvProcessMultiLineContext& AContext);

  std::string Command;
  std::string Params;
  std::string RawLine;        // the trimmed line; empty for data
  TStrings* Lines = nullptr;  // a data block's lines, not owned
  // A data block or literal that went to a spool instead (then Lines is
  // null), not owned; SpoolFailed when it was skipped because no spool
  // could take it.
  TqvMessageSpool* Spool = nullptr;
  bool SpoolFailed = false;
  std::string SpoolError;  // then, where known, the spool's error (its text)
  bool Unknown = false;    // no command of the table has this word
  // Blanks or control bytes (NULs) followed the text of the line and were
  // trimmed: set before Parse.
  bool TrimmedTail = false;
  // The flags of the table entry of Command, set by the dispatcher before
  // the receive event (0 for a word no entry has); none for a line parsed
  // outside a server.
  std::optional<TqvCommandFlags> Flags;
};
