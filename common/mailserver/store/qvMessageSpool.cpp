/*
 * Buffers message bytes in memory and appends them to a staged file. The buffer starts out holding
 * the prefix, and FSize counts only the shared bytes after it. Finish commits the file. StageCopy
 * either hands that file over or has the kernel copy the shared bytes into a new staged file
 * behind CopyPrefix. A read descriptor opened at construction serves both copying and ReadLines.
 * With a charge, each write is taken from the budget first and given back once.
 */
#include "qvMessageSpool.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ClassCore.h"
#include "StringList.h"
#include "SysError.h"

namespace {

// Bytes gathered before each write to the file.
constexpr size_t kSpoolBufferBytes = 128 * 1024;

[[noreturn]] void RaiseRead(const std::string& APath) {
  const uint32_t code = plat::ErrnoToError(errno);
  throw EOSError(code, "Cannot read file \"" + APath + "\": " + plat::SysErrorMessage(code));
}

}  // namespace

TqvMessageSpool::TqvMessageSpool(const TqvStoreFolder& AFolder, std::string APrefix)
    : FFile(std::make_unique<TqvStagedFile>(AFolder)), FPrefix(std::move(APrefix)) {
  // Opened now so that copies and ReadLines can still read the file after it was handed over or
  // placed.
  FRead = FFile->OpenForReading();
  FBuffer.reserve(kSpoolBufferBytes);
  FBuffer = FPrefix;
}

bool TqvSpoolBudget::Take(int64_t ABytes) {
  const int64_t limit = FLimit;
  // A failed compare_exchange_weak reloads used, so the limit is tested again against the fresh
  // value. For example, with limit 1000 and 900 in use, Take(200) returns false and takes nothing.
  int64_t used = FInUse.load();
  do {
    if (limit > 0 && used + ABytes > limit) return false;
  } while (!FInUse.compare_exchange_weak(used, used + ABytes));
  return true;
}

TqvMessageSpool::~TqvMessageSpool() { GiveBack(); }

void TqvMessageSpool::GiveBack() {
  // std::exchange zeroes Taken, so Discard followed by the destructor gives the bytes back only
  // once.
  if (FCharge && FCharge->Budget) FCharge->Budget->Give(std::exchange(FCharge->Taken, 0));
}

void TqvMessageSpool::Write(std::string_view ABytes) {
  if (FFinished || !FFile) throw EInvalidOperation("The spool is closed");
  // The charge comes before any buffering, so a refused write changes neither FSize nor the file.
  if (FCharge && FCharge->Budget) {
    const auto bytes = static_cast<int64_t>(ABytes.size());
    if (!FCharge->Budget->Take(bytes)) {
      FCharge->Refused = true;
      throw EqvSpoolBudgetExceeded();
    }
    FCharge->Taken += bytes;
  }
  FSize += static_cast<int64_t>(ABytes.size());
  // Example: with 100 KiB buffered, a 40 KiB write passes 128 KiB. The buffer is appended and the
  // 40 KiB start it afresh. A write of 128 KiB or more goes straight to the file.
  if (FBuffer.size() + ABytes.size() > kSpoolBufferBytes) {
    Flush();
    if (ABytes.size() >= kSpoolBufferBytes) {
      FFile->Append(ABytes);
      return;
    }
  }
  FBuffer += ABytes;
}

void TqvMessageSpool::Flush() {
  if (FBuffer.empty()) return;
  FFile->Append(FBuffer);
  FBuffer.clear();
}

void TqvMessageSpool::Finish(plat::TFlushPlan APlan) {
  if (FFinished) return;
  Flush();
  FFile->Commit(APlan);
  FBuffer = std::string();
  FFinished = true;
}

std::unique_ptr<TqvStagedFile> TqvMessageSpool::StageCopy(const TqvStoreFolder& AFolder, plat::TFlushPlan APlan) {
  const bool own = FFile && CopyPrefix == FPrefix && FFile->InFolder(AFolder);
  // A spool that stays a spool is flushed as before; only the file that is
  // to be placed here follows APlan.
  Finish(own ? APlan : plat::TFlushPlan::kEachFile);
  if (own) return std::move(FFile);
  auto copy = std::make_unique<TqvStagedFile>(AFolder);
  copy->Append(CopyPrefix);
  // Skips the spool's own prefix. With a 20-byte prefix and FSize 1000, bytes 20 to 1019 follow
  // CopyPrefix.
  copy->AppendFrom(FRead.Get(), static_cast<int64_t>(FPrefix.size()), FSize);
  copy->Commit(APlan);
  return copy;
}

void TqvMessageSpool::ReadLines(TBlockStringList& ALines) {
  Finish();
  TByteBlock text;
  text.Resize(static_cast<size_t>(FSize));
  size_t done = 0;
  while (done < text.Size()) {
    // Reads from just past the prefix. Finish above has already appended the buffer.
    const ssize_t n = ::pread(FRead.Get(), text.Data() + done, text.Size() - done,
                              static_cast<off_t>(FPrefix.size() + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) RaiseRead(TempPath());
    done += static_cast<size_t>(n);
  }
  ALines.AssignText(std::move(text));
}

void TqvMessageSpool::Discard() {
  FFile.reset();
  FRead.Reset();
  FBuffer = std::string();
  FFinished = true;
  GiveBack();
}

std::string TqvMessageSpool::TempPath() const { return FFile ? FFile->TempPath() : std::string(); }
