// The IMAP4 file store: answers a TqvImap4Server's mailbox and message events
// from a folder tree. MailBoxDir/<user folder>/ is the user's INBOX (the
// folder the SMTP store fills; made when INBOX is first looked up), each
// further mailbox a sub-folder (levels split at the server's separator), each
// message a regular file "MAIL%.8d.MSG". Every mailbox folder keeps
// "imap.dat" (subscription, UIDNext, UIDVALIDITY, last file number) and
// "messages.dat" (file name, UID, flags and stamp of each message; entries
// of older files that name the full path are read by its last part, so
// moving or renaming folders keeps UIDs and flags), each replaced whole
// (written aside, flushed, renamed over), never rewritten in place; beside
// them "messages.chg", the change log (qvImap4ChangeLog.h) of what changed
// since "messages.dat" was written, folded into it now and then. Every
// change of a mailbox's state is made under its folder's lock on the state
// as stored then: UpdateMessages applies only the change from an item's
// StoredFlags to its Flags. Before an event returns, its changes are
// written to the kernel (they survive the service being killed), and the
// UIDs it gave out, an APPEND's message and its UID are on disk; other
// changes reach the disk within a second (the flusher's pass every half
// second and its flush), at FlushMailBox (CHECK,
// CLOSE, LOGOUT) and at FlushMailBoxes (service stop). UIDNext as told is
// above every UID the folder ever gave, also where "imap.dat" lags behind
// the change log.
// Names are UTF-8 and path-safe: an unsafe user or mailbox name, or a folder
// reached through a symbolic link, has no folder, so no event reaches outside
// the user's folder (or SharedFolders); an account folder that is a link is
// never followed and is told to OnStoreError. Folders it makes have mode
// 0700, files 0600. Borrows its server and unbinds when it
// goes. Events run on the server's workers. Events of one mailbox folder
// run one at a time; those of different folders run side by side, and
// creating, deleting or renaming a mailbox waits for all of them. Between
// events the store's folder index (TqvImap4FolderIndex, which the store
// owns and drives: the events name the folder, the index loads, lists,
// updates and saves it) keeps, within a bound in bytes besides the folders
// in use, each folder's parsed "messages.dat" (checked by its inode, size and times on
// every use), its message files' dates (by name and inode) and its sorted
// listing, read again when the folder's inotify watch tells of a message
// file made, renamed or removed (every event lists the folder when no watch
// can be had). GetMessages hands every session the same unchanging records
// (TqvImap4MessageSnapshot), made again once an entry or the listing
// changed; UpdateMessages passes over records of the current one, which
// say what is stored. Mail the SMTP store delivers is thus seen at the next event;
// only a message file rewritten in place could be missed, and no writer of
// the store does that. The state files are written only when they change.
// A damaged state file ("imap.dat", "messages.dat", "uidvalidity.dat": cut,
// emptied, another version, bytes that are no value stream) is set aside as
// "<name>.damaged-<seconds>", told to OnStoreError with both paths, and made
// anew from the folder (see RecoverEntries); only that folder's flags are
// lost. Exhausted file numbers raise "Cannot save new message"; other file
// errors raise EOSError with the system's code (a message file that is there
// and cannot be read, a folder that cannot be listed, an APPEND that could
// not be stored, whose file is then removed). CreateMailBox, DeleteMailBox
// and RenameMailBox answer a refusal by rule (INBOX, a name taken or missing,
// a shared mailbox) with Success false and raise a failure of the file
// system. DeleteMailBox moves the folder aside (MoveFolderAside) before
// removing it. A mailbox item of a folder the service cannot write has
// ReadOnly set.
#pragma once

#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ClassCore.h"
#include "Streams.h"
#include "qvMailStoreUtils.h"
#include "StringList.h"
#include "qvImap4Records.h"
#include "qvServerStore.h"

class TqvImap4Server;
class TqvImap4CommandConnection;
class TqvMessageSpool;
class TqvImap4FolderIndex;

// "imap.dat" of one mailbox: version 1, Subscribed, UIDNext, UIDValidity,
// LastMessageNumber. Serialises the item it borrows.
class TqvImap4MailBoxStore : public TObject {
 public:
  explicit TqvImap4MailBoxStore(TqvImap4MailBoxItem& AMailBox) : FMailBox(AMailBox) {}
  VX_CLASS_NAME("TqvImap4MailBoxStore")
  [[nodiscard]] virtual int GetVersion() const { return 1; }
  // Raises EStreamError "Cannot load mailbox settings" for another version,
  // EReadError for a damaged stream.
  virtual void LoadFromStream(TStream& AStream);
  virtual void SaveToStream(TStream& AStream);

 private:
  TqvImap4MailBoxItem& FMailBox;
};

// "messages.dat" of one mailbox: version 2, the count, then per message its
// file name (older files: its path), UID (-1: none yet), flag text and the stamp of its entry (items'
// Date). Serialises the list it borrows.
class TqvImap4MessageStore : public TObject {
 public:
  explicit TqvImap4MessageStore(TqvImap4MessageList& AMessages) : FMessages(AMessages) {}
  VX_CLASS_NAME("TqvImap4MessageStore")
  [[nodiscard]] virtual int GetVersion() const { return 2; }
  // Clears the list first; raises EStreamError "Cannot load messages" for
  // another version, EReadError for a damaged stream.
  virtual void LoadFromStream(TStream& AStream);
  virtual void SaveToStream(TStream& AStream);

 private:
  TqvImap4MessageList& FMessages;
};

using TqvMessageNumberEvent = std::function<void(TObject* Sender, int& ANumber)>;

class TqvImap4FileHandler : public TqvServerStore<TqvImap4Server> {
 public:
  explicit TqvImap4FileHandler(TComponent* AOwner = nullptr);
  ~TqvImap4FileHandler() override;
  VX_CLASS_NAME("TqvImap4FileHandler")

  // Empty means no store: every mailbox is missing.
  [[nodiscard]] std::string MailBoxDir() const;
  void SetMailBoxDir(const std::string& Value);
  [[nodiscard]] std::string MailBoxInfoFile() const;
  void SetMailBoxInfoFile(const std::string& Value);
  [[nodiscard]] std::string MessagesInfoFile() const;
  void SetMessagesInfoFile(const std::string& Value);
  // Mailboxes every user sees (read, not created, deleted or renamed); in
  // force only while it names an existing folder.
  [[nodiscard]] std::string SharedFolders() const;
  void SetSharedFolders(const std::string& Value);

  // The server's events, which Bind sets to these.
  void GetMailBoxes(TObject* Sender, TqvImap4CommandConnection* AConnection, const std::string& ASelectedMailBox,
                    TqvImap4MailBoxList& AMailBoxes);
  void UpdateMailBox(TObject* Sender, TqvImap4CommandConnection* AConnection, TqvImap4MailBoxItem& AMailBox,
                     bool& Success);
  void CreateMailBox(TObject* Sender, TqvImap4CommandConnection* AConnection, const std::string& AMailBox,
                     bool& Success);
  void DeleteMailBox(TObject* Sender, TqvImap4CommandConnection* AConnection, const std::string& AMailBox,
                     bool& Success);
  void RenameMailBox(TObject* Sender, TqvImap4CommandConnection* AConnection, const std::string& ACurrentName,
                     const std::string& ANewName, bool& Success);
  void GetMessages(TObject* Sender, TqvImap4CommandConnection* AConnection, TqvImap4MessageList& AMessages,
                   const std::string& AMailBox, bool& Success);
  void UpdateMessages(TObject* Sender, TqvImap4CommandConnection* AConnection, TqvImap4MessageList& AMessages,
                      const std::string& AMailBox, bool& Success);
  void DeleteMessage(TObject* Sender, TqvImap4CommandConnection* AConnection, TqvImap4MessageItem& AMessage,
                     const std::string& AMailBox, bool& Success);
  void GetMessageSource(TObject* Sender, TqvImap4CommandConnection* AConnection, TStrings& AMessageSource,
                        const std::string& AMessageName, const std::string& AMailBox, bool& Success);
  void AppendMessage(TObject* Sender, TqvImap4CommandConnection* AConnection, TqvMailMessageFlags AFlags,
                     TDateTime ADate, const TStrings& AMessageSource, const std::string& AMailBox, bool& Success);
  // The server's OnCreateSpool and OnAppendSpooledMessage: a spool in the
  // mailbox's folder (none for a mailbox that does not exist), and the APPEND
  // of what it holds, stored from it by a rename as AppendMessage stores.
  void CreateSpool(TObject* Sender, TqvImap4CommandConnection* AConnection, const std::string& AMailBox,
                   std::unique_ptr<TqvMessageSpool>& ASpool);
  void AppendSpooledMessage(TObject* Sender, TqvImap4CommandConnection* AConnection, TqvMailMessageFlags AFlags,
                            TDateTime ADate, TqvMessageSpool& ASpool, const std::string& AMailBox, bool& Success);

  // An account folder refused (a link), or one that could not be made.
  TqvStoreErrorEvent OnStoreError;
  // The number of a new message file (APPEND, COPY): the host's message
  // counter, which the SMTP store draws from as well, so that no name is
  // used twice (POP3 UIDLs come from names). Unset, or a number below 1:
  // the folder's LastMessageNumber and the next free name after it.
  TqvMessageNumberEvent OnNewMessageNumber;

  // The server's OnFlushMailBox (CHECK, CLOSE, LOGOUT): the mailbox's
  // changes on disk now. Raises EOSError when a flush fails.
  void FlushMailBox(TObject* Sender, TqvImap4CommandConnection* AConnection, const std::string& AMailBox);
  // Every folder's change log folded into its "messages.dat" (written aside,
  // flushed, renamed), as at service stop; failures go to OnStoreError.
  void FlushMailBoxes();

 protected:
  void Unbind() override;
  void Bind() override;
  // The user whose folder a connection sees: its UserName.
  [[nodiscard]] virtual std::string ConnectionUserName(TqvImap4CommandConnection* AConnection) const;
  virtual void DoStoreError(const std::exception& E);

 private:
  struct TMailBoxFolder;
  // AppendMessage with the message file AStage makes in the mailbox's folder.
  using TStageMessage = std::function<std::unique_ptr<TqvStagedFile>(const std::string& AFolder)>;
  void AppendStaged(TqvImap4CommandConnection* AConnection, TqvMailMessageFlags AFlags, TDateTime ADate,
                    const TStageMessage& AStage, const std::string& AMailBox, bool& Success);
  [[nodiscard]] std::string UserFolder(TqvImap4CommandConnection* AConnection) const;
  // MailBoxFolderName, kept by user name while the code page stays.
  [[nodiscard]] std::string FolderNameOf(const std::string& AUserName) const;
  [[nodiscard]] std::string SharedRoot() const;
  [[nodiscard]] char Separator() const;
  [[nodiscard]] TMailBoxFolder MailBoxFolder(TqvImap4CommandConnection* AConnection, const std::string& AName);
  // The index's names, from the properties; FLock held exclusively.
  void SetIndexNames();
  // Opens the user's account folder without following a link at its name
  // (made, with the mailbox folder, when ACreate); true when that failed,
  // which OnStoreError is told. A missing folder without ACreate is no failure.
  [[nodiscard]] bool AccountFolderRefused(TqvImap4CommandConnection* AConnection, bool ACreate);
  void AddFolderTree(const std::string& AFolder, const std::string& APrefix, int ADepth,
                     TqvImap4MailBoxList& AMailBoxes);

  // Shared by the events of one mailbox folder (which then lock its state in
  // the index), exclusive for creating, deleting and renaming mailboxes and
  // for the setters. Lock order: FLock, then the index's (see
  // qvImap4FolderIndex.h).
  mutable std::shared_mutex FLock;
  // What the store knows of its mailbox folders between events, and the
  // flusher of their change logs.
  std::unique_ptr<TqvImap4FolderIndex> FIndex;
  mutable std::mutex FNameLock;          // taken alone
  mutable std::unordered_map<std::string, std::string> FFolderNames;
  mutable uint32_t FNamesCodePage = 0;
  std::string FMailBoxDir;
  std::string FMailBoxInfoFile = "imap.dat";
  std::string FMessagesInfoFile = "messages.dat";
  std::string FSharedFolders;
};
