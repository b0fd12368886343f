// A received message kept in a file of the store instead of in memory. It is
// written under a staged (temporary) name in the folder of its first copy,
// so that copy is stored by a rename; any other copy is a new staged file the
// kernel fills from it, never passing through this process's memory. Its
// bytes are a prefix of that first copy's own (a "Return-path:" line, or
// nothing) and the rest, which every copy shares. The staged name is removed
// when the spool goes unless a copy took it over, so a failed or dropped
// transfer leaves nothing, and a crash leaves only what the start-up clean-up
// of staged names removes. One owner, one thread at a time; errors raise
// EOSError (qvMailStoreUtils.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ClassCore.h"
#include "UniqueFd.h"
#include "qvMailStoreUtils.h"

class TBlockStringList;

// Bytes that the spools charged to it may hold at once, together (the
// spools of clients that have not logged in share one, so that they cannot
// fill the disk between them). Any thread.
class TqvSpoolBudget {
 public:
  // ALimit 0 or less: no bound.
  explicit TqvSpoolBudget(int64_t ALimit = 0) : FLimit(ALimit) {}
  void SetLimit(int64_t ALimit) { FLimit = ALimit; }
  [[nodiscard]] int64_t Limit() const { return FLimit; }
  [[nodiscard]] int64_t InUse() const { return FInUse; }
  // Takes ABytes; false, nothing taken, when that would pass the limit.
  [[nodiscard]] bool Take(int64_t ABytes);
  void Give(int64_t ABytes) { FInUse -= ABytes; }

 private:
  std::atomic<int64_t> FLimit;
  std::atomic<int64_t> FInUse{0};
};

// One spool's share of a budget. The spool gives back what it took when it
// goes; Refused stays for whoever answers the client.
struct TqvSpoolCharge {
  explicit TqvSpoolCharge(std::shared_ptr<TqvSpoolBudget> ABudget) : Budget(std::move(ABudget)) {}
  std::shared_ptr<TqvSpoolBudget> Budget;
  int64_t Taken = 0;
  std::atomic<bool> Refused{false};
};

// A write the spool's budget refused.
class EqvSpoolBudgetExceeded : public Exception {
 public:
  EqvSpoolBudgetExceeded() : Exception("The spool budget is exhausted") {}
  VX_CLASS_NAME("EqvSpoolBudgetExceeded")
};

class TqvMessageSpool {
 public:
  // An empty spool in AFolder, starting with APrefix.
  TqvMessageSpool(const TqvStoreFolder& AFolder, std::string APrefix);
  ~TqvMessageSpool();
  TqvMessageSpool(const TqvMessageSpool&) = delete;
  TqvMessageSpool& operator=(const TqvMessageSpool&) = delete;

  // Bytes of the shared part, in order; kept in a small buffer between writes.
  // With a charge, raises EqvSpoolBudgetExceeded (and marks it refused) when
  // its budget cannot take them.
  void Write(std::string_view ABytes);
  // Every byte written from now on is taken from ACharge's budget, and given
  // back when the spool goes.
  void ChargeTo(std::shared_ptr<TqvSpoolCharge> ACharge) { FCharge = std::move(ACharge); }
  // Writes out and flushes the file (by APlan: TqvStagedFile::Commit);
  // nothing can be written afterwards. Again: nothing more is done.
  void Finish(plat::TFlushPlan APlan = plat::TFlushPlan::kEachFile);
  [[nodiscard]] bool Finished() const { return FFinished; }
  // Bytes of the shared part written so far.
  [[nodiscard]] int64_t Size() const { return FSize; }
  [[nodiscard]] const std::string& Prefix() const { return FPrefix; }

  // What the next copy starts with in place of the spool's prefix; the
  // caller sets it before it asks for a copy.
  std::string CopyPrefix;
  // A finished file in AFolder holding CopyPrefix and the shared part, to be
  // placed by the caller: the spool's own file the first time it is asked for
  // in its own folder with its own prefix, else a new staged file. A file
  // finished now is ended by APlan (the caller then calls SyncPlaced).
  [[nodiscard]] std::unique_ptr<TqvStagedFile> StageCopy(const TqvStoreFolder& AFolder,
                                                         plat::TFlushPlan APlan = plat::TFlushPlan::kEachFile);
  // The shared part as lines (without their CR LF), read back from the
  // file once it is finished (this finishes it).
  void ReadLines(TBlockStringList& ALines);
  // Removes the staged file now unless a copy took it over (as the
  // destructor would); nothing can be copied or read afterwards.
  void Discard();
  // The staged name while the spool still owns its file, else empty.
  [[nodiscard]] std::string TempPath() const;

 private:
  void Flush();
  // What the spool took of its budget goes back.
  void GiveBack();

  std::shared_ptr<TqvSpoolCharge> FCharge;
  std::unique_ptr<TqvStagedFile> FFile;  // null once a copy took it
  plat::UniqueFd FRead;
  std::string FPrefix;
  std::string FBuffer;
  int64_t FSize = 0;
  bool FFinished = false;
};
