// The message events of the IMAP4 file store: listing a mailbox's messages,
// storing their UIDs and flags, deleting and reading message files, and
// APPEND, each turned into calls of the folder index.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "qvImap4FileHandler.h"
#include "qvImap4FolderIndex.h"
#include "qvImap4Server.h"
#include "qvMailBoxFiles.h"
#include "qvMailStoreUtils.h"
#include "qvMessageSpool.h"
#include "qvFileUtils.h"
#include "qvTextSplit.h"

using qvimap4store::IsRegularFile;

namespace {

// Names tried after the first when a new message's number is taken.
constexpr int kAppendRetries = 1000;

}  // namespace

void TqvImap4FileHandler::GetMessages(TObject*, TqvImap4CommandConnection* AConnection,
                                      TqvImap4MessageList& AMessages, const std::string& AMailBox, bool& Success) {
  std::shared_lock lock(FLock);
  const TMailBoxFolder folder = MailBoxFolder(AConnection, AMailBox);
  if (!folder.Exists()) {
    Success = false;
    return;
  }
  const auto index = FIndex->Folder(folder.Path);
  std::scoped_lock folderLock(index->Lock);
  FIndex->Messages(*index, folder.Path, AMessages);
  Success = true;
}

void TqvImap4FileHandler::UpdateMessages(TObject*, TqvImap4CommandConnection* AConnection,
                                         TqvImap4MessageList& AMessages, const std::string& AMailBox,
                                         bool& Success) {
  std::shared_lock lock(FLock);
  const TMailBoxFolder folder = MailBoxFolder(AConnection, AMailBox);
  if (!folder.Exists()) return;
  const auto index = FIndex->Folder(folder.Path);
  std::unique_lock folderLock(index->Lock);
  FIndex->Update(*index, folder.Path, AMessages);
  Success = true;
}

void TqvImap4FileHandler::DeleteMessage(TObject*, TqvImap4CommandConnection* AConnection,
                                        TqvImap4MessageItem& AMessage, const std::string& AMailBox, bool& Success) {
  std::shared_lock lock(FLock);
  const TMailBoxFolder folder = MailBoxFolder(AConnection, AMailBox);
  // Only a message file of this mailbox's own folder.
  const std::string& path = AMessage.Name;
  Success = false;
  if (!folder.Exists() || path.size() <= folder.Path.size() || path.rfind(folder.Path, 0) != 0 ||
      path.find('/', folder.Path.size()) != std::string::npos)
    return;
  const auto index = FIndex->Folder(folder.Path);
  std::scoped_lock folderLock(index->Lock);
  Success = IsRegularFile(path) && ::unlink(path.c_str()) == 0;
  FIndex->RemovedFile(*index, folder.Path, path.substr(folder.Path.size()), Success);
}

void TqvImap4FileHandler::GetMessageSource(TObject*, TqvImap4CommandConnection* AConnection,
                                           TStrings& AMessageSource, const std::string& AMessageName,
                                           const std::string& AMailBox, bool& Success) {
  // Message files are never changed in place: reading one needs no lock of
  // its folder.
  std::shared_lock lock(FLock);
  const TMailBoxFolder folder = MailBoxFolder(AConnection, AMailBox);
  Success = false;
  if (!folder.Exists() || AMessageName.size() <= folder.Path.size() || AMessageName.rfind(folder.Path, 0) != 0 ||
      AMessageName.find('/', folder.Path.size()) != std::string::npos || !IsRegularFile(AMessageName))
    return;
  try {
    LoadMailFile(AMessageName, AMessageSource);
    Success = true;
  } catch (const EStreamError&) {
    AMessageSource.Clear();
    // Gone meanwhile (expunged): no source. A file that is there and cannot
    // be read is an error the command answers, never a message left out.
    if (IsRegularFile(AMessageName)) throw;
  }
}

void TqvImap4FileHandler::AppendMessage(TObject*, TqvImap4CommandConnection* AConnection,
                                        TqvMailMessageFlags AFlags, TDateTime ADate,
                                        const TStrings& AMessageSource, const std::string& AMailBox,
                                        bool& Success) {
  AppendStaged(
      AConnection, AFlags, ADate,
      [&](const std::string& AFolder) { return std::make_unique<TqvStagedFile>(AFolder, AMessageSource); }, AMailBox,
      Success);
}

void TqvImap4FileHandler::CreateSpool(TObject*, TqvImap4CommandConnection* AConnection, const std::string& AMailBox,
                                      std::unique_ptr<TqvMessageSpool>& ASpool) {
  std::shared_lock lock(FLock);
  const TMailBoxFolder folder = MailBoxFolder(AConnection, AMailBox);
  if (!folder.Exists()) return;
  try {
    ASpool = std::make_unique<TqvMessageSpool>(OpenStoreFolder(folder.Path, false), std::string());
  } catch (const std::exception& e) {
    ASpool.reset();
    DoStoreError(e);
  }
}

void TqvImap4FileHandler::AppendSpooledMessage(TObject*, TqvImap4CommandConnection* AConnection,
                                               TqvMailMessageFlags AFlags, TDateTime ADate, TqvMessageSpool& ASpool,
                                               const std::string& AMailBox, bool& Success) {
  ASpool.CopyPrefix.clear();
  AppendStaged(
      AConnection, AFlags, ADate,
      [&](const std::string& AFolder) { return ASpool.StageCopy(OpenStoreFolder(AFolder, false)); }, AMailBox,
      Success);
}

void TqvImap4FileHandler::AppendStaged(TqvImap4CommandConnection* AConnection, TqvMailMessageFlags AFlags,
                                       TDateTime ADate, const TStageMessage& AStage, const std::string& AMailBox,
                                       bool& Success) {
  std::shared_lock lock(FLock);
  Success = false;
  const TMailBoxFolder folder = MailBoxFolder(AConnection, AMailBox);
  if (!folder.Exists()) return;
  // Written aside first (and flushed, before the folder is locked, so that
  // sessions appending at once write side by side), then linked to the
  // first free number: never over a message the SMTP store placed
  // meanwhile, never seen half-written. A failure keeps the system's code
  // and words (a full disk is told apart).
  std::unique_ptr<TqvStagedFile> staged;
  try {
    staged = AStage(folder.Path);
  } catch (const EOSError& e) {
    throw EOSError(e.ErrorCode, std::string("Cannot save new message: ") + e.what());
  }
  std::optional<EOSError> placeError;
  const auto index = FIndex->Folder(folder.Path);
  std::unique_lock folderLock(index->Lock);
  (void)FIndex->Load(*index, folder.Path);
  TqvImap4MailBoxItem settings;
  settings.Name = AMailBox;
  FIndex->LoadSettings(*index, folder.Path, settings, false);
  const auto place = [&](const std::string& APath) {
    try {
      return staged->PlaceAs(APath);
    } catch (const EOSError& e) {
      placeError.emplace(e.ErrorCode, std::string("Cannot save new message: ") + e.what());
      return false;
    }
  };
  const auto noName = [&] {
    if (placeError) throw *placeError;
    throw EStreamError("Cannot save new message");
  };
  int counted = 0;
  if (OnNewMessageNumber) OnNewMessageNumber(this, counted);
  std::string path;
  if (counted > 0) {
    // A number no store has used: its name, or the same with a retry digit
    // when a file was put there by other means.
    for (int retry = -1;; ++retry) {
      if (retry >= kAppendRetries) noName();
      path = NumberedName(folder.Path, counted, retry) + ".MSG";
      if (place(path)) break;
    }
  } else {
    int64_t number = settings.LastMessageNumber;
    for (int tries = 0;; ++tries) {
      if (tries > kAppendRetries) noName();
      path = NumberedName(folder.Path, ++number, -1) + ".MSG";
      if (place(path)) break;
    }
    settings.LastMessageNumber = number;
  }

  int64_t uid = -1;
  try {
    uid = FIndex->AddAppended(*index, folder.Path, settings, path.substr(folder.Path.size()), AFlags, ADate,
                              AConnection && AConnection->AppendTakesRecent);
  } catch (...) {
    // A message whose state could not be kept is not stored: the client
    // is told so and sends it again.
    (void)::unlink(path.c_str());
    throw;
  }
  if (AConnection) {
    AConnection->AppendedUid = uid;
    AConnection->AppendedName = path;
  }
  Success = true;
}
