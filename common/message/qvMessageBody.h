// The body parts of a TqvMailMessage: the owned, ordered list TqvMessageBodies
// and the family under TqvMessageBody: text (lines in a charset), attachment
// (bytes that travel through the message's events or a file), inline image
// (an attachment with a Content-ID) and nested multipart (its parts live in
// an inner message that uses the outer message's settings and events). A
// body writes its part header and its encoded data when the message is
// built, and takes decoded data when the message is parsed. One thread at a
// time, the message's. Creating a body outside a list, or a list without a
// message, raises EAssertionFailed; an attachment file that cannot be opened
// raises EFOpenError to the builder's caller; decode errors follow the
// message's ErrorProcessing. File names read from mail are kept as written
// (they may hold paths): use SafeAttachmentFileName before touching a disk.
//
// Streaming a body list (TqvMessageBodies::WriteProperties / ReadProperties
// over the filer of platform/Filer.h): a property block holding, when the
// list is not empty, the property "Items": a list of entries, each the
// body's class name (one of the four body classes, registered by name when
// this unit starts) followed by the body's own data (WriteData):
//   every body, last:  ExtraFields text, ContentType, Encoding (0..4),
//                      ContentDisposition;
//   text, first:       the text of Strings, CharSet;
//   attachment, first: FileName, ContentID, whether the application named
//                      FileName (only such a name is opened when building);
//   image:             the attachment's data;
//   multipart, first:  ContentSubType, the inner body list's block.
// Positions and sizes recorded by the parser, and boundaries, are not
// streamed. A stream names files that building opens, so read only streams
// the application wrote itself. Reading refuses, with EFilerError and the list left empty, an
// unknown or non-body class name (EClassNotFound), an unknown property, an
// encoding out of range, truncated data, and anything past the limits
// (names of 255 bytes, texts of 256 MB, 100,000 bodies per list, nesting
// as deep as the parser's kMaxMimeDepth).
#pragma once

#include "ClassCore.h"
#include "ClassRegistry.h"
#include "StringList.h"
#include "qvEncoder.h"

#include <memory>
#include <string>
#include <vector>

class TStream;
class TqvMailMessage;
class TqvMailHeaderFieldList;
class TqvLineSink;
class TqvMessageBody;
class TqvMessageBodies;
namespace plat {
class TReader;
class TWriter;
}  // namespace plat

// The class reference of a body class: the name a stream stores it under and
// the way to add an empty body of the class to a list.
class TqvMessageBodyClass : public plat::TPersistentClass {
 public:
  using plat::TPersistentClass::TPersistentClass;
  [[nodiscard]] virtual TqvMessageBody* AddTo(TqvMessageBodies& AList) const = 0;
};

class TqvMessageBodies : public TPersistent {
 public:
  // AMessage is required: its settings and events serve every body.
  explicit TqvMessageBodies(TqvMailMessage* AMessage);
  ~TqvMessageBodies() override;
  TqvMessageBodies(const TqvMessageBodies&) = delete;
  TqvMessageBodies& operator=(const TqvMessageBodies&) = delete;
  VX_CLASS_NAME("TqvMessageBodies")

  [[nodiscard]] int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EListError out of range.
  [[nodiscard]] TqvMessageBody* Items(int AIndex) const;
  // A new body of class T at the end of the list; the message changes.
  template <class T>
  T* Add() {
    auto body = std::make_unique<T>(this);
    T* result = body.get();
    Adopt(std::move(body));
    return result;
  }
  // A new attachment taking its data from the file AFileName.
  class TqvAttachmentBody* AddAttachment(const std::string& AFileName);
  void Clear();
  void Delete(int AIndex);
  [[nodiscard]] int IndexOf(const TqvMessageBody* ABody) const;
  // Bodies of the same classes with the same contents, inside one update.
  void Assign(const TPersistent& Source) override;

  // The property block described at the top of this header.
  void WriteProperties(plat::TWriter& AWriter) const;
  // Empties the list and reads it back. For a message's own list the message
  // is loading meanwhile and Loaded follows (one Changed); on an error the
  // list is left empty and the error passes on.
  void ReadProperties(plat::TReader& AReader);
  // The same over a whole stream, from its position; LoadFromStream reads
  // under the limits named at the top of this header.
  void SaveToStream(TStream& AStream) const;
  void LoadFromStream(TStream& AStream);

  // The message whose settings and events the bodies use (for the bodies of
  // a nested multipart, the outermost message).
  [[nodiscard]] TqvMailMessage* Message() const { return FMessage; }
  void SetMessage(TqvMailMessage* AMessage);
  // 0 for a message's own bodies, one more inside each nested multipart.
  int Depth = 0;

 private:
  void Adopt(std::unique_ptr<TqvMessageBody> ABody);

  TqvMailMessage* FMessage;
  std::vector<std::unique_ptr<TqvMessageBody>> FItems;
};

class TqvMessageBody : public TPersistent {
 public:
  explicit TqvMessageBody(TqvMessageBodies* AOwner);
  ~TqvMessageBody() override;
  TqvMessageBody(const TqvMessageBody&) = delete;
  TqvMessageBody& operator=(const TqvMessageBody&) = delete;
  VX_CLASS_NAME("TqvMessageBody")

  void Assign(const TPersistent& Source) override;
  // An empty body of this class at the end of AList.
  virtual TqvMessageBody* AddSameClass(TqvMessageBodies& AList) const = 0;
  // The body's own data in a stream (see the top of this header); ReadData
  // raises EFilerError for data it cannot take.
  virtual void WriteData(plat::TWriter& AWriter) const;
  virtual void ReadData(plat::TReader& AReader);

  [[nodiscard]] const std::string& ContentType() const { return FContentType; }
  virtual void SetContentType(const std::string& AValue);
  [[nodiscard]] TqvEncodeMethod Encoding() const { return FEncoding; }
  void SetEncoding(TqvEncodeMethod AValue);
  [[nodiscard]] const std::string& ContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(const std::string& AValue);
  [[nodiscard]] TStrings& ExtraFields() { return FExtraFields; }
  [[nodiscard]] const TStrings& ExtraFields() const { return FExtraFields; }

  // Recorded by the parser: the part's header lines, the size and line count
  // of its encoded data, and the indexes of its first header and data lines
  // in the whole message text.
  [[nodiscard]] const TStrings& RawHeader() const { return FRawHeader; }
  [[nodiscard]] int64_t EncodedSize() const { return FEncodedSize; }
  [[nodiscard]] int EncodedLines() const { return FEncodedLines; }
  [[nodiscard]] int DataStart() const { return FDataStart; }
  [[nodiscard]] int HeaderStart() const { return FHeaderStart; }
  // Set by the parser (and moved by an enclosing multipart part).
  void SetPositions(int AHeaderStart, int ADataStart) {
    FHeaderStart = AHeaderStart;
    FDataStart = ADataStart;
  }

  [[nodiscard]] TqvMessageBodies* Owner() const { return FOwner; }
  [[nodiscard]] TqvMailMessage* Message() const { return FOwner->Message(); }

  [[nodiscard]] virtual bool HasEncodedData() const { return true; }
  // The message's Encoding for a single-part message that sets one, else the body's own.
  [[nodiscard]] virtual TqvEncodeMethod GetEncoding() const;
  virtual void AssignBodyHeader(TqvMailHeaderFieldList& AFields);
  virtual void ParseBodyHeader(TqvMailHeaderFieldList& AFields);
  // The data to encode / where decoded data goes; null for none.
  [[nodiscard]] virtual std::unique_ptr<TStream> GetSourceStream() = 0;
  [[nodiscard]] virtual std::unique_ptr<TStream> GetDestinationStream() = 0;
  virtual void Clear();

  // Parser: takes the encoded data of ALineCount lines from AStream's start.
  void AddData(TStream& AStream, int ALineCount);
  // Builder: the encoded data as lines.
  virtual void WriteEncodedData(TqvLineSink& ASink);

 protected:
  friend class TqvMessageBodies;
  friend class TqvMailMessage;

  virtual void BeforeDataAdded(TStream& AStream);
  virtual void DataAdded(TStream& AStream);
  virtual void DecodeData(TStream& ASource, TStream& ADestination);
  virtual void DoCreate();
  virtual void AssignEncodingIfNeed();
  virtual void RegisterFields();
  void Changed();
  void PrepareEncoder();
  [[nodiscard]] TStrings& RegisteredNames() { return FRegisteredNames; }
  void SetEncodedLines(int ALines) { FEncodedLines = ALines; }
  [[nodiscard]] TStrings& RawHeaderLines() { return FRawHeader; }

  TqvEncoder FEncoder;

 private:
  TqvMessageBodies* FOwner;
  std::string FContentType;
  TqvEncodeMethod FEncoding = cmNone;
  std::string FContentDisposition;
  TStringList FExtraFields;
  TStringList FRegisteredNames;
  TStringList FRawHeader;
  int64_t FEncodedSize = 0;
  int FEncodedLines = 0;
  int FDataStart = 0;
  int FHeaderStart = 0;
};

class TqvTextBody : public TqvMessageBody {
 public:
  explicit TqvTextBody(TqvMessageBodies* AOwner);
  VX_CLASS_NAME("TqvTextBody")
  TqvMessageBody* AddSameClass(TqvMessageBodies& AList) const override;
  void Assign(const TPersistent& Source) override;
  void WriteData(plat::TWriter& AWriter) const override;
  void ReadData(plat::TReader& AReader) override;

  // The text; a change chooses the encoding (when none is set) and changes the message.
  [[nodiscard]] TStrings& Strings() { return FStrings; }
  [[nodiscard]] const TStrings& Strings() const { return FStrings; }
  [[nodiscard]] const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue);
  // The body's own charset in a multipart message, else the message's.
  [[nodiscard]] std::string GetCharSet() const;

  void AssignBodyHeader(TqvMailHeaderFieldList& AFields) override;
  void ParseBodyHeader(TqvMailHeaderFieldList& AFields) override;
  [[nodiscard]] std::unique_ptr<TStream> GetSourceStream() override;
  [[nodiscard]] std::unique_ptr<TStream> GetDestinationStream() override;
  void Clear() override;

 protected:
  void DataAdded(TStream& AStream) override;

 private:
  TStringList FStrings;
  std::string FCharSet;
};

class TqvAttachmentBody : public TqvMessageBody {
 public:
  explicit TqvAttachmentBody(TqvMessageBodies* AOwner);
  VX_CLASS_NAME("TqvAttachmentBody")
  TqvMessageBody* AddSameClass(TqvMessageBodies& AList) const override;
  void Assign(const TPersistent& Source) override;
  void WriteData(plat::TWriter& AWriter) const override;
  void ReadData(plat::TReader& AReader) override;

  [[nodiscard]] const std::string& FileName() const { return FFileName; }
  // Chooses the encoding from the file (when none is set) and changes the
  // message. Outside parsing, the file is the one building reads.
  virtual void SetFileName(const std::string& AValue);
  // Without angle brackets.
  [[nodiscard]] const std::string& ContentID() const { return FContentID; }
  void SetContentID(const std::string& AValue);

  [[nodiscard]] TqvEncodeMethod GetEncoding() const override;
  void AssignBodyHeader(TqvMailHeaderFieldList& AFields) override;
  void ParseBodyHeader(TqvMailHeaderFieldList& AFields) override;
  [[nodiscard]] std::unique_ptr<TStream> GetSourceStream() override;
  [[nodiscard]] std::unique_ptr<TStream> GetDestinationStream() override;
  void Clear() override;

 protected:
  void DataAdded(TStream& AStream) override;
  void RegisterFields() override;
  void StoreFileName(const std::string& AValue);
  void StoreContentID(const std::string& AValue);

 private:
  std::string FFileName;
  std::string FContentID;
  bool FChoosingEncoding = false;
  // FileName names a file the application chose (SetFileName outside
  // parsing, or OnLoadAttachment); a name read from a message never is, so
  // building never opens a file that a mail names.
  bool FNamedByCaller = false;
};

class TqvImageBody : public TqvAttachmentBody {
 public:
  explicit TqvImageBody(TqvMessageBodies* AOwner) : TqvAttachmentBody(AOwner) {}
  VX_CLASS_NAME("TqvImageBody")
  TqvMessageBody* AddSameClass(TqvMessageBodies& AList) const override;

  // Also makes a ContentID and an "image/<extension>" type when they are empty.
  void SetFileName(const std::string& AValue) override;
  void AssignBodyHeader(TqvMailHeaderFieldList& AFields) override;
  void ParseBodyHeader(TqvMailHeaderFieldList& AFields) override;
  void Clear() override;
};

class TqvMultipartBody : public TqvMessageBody {
 public:
  explicit TqvMultipartBody(TqvMessageBodies* AOwner);
  ~TqvMultipartBody() override;
  VX_CLASS_NAME("TqvMultipartBody")
  TqvMessageBody* AddSameClass(TqvMessageBodies& AList) const override;
  void Assign(const TPersistent& Source) override;
  void WriteData(plat::TWriter& AWriter) const override;
  void ReadData(plat::TReader& AReader) override;

  [[nodiscard]] TqvMessageBodies& Bodies() const;
  [[nodiscard]] std::string Boundary() const;
  void SetBoundary(const std::string& AValue);
  [[nodiscard]] const std::string& ContentSubType() const { return FContentSubType; }
  void SetContentSubType(const std::string& AValue);
  void SetContentType(const std::string& AValue) override;
  // The nested parts' own message (settings and events come from the outer one).
  [[nodiscard]] TqvMailMessage& Inner() const { return *FInner; }

  [[nodiscard]] bool HasEncodedData() const override { return false; }
  void AssignBodyHeader(TqvMailHeaderFieldList& AFields) override;
  void ParseBodyHeader(TqvMailHeaderFieldList& AFields) override;
  [[nodiscard]] std::unique_ptr<TStream> GetSourceStream() override;
  [[nodiscard]] std::unique_ptr<TStream> GetDestinationStream() override;
  void WriteEncodedData(TqvLineSink& ASink) override;
  void Clear() override;

 protected:
  void DoCreate() override;
  void DataAdded(TStream& AStream) override;

 private:
  std::unique_ptr<TqvMailMessage> FInner;
  std::string FContentSubType;
};

// A name for the file system: NUL, quote, "*", "/", ":", "<", ">", "?", "\" and
// "|" become "_", one trailing blank or "." goes, and an empty result is "_".
[[nodiscard]] std::string SanitizeFileName(std::string_view AName);
// The last path element of a name read from mail (either slash, ":"), sanitised,
// never "." or "..": what an application may safely create in its own folder.
[[nodiscard]] std::string SafeAttachmentFileName(std::string_view AName);
// The text after the last "/", "\" or ":".
[[nodiscard]] std::string ExtractMailFileName(std::string_view AName);
