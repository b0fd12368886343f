/*
 * Keeps a message's parts as an owned list of bodies of four kinds: text, attachment, inline image
 * and nested multipart, each reporting its changes to the message. Parsing feeds each body through
 * AddData, which trims the parser's last CRLF, decodes into the stream GetDestinationStream
 * supplies and then calls DataAdded. Building goes the other way: AssignBodyHeader writes the part
 * header, and WriteEncodedData encodes what GetSourceStream yields. A nested multipart owns an
 * inner message whose body list reports to the outer message. Lists are stored by class name and
 * read back through the class registry.
 */
#include "qvMessageBody.h"

#include "AsciiText.h"
#include "DateTime.h"
#include "Filer.h"
#include "Random.h"
#include "Streams.h"
#include "qvMailHeader.h"
#include "qvMailMessage.h"
#include "qvMessageLimits.h"
#include "qvMessageLines.h"
#include "qvTextUtils.h"
#include "qvTranslator.h"
#include "qvStringsUtils.h"

#include <charconv>

using qvtext::Trim;

namespace {

// Pre-order: each body is handed over before the bodies nested in it.
void ForEachNested(TqvMessageBodies& ABodies, const std::function<void(TqvMessageBody&)>& AAction) {
  for (int i = 0; i < ABodies.Count(); ++i) {
    TqvMessageBody* body = ABodies.Items(i);
    AAction(*body);
    if (auto* multi = dynamic_cast<TqvMultipartBody*>(body)) ForEachNested(multi->Bodies(), AAction);
  }
}

// Reads from the start and stops at the first byte of 0x80 or more, leaving the position wherever
// reading stopped; AddData rewinds afterwards.
bool HasEightBitBytes(TStream& AStream) {
  AStream.SetPosition(0);
  char buffer[64 * 1024];
  for (int64_t n; (n = AStream.Read(buffer, sizeof buffer)) > 0;)
    for (int64_t i = 0; i < n; ++i)
      if (static_cast<unsigned char>(buffer[i]) >= 0x80) return true;
  return false;
}

}  // namespace

// ---- file names ----

std::string SanitizeFileName(std::string_view AName) {
  // The explicit length keeps the leading NUL in the set, where a plain literal would end. Each
  // forbidden char becomes '_', then one trailing blank or dot is dropped: "a:b." gives "a_b",
  // "x.." gives "x.", and an empty result gives "_".
  static constexpr std::string_view kForbidden("\0\"*/:<>?\\|", 10);
  std::string out(AName);
  for (char& c : out)
    if (kForbidden.find(c) != std::string_view::npos) c = '_';
  if (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out.empty() ? "_" : out;
}

// Keeps what follows the last '/', '\' or ':', so "C:\dir\a.txt" gives "a.txt".
std::string ExtractMailFileName(std::string_view AName) {
  const size_t cut = AName.find_last_of("/\\:");
  return std::string(cut == std::string_view::npos ? AName : AName.substr(cut + 1));
}

std::string SafeAttachmentFileName(std::string_view AName) {
  // "..." sanitizes to "..", loses both dots below and becomes "_".
  std::string name = SanitizeFileName(ExtractMailFileName(AName));
  while (!name.empty() && name.front() == '.') name.erase(0, 1);  // no "..", no hidden files
  return name.empty() ? "_" : name;
}

// ---- the list ----

TqvMessageBodies::TqvMessageBodies(TqvMailMessage* AMessage) : FMessage(AMessage) { Assert(AMessage != nullptr); }

TqvMessageBodies::~TqvMessageBodies() = default;

TqvMessageBody* TqvMessageBodies::Items(int AIndex) const {
  // Throws for an index out of range instead of returning null.
  if (AIndex < 0 || AIndex >= Count()) throw EListError::OutOfBounds(AIndex);
  return FItems[static_cast<size_t>(AIndex)].get();
}

// DoCreate runs only after the body is fully constructed, so each kind's virtual RegisterFields is
// reached. It also runs before Clear, because the multipart Clear uses the inner message that
// DoCreate makes.
void TqvMessageBodies::Adopt(std::unique_ptr<TqvMessageBody> ABody) {
  TqvMessageBody* body = ABody.get();
  FItems.push_back(std::move(ABody));
  body->DoCreate();
  body->Clear();
  FMessage->Changed();
}

TqvAttachmentBody* TqvMessageBodies::AddAttachment(const std::string& AFileName) {
  // Uses SetFileName rather than StoreFileName, so outside parsing the name is marked as the
  // caller's and an encoding may be chosen.
  auto* body = Add<TqvAttachmentBody>();
  body->SetFileName(AFileName);
  return body;
}

void TqvMessageBodies::Clear() {
  FItems.clear();
  FMessage->Changed();
}

void TqvMessageBodies::Delete(int AIndex) {
  (void)Items(AIndex);
  FItems.erase(FItems.begin() + AIndex);
  FMessage->Changed();
}

int TqvMessageBodies::IndexOf(const TqvMessageBody* ABody) const {
  // Matches by pointer identity; returns -1 when the body is not in this list.
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == ABody) return static_cast<int>(i);
  return -1;
}

void TqvMessageBodies::Assign(const TPersistent& Source) {
  const auto* src = dynamic_cast<const TqvMessageBodies*>(&Source);
  if (!src) return TPersistent::Assign(Source);
  // Without this guard, Clear would empty the source before it is copied.
  if (src == this) return;
  TqvMessageUpdate update(FMessage);
  Clear();
  for (int i = 0; i < src->Count(); ++i) {
    // AddSameClass keeps each copy's concrete kind, and Assign then copies its fields.
    TqvMessageBody* body = src->Items(i)->AddSameClass(*this);
    body->Assign(*src->Items(i));
  }
}

void TqvMessageBodies::WriteProperties(plat::TWriter& AWriter) const {
  // Each item is a class name followed by that body's data. The Items property is left out when
  // there are none, but the closing list end is always written.
  if (!FItems.empty()) {
    AWriter.WritePropName("Items");
    AWriter.WriteListBegin();
    for (const auto& body : FItems) {
      AWriter.WriteString(body->ClassName());
      body->WriteData(AWriter);
    }
    AWriter.WriteListEnd();
  }
  AWriter.WriteListEnd();
}

void TqvMessageBodies::ReadProperties(plat::TReader& AReader) {
  // The outermost list read keeps the message loading until it is done.
  const bool outermost = !FMessage->Loading();
  if (outermost) FMessage->BeginLoading();
  try {
    // Inner lists sit one level deeper than their owner, so a stream nesting past kMaxMimeDepth is
    // refused before anything is read.
    if (Depth > kMaxMimeDepth)
      throw EFilerError("Stream nests message bodies deeper than " + std::to_string(kMaxMimeDepth));
    Clear();
    bool items = false;
    for (std::string name = AReader.ReadPropName(); !name.empty(); name = AReader.ReadPropName()) {
      // Only one Items property is accepted, and the name is matched without case.
      if (!plat::AsciiSameText(name, "Items") || items)
        throw EFilerError("Unknown or repeated property " + name + " of " + ClassName());
      items = true;
      AReader.ReadListBegin();
      while (!AReader.EndOfList()) {
        const std::string className = AReader.ReadName();
        // The name must be registered and its class must be a message body class; the body is
        // added through that class and reads its own data.
        const plat::TPersistentClass* known = plat::GetClass(className);
        if (!known) throw EClassNotFound(className);
        const auto* bodyClass = dynamic_cast<const TqvMessageBodyClass*>(known);
        if (!bodyClass) throw EFilerError("Class " + className + " is not a message body");
        bodyClass->AddTo(*this)->ReadData(AReader);
      }
      AReader.ReadListEnd();
    }
  } catch (...) {
    Clear();
    if (outermost) FMessage->Loaded();
    throw;
  }
  if (outermost) FMessage->Loaded();
}

void TqvMessageBodies::SaveToStream(TStream& AStream) const {
  plat::TWriter writer(AStream);
  WriteProperties(writer);
}

void TqvMessageBodies::LoadFromStream(TStream& AStream) {
  plat::TReader reader(AStream);
  ReadProperties(reader);
}

void TqvMessageBodies::SetMessage(TqvMailMessage* AMessage) {
  Assert(AMessage != nullptr);
  FMessage = AMessage;
}

// ---- the body base ----

TqvMessageBody::TqvMessageBody(TqvMessageBodies* AOwner) : FOwner(AOwner) {
  Assert(AOwner != nullptr);
  FEncoder.SetSuppressCrlf(false);
  // Encoder progress is reported to the message with this body as the part. Edits to the extra
  // fields mark the message changed, and registered names match without case.
  FEncoder.OnProgress = [this](TObject*, int64_t ADone, int64_t ATotal) {
    Message()->DoEncodingProgress(this, ADone, ATotal);
  };
  FExtraFields.OnChange = [this](TObject*) { Changed(); };
  FRegisteredNames.SetCaseSensitive(false);
}

TqvMessageBody::~TqvMessageBody() = default;

void TqvMessageBody::DoCreate() { RegisterFields(); }

void TqvMessageBody::RegisterFields() {
  // Names held here are left out of the extra fields by CollectExtraFields.
  for (const char* name : {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition"})
    FRegisteredNames.Add(name);
}

void TqvMessageBody::Changed() { Message()->Changed(); }

void TqvMessageBody::Clear() {
  FExtraFields.Clear();
  FRawHeader.Clear();
  FContentType.clear();
  FContentDisposition.clear();
  // A cleared body starts from the message's own transfer encoding.
  FEncoding = Message()->Encoding();
  FEncodedSize = 0;
  FEncodedLines = 0;
  FDataStart = 0;
  FHeaderStart = 0;
}

// Fields with setters go through them so that changes are reported; sizes and positions are copied
// directly. The encoding copied is the source's effective one, which may come from its message.
void TqvMessageBody::Assign(const TPersistent& Source) {
  const auto* src = dynamic_cast<const TqvMessageBody*>(&Source);
  if (!src) return TPersistent::Assign(Source);
  TqvMessageUpdate update(Message());
  FExtraFields.Assign(src->FExtraFields);
  SetContentType(src->FContentType);
  SetEncoding(src->GetEncoding());
  SetContentDisposition(src->FContentDisposition);
  FRawHeader.Assign(src->FRawHeader);
  FEncodedSize = src->FEncodedSize;
  FEncodedLines = src->FEncodedLines;
  FDataStart = src->FDataStart;
  FHeaderStart = src->FHeaderStart;
}

void TqvMessageBody::WriteData(plat::TWriter& AWriter) const {
  // ReadData reads these back in the same order: extra fields, content type, encoding,
  // disposition.
  AWriter.WriteString(FExtraFields.Text());
  AWriter.WriteString(FContentType);
  AWriter.WriteInteger(FEncoding);
  AWriter.WriteString(FContentDisposition);
}

void TqvMessageBody::ReadData(plat::TReader& AReader) {
  FExtraFields.SetText(AReader.ReadString());
  SetContentType(AReader.ReadString());
  SetEncoding(static_cast<TqvEncodeMethod>(AReader.ReadInteger(cmNone, cm8Bit)));
  SetContentDisposition(AReader.ReadString());
}

void TqvMessageBody::SetContentType(const std::string& AValue) {
  if (AssignIfDifferent(FContentType, AValue)) Changed();
}

void TqvMessageBody::SetEncoding(TqvEncodeMethod AValue) {
  if (AssignIfDifferent(FEncoding, AValue)) Changed();
}

void TqvMessageBody::SetContentDisposition(const std::string& AValue) {
  if (AssignIfDifferent(FContentDisposition, AValue)) Changed();
}

TqvEncodeMethod TqvMessageBody::GetEncoding() const {
  const TqvMailMessage* m = Message();
  // In a single-part message, a transfer encoding set on the message overrides the body's. A
  // base64 message makes its body report cmBase64, whatever FEncoding holds.
  if (!m->GetIsMultiPartContent() && m->Encoding() != cmNone) return m->Encoding();
  return FEncoding;
}

void TqvMessageBody::AssignBodyHeader(TqvMailHeaderFieldList&) {}

void TqvMessageBody::ParseBodyHeader(TqvMailHeaderFieldList& AFields) {
  const std::string type = AFields.GetFieldValue("Content-Type");
  FContentType = Trim(type.substr(0, type.find(';')));
  // Starts from the message's encoding. Quoted-printable and base64 override it, while 7bit or
  // unknown values leave it. The field list then takes the effective encoding for values decoded
  // later.
  FEncoding = Message()->Encoding();
  const std::string cte = plat::AsciiLowerCase(AFields.GetFieldValue("Content-Transfer-Encoding"));
  if (cte == "quoted-printable") FEncoding = cmQuotedPrintable;
  if (cte == "base64") FEncoding = cmBase64;
  // Data labelled 8bit is kept as received, so a rebuild labels it 8bit again
  // (the message's own Encoding, which new parts and the header follow, stays).
  if (cte == "8bit" && FEncoding == cmNone) FEncoding = cm8Bit;
  AFields.HeaderEncoding = GetEncoding();
  const std::string disp = AFields.GetFieldValue("Content-Disposition");
  FContentDisposition = Trim(disp.substr(0, disp.find(';')));
}

// Takes the line length, ESC handling and effective encoding from the message before encoding.
void TqvMessageBody::PrepareEncoder() {
  const TqvMailMessage* m = Message();
  FEncoder.SetAllowESC(m->AllowESC());
  FEncoder.SetCharsPerLine(m->CharsPerLine());
  FEncoder.SetEncodeMethod(GetEncoding());
}

void TqvMessageBody::AddData(TStream& AStream, int ALineCount) {
  std::unique_ptr<TStream> dest = GetDestinationStream();
  // Sizes are recorded, before BeforeDataAdded trims, only for a body with encoded data and a
  // non-empty stream handed over with lines; a hand-over with 0 lines leaves them.
  if (HasEncodedData() && AStream.Size() > 0 && ALineCount > 0) {
    FEncodedSize = AStream.Size();
    FEncodedLines = ALineCount;
  }
  BeforeDataAdded(AStream);
  // Data taken as it stands keeps a label true to its bytes: 8bit when any
  // byte is, whatever the part said (often nothing, or 7bit).
  if (FEncoding == cmNone && GetEncoding() == cmNone && HasEightBitBytes(AStream)) FEncoding = cm8Bit;
  // Rewound after the 8-bit scan. A null destination, such as an attachment for which no handler
  // gave a stream, still gets its encoding checked, but nothing is decoded.
  AStream.SetPosition(0);
  if (!dest) return;
  DecodeData(AStream, *dest);
  DataAdded(*dest);
}

void TqvMessageBody::BeforeDataAdded(TStream& AStream) {
  // Removes one trailing CRLF, the one the parser adds after the last line; a stream of 0 or 1
  // byte is left alone.
  const int64_t size = AStream.Size();
  if (size <= 1) return;
  char tail[2];
  AStream.SetPosition(size - 2);
  AStream.ReadBuffer(tail, 2);
  if (tail[0] == '\r' && tail[1] == '\n') AStream.SetSize(size - 2);
}

void TqvMessageBody::DataAdded(TStream& AStream) {
  AStream.SetPosition(0);
  Message()->DoDataAdded(this, AStream);
}

void TqvMessageBody::DecodeData(TStream& ASource, TStream& ADestination) {
  // Only meExtractMaximumData lets the encoder go on past errors. After an error, meStop rethrows,
  // and meIgnore starts again from the source's beginning and copies its raw bytes undecoded. Any
  // other mode keeps what was decoded.
  const TqvMessageErrorProcessing mode = Message()->ErrorProcessing();
  FEncoder.SetErrorProcessing(mode == meExtractMaximumData ? epContinue : epStop);
  FEncoder.SetEncodeMethod(GetEncoding());
  try {
    DecodeStreamInPieces(FEncoder, ASource, ADestination);
  } catch (const EqvEncoderError&) {
    if (mode == meStop) throw;
    if (mode == meIgnore) {
      ADestination.SetSize(0);
      ADestination.SetPosition(0);
      ASource.SetPosition(0);
      FEncoder.SetEncodeMethod(cmNone);
      DecodeStreamInPieces(FEncoder, ASource, ADestination);
    }
  }
}

void TqvMessageBody::WriteEncodedData(TqvLineSink& ASink) {
  std::unique_ptr<TStream> source = GetSourceStream();
  if (!source) return;
  PrepareEncoder();
  TqvLineSplitter lines(ASink);
  EncodeStreamToLines(FEncoder, *source, lines, [this](TObject*, int64_t ADone, int64_t ATotal) {
    Message()->DoEncodingProgress(this, ADone, ATotal);
  });
}

void TqvMessageBody::AssignEncodingIfNeed() {
  // Runs only for a body with no effective encoding, outside parsing and loading. The encoder then
  // picks its preferred encoding from the data; nothing happens when there is no source.
  if (GetEncoding() != cmNone || Message()->Parsing() || Message()->Loading()) return;
  std::unique_ptr<TStream> source = GetSourceStream();
  if (!source) return;
  FEncoder.SetAllowESC(Message()->AllowESC());
  FEncoder.SetCharsPerLine(Message()->CharsPerLine());
  FEncoding = FEncoder.GetPreferredEncoding(*source);
}

// ---- text ----

TqvTextBody::TqvTextBody(TqvMessageBodies* AOwner) : TqvMessageBody(AOwner) {
  // Every edit of the lines may pick an encoding first, then marks the message changed.
  FStrings.OnChange = [this](TObject*) {
    AssignEncodingIfNeed();
    Changed();
  };
}

TqvMessageBody* TqvTextBody::AddSameClass(TqvMessageBodies& AList) const { return AList.Add<TqvTextBody>(); }

// The text fields are copied only from another text body, the base fields from any body, all
// within one update.
void TqvTextBody::Assign(const TPersistent& Source) {
  TqvMessageUpdate update(Message());
  if (const auto* src = dynamic_cast<const TqvTextBody*>(&Source)) {
    FStrings.Assign(src->FStrings);
    SetCharSet(src->FCharSet);
  }
  TqvMessageBody::Assign(Source);
}

void TqvTextBody::WriteData(plat::TWriter& AWriter) const {
  // Written before the base data, the same order ReadData uses.
  AWriter.WriteString(FStrings.Text());
  AWriter.WriteString(FCharSet);
  TqvMessageBody::WriteData(AWriter);
}

void TqvTextBody::ReadData(plat::TReader& AReader) {
  FStrings.SetText(AReader.ReadString());
  SetCharSet(AReader.ReadString());
  TqvMessageBody::ReadData(AReader);
}

void TqvTextBody::SetCharSet(const std::string& AValue) {
  if (AssignIfDifferent(FCharSet, AValue)) Changed();
}

std::string TqvTextBody::GetCharSet() const {
  // In a single-part message, the message's charset stands for its text body.
  return Message()->GetIsMultiPartContent() ? FCharSet : Message()->CharSet();
}

void TqvTextBody::Clear() {
  TqvMessageBody::Clear();
  FStrings.Clear();
  SetContentType("text/plain");
  // Stored directly, without a change report.
  FCharSet = Message()->CharSet();
}

void TqvTextBody::AssignBodyHeader(TqvMailHeaderFieldList& AFields) {
  AFields.AddField("Content-Type", ContentType());
  const std::string cs = GetCharSet();
  // A charset parameter is added only when both the content type and a charset are known.
  if (!ContentType().empty() && !cs.empty()) AFields.AddFieldItem("Content-Type", "charset", cs);
  AFields.AddField("Content-Transfer-Encoding", TransferEncodingName(GetEncoding()));
  AFields.AddLines(ExtraFields());
}

void TqvTextBody::ParseBodyHeader(TqvMailHeaderFieldList& AFields) {
  TqvMessageBody::ParseBodyHeader(AFields);
  // An absent charset parameter leaves FCharSet empty; the field list then takes the effective
  // charset for values decoded later.
  FCharSet = AFields.GetItem(AFields.GetFieldValue("Content-Type"), "charset");
  AFields.CharSet = GetCharSet();
}

std::unique_ptr<TStream> TqvTextBody::GetSourceStream() {
  std::string text;
  // Lines are joined with CRLF and the last CRLF is dropped: ["a", "b"] gives "a\r\nb". The text
  // becomes bytes in the body's charset, or in the message's when that is empty.
  for (int i = 0; i < FStrings.Count(); ++i) text += FStrings.Strings(i) + "\r\n";
  if (text.size() > 2) text.resize(text.size() - 2);
  std::string cs = GetCharSet();
  if (cs.empty()) cs = Message()->CharSet();
  const TBytes bytes = TqvTranslator::GetBytes(text, cs);
  return std::make_unique<TStringStream>(std::string(bytes.begin(), bytes.end()));
}

std::unique_ptr<TStream> TqvTextBody::GetDestinationStream() { return std::make_unique<TqvSpoolStream>(); }

void TqvTextBody::DataAdded(TStream& AStream) {
  // An empty stream adds no lines but still raises the message's data-added event.
  if (AStream.Size() > 0) {
    // The whole text, NUL bytes read as blanks: a stray NUL must not cut it short.
    AStream.SetPosition(0);
    TqvStringsUtils lines(FStrings, GetCharSet());
    lines.BatchSize = 1024 * 1024;
    (void)lines.AddTextStream(AStream);
  }
  TqvMessageBody::DataAdded(AStream);
}

// ---- attachment ----

TqvAttachmentBody::TqvAttachmentBody(TqvMessageBodies* AOwner) : TqvMessageBody(AOwner) {}

TqvMessageBody* TqvAttachmentBody::AddSameClass(TqvMessageBodies& AList) const {
  return AList.Add<TqvAttachmentBody>();
}

void TqvAttachmentBody::Assign(const TPersistent& Source) {
  TqvMessageUpdate update(Message());
  if (const auto* src = dynamic_cast<const TqvAttachmentBody*>(&Source)) {
    // The Store functions copy the name and ID without marking the name as the caller's or
    // choosing an encoding; the flag is copied as it was.
    StoreFileName(src->FFileName);
    StoreContentID(src->FContentID);
    FNamedByCaller = src->FNamedByCaller;
  }
  TqvMessageBody::Assign(Source);
}

void TqvAttachmentBody::WriteData(plat::TWriter& AWriter) const {
  // Name, content ID and caller-named flag come before the base data, the order ReadData reads.
  AWriter.WriteString(FFileName);
  AWriter.WriteString(FContentID);
  AWriter.WriteBoolean(FNamedByCaller);
  TqvMessageBody::WriteData(AWriter);
}

void TqvAttachmentBody::ReadData(plat::TReader& AReader) {
  // Stored as they were: no encoding is chosen and no file is opened here.
  StoreFileName(AReader.ReadString());
  StoreContentID(AReader.ReadString());
  FNamedByCaller = AReader.ReadBoolean();
  TqvMessageBody::ReadData(AReader);
}

void TqvAttachmentBody::RegisterFields() {
  TqvMessageBody::RegisterFields();
  // These two are also kept out of the extra fields.
  RegisteredNames().Add("Content-Description");
  RegisteredNames().Add("Content-ID");
}

void TqvAttachmentBody::Clear() {
  TqvMessageBody::Clear();
  FFileName.clear();
  FNamedByCaller = false;
  SetContentType("application/octet-stream");
  FContentID.clear();
}

void TqvAttachmentBody::StoreFileName(const std::string& AValue) {
  // Sets the name with only a change report: no caller-named mark and no encoding choice.
  if (AssignIfDifferent(FFileName, AValue)) Changed();
}

void TqvAttachmentBody::StoreContentID(const std::string& AValue) {
  if (AssignIfDifferent(FContentID, AValue)) Changed();
}

void TqvAttachmentBody::SetFileName(const std::string& AValue) {
  // A name the parser found ("begin 644 <name>") is the mail's, not a file.
  FNamedByCaller = !Message()->Parsing();
  if (FFileName == AValue) return;
  FFileName = AValue;
  {
    FChoosingEncoding = true;
    struct TReset {
      bool& Flag;
      ~TReset() { Flag = false; }
    } reset{FChoosingEncoding};
    AssignEncodingIfNeed();
  }
  Changed();
}

void TqvAttachmentBody::SetContentID(const std::string& AValue) { StoreContentID(AValue); }

TqvEncodeMethod TqvAttachmentBody::GetEncoding() const {
  // The uuencode message format overrides any per-part encoding.
  return Message()->MessageFormat() == mfUUencode ? cmUUEncode : TqvMessageBody::GetEncoding();
}

void TqvAttachmentBody::AssignBodyHeader(TqvMailHeaderFieldList& AFields) {
  // Header values use the name without its path. The extended name* and filename* parameters are
  // added only when header encoding extensions are on. An empty disposition is written as
  // attachment, and a content ID is put in angle brackets.
  const std::string name = ExtractMailFileName(FFileName);
  const bool extended = Message()->UseHeaderEncodingExtensions();
  AFields.AddField("Content-Type", ContentType());
  if (!ContentType().empty() && !FFileName.empty()) {
    AFields.AddParameter("Content-Type", "name", name);
    if (extended) AFields.AddParameter("Content-Type", "name*", name);
  }
  AFields.AddField("Content-Transfer-Encoding", TransferEncodingName(GetEncoding()));
  AFields.AddField("Content-Disposition", ContentDisposition().empty() ? "attachment" : ContentDisposition());
  if (!FFileName.empty()) {
    AFields.AddParameter("Content-Disposition", "filename", name);
    if (extended) AFields.AddParameter("Content-Disposition", "filename*", name);
  }
  if (!FContentID.empty()) AFields.AddField("Content-ID", "<" + FContentID + ">");
  AFields.AddLines(ExtraFields());
}

void TqvAttachmentBody::ParseBodyHeader(TqvMailHeaderFieldList& AFields) {
  TqvMessageBody::ParseBodyHeader(AFields);
  const std::string type = AFields.GetFieldValue("Content-Type");
  const std::string disp = AFields.GetFieldValue("Content-Disposition");
  // The name comes from the first source that gives one: disposition filename*, then filename,
  // then type filename, Content-Description, type name* and name, and for message/rfc822 the inner
  // Subject plus ".eml". A description gets ".dat" unless its fourth-last char is a dot: "Report"
  // becomes "Report.dat" and "a.pdf" stays. A description of 3 chars or fewer is kept as is.
  std::string name = AFields.GetParameter(disp, "filename*");
  if (name.empty()) name = AFields.GetParameter(disp, "filename");
  if (name.empty()) name = AFields.GetParameter(type, "filename");
  if (name.empty()) {
    name = AFields.GetDecodedFieldValue("Content-Description");
    if (!name.empty()) {
      if (name.size() > 3 && name[name.size() - 4] != '.') name += ".dat";
      name = SanitizeFileName(name);
    }
  }
  if (name.empty()) {
    name = AFields.GetParameter(type, "name*");
    if (!name.empty()) name = SanitizeFileName(name);
  }
  if (name.empty()) {
    name = AFields.GetParameter(type, "name");
    if (!name.empty()) name = SanitizeFileName(name);
  }
  if (name.empty() && plat::AsciiSameText(ContentType(), "message/rfc822")) {
    // The embedded message's header starts right after this part's header.
    TqvMailHeaderFieldList inner(AFields.CharSet, AFields.CharsPerLine(), AFields.HeaderEncoding);
    inner.Parse(AFields.HeaderEnd() + 1, AFields.Source());
    const std::string subject = inner.GetDecodedFieldValue("Subject");
    if (!subject.empty()) name = SanitizeFileName(subject + ".eml");
  }
  FFileName = name;
  std::string id = AFields.GetFieldValue("Content-ID");
  // Angle brackets are stripped only as a pair: "<abc@x>" gives "abc@x".
  if (id.size() > 1 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  FContentID = id;
}

std::unique_ptr<TStream> TqvAttachmentBody::GetDestinationStream() {
  // The save handler may supply a stream and rename the file. The name is stored without choosing
  // an encoding, and a null stream makes AddData skip decoding.
  std::unique_ptr<TStream> data;
  bool handled = false;
  std::string name = FFileName;
  Message()->DoSaveAttachment(this, name, data, handled);
  StoreFileName(name);
  return data;
}

std::unique_ptr<TStream> TqvAttachmentBody::GetSourceStream() {
  std::unique_ptr<TStream> data;
  bool handled = false;
  std::string name = FFileName;
  Message()->DoLoadAttachment(this, name, data, handled);
  // A rename by the load handler marks the name as the caller's. A handled request returns the
  // handler's stream, null or not. Otherwise a name taken from the mail has no data and, outside
  // encoding choice, is an error; while choosing, a missing file gives null.
  if (name != FFileName) {
    FFileName = name;
    FNamedByCaller = true;
  }
  if (handled) return data;
  if (!FNamedByCaller) {
    if (FChoosingEncoding) return nullptr;
    throw Exception("Attachment \"" + ExtractMailFileName(FFileName) +
                    "\" has no data: name its file with FileName or give it through OnLoadAttachment");
  }
  if (FChoosingEncoding) {
    try {
      return std::make_unique<TFileStream>(FFileName, fmOpenRead | fmShareDenyWrite);
    } catch (const EFOpenError&) {
      return nullptr;  // no file yet: the encoding is chosen when it is built
    }
  }
  return std::make_unique<TFileStream>(FFileName, fmOpenRead | fmShareDenyWrite);
}

void TqvAttachmentBody::DataAdded(TStream& AStream) {
  // The message is told of the data first, then of the saved attachment, each time with the stream
  // rewound.
  TqvMessageBody::DataAdded(AStream);
  AStream.SetPosition(0);
  Message()->DoAttachmentSaved(this, FFileName, AStream);
}

// ---- image ----

TqvMessageBody* TqvImageBody::AddSameClass(TqvMessageBodies& AList) const { return AList.Add<TqvImageBody>(); }

void TqvImageBody::Clear() {
  // The content type is left empty so SetFileName can derive it from the extension; images default
  // to base64.
  TqvAttachmentBody::Clear();
  SetContentType("");
  SetEncoding(cmBase64);
}

void TqvImageBody::SetFileName(const std::string& AValue) {
  TqvAttachmentBody::SetFileName(AValue);
  if (FileName().empty()) return;
  if (ContentID().empty()) {
    char stamp[40];
    // Locale-independent: the decimal point is always ".".
    const auto res = std::to_chars(stamp, stamp + sizeof stamp, Now(), std::chars_format::general, 15);
    SetContentID(ExtractMailFileName(FileName()) + "@" + std::string(stamp, res.ptr) + "." +
                 std::to_string(plat::Random(1000)));
  }
  if (ContentType().empty()) {
    const std::string& f = FileName();
    const size_t dot = f.find_last_of("./\\:");
    SetContentType("image/" + (dot != std::string::npos && f[dot] == '.' ? f.substr(dot + 1) : std::string()));
  }
}

void TqvImageBody::AssignBodyHeader(TqvMailHeaderFieldList& AFields) {
  const std::string name = ExtractMailFileName(FileName());
  AFields.AddField("Content-Type", ContentType());
  // A disposition is written only when set, but Content-ID always, in angle brackets even when
  // empty.
  if (!ContentType().empty() && !FileName().empty()) AFields.AddParameter("Content-Type", "name", name);
  AFields.AddField("Content-Transfer-Encoding", TransferEncodingName(GetEncoding()));
  if (!ContentDisposition().empty()) {
    AFields.AddField("Content-Disposition", ContentDisposition());
    if (!FileName().empty()) AFields.AddParameter("Content-Disposition", "filename", name);
  }
  AFields.AddField("Content-ID", "<" + ContentID() + ">");
  AFields.AddLines(ExtraFields());
}

void TqvImageBody::ParseBodyHeader(TqvMailHeaderFieldList& AFields) {
  TqvAttachmentBody::ParseBodyHeader(AFields);
  const std::string type = AFields.GetFieldValue("Content-Type");
  // The Content-Type name parameter replaces whatever name the attachment rules found, even when
  // empty. StoreFileName is used, so no content ID or type is derived.
  StoreFileName(AFields.GetParameter(type, "name"));
}

// ---- nested multipart ----

TqvMultipartBody::TqvMultipartBody(TqvMessageBodies* AOwner) : TqvMessageBody(AOwner) {}

TqvMultipartBody::~TqvMultipartBody() = default;

TqvMessageBody* TqvMultipartBody::AddSameClass(TqvMessageBodies& AList) const {
  return AList.Add<TqvMultipartBody>();
}

void TqvMultipartBody::DoCreate() {
  TqvMessageBody::DoCreate();
  // The inner message's body list reports to the outer message and sits one level deeper than this
  // part's list, a depth that CreateBody and ReadProperties check against kMaxMimeDepth.
  FInner = std::make_unique<TqvMailMessage>();
  FInner->Bodies().SetMessage(Message());
  FInner->Bodies().Depth = Owner()->Depth + 1;
}

TqvMessageBodies& TqvMultipartBody::Bodies() const { return FInner->Bodies(); }

std::string TqvMultipartBody::Boundary() const { return FInner->Boundary(); }

void TqvMultipartBody::SetBoundary(const std::string& AValue) {
  FInner->SetBoundary(AValue);
  Changed();
}

void TqvMultipartBody::SetContentSubType(const std::string& AValue) {
  if (AssignIfDifferent(FContentSubType, AValue)) Changed();
}

void TqvMultipartBody::SetContentType(const std::string& AValue) {
  TqvMessageBody::SetContentType(AValue);
  // FInner exists only after DoCreate, so a content type set earlier reaches only the base.
  if (FInner) FInner->SetContentType(AValue);
}

void TqvMultipartBody::Assign(const TPersistent& Source) {
  TqvMessageUpdate update(Message());
  if (const auto* src = dynamic_cast<const TqvMultipartBody*>(&Source)) {
    Bodies().Assign(src->Bodies());
    SetBoundary(src->Boundary());
    SetContentSubType(src->FContentSubType);
  }
  TqvMessageBody::Assign(Source);
}

void TqvMultipartBody::WriteData(plat::TWriter& AWriter) const {
  // Subtype, then the nested list, then the base data; ReadData reads them in the same order.
  AWriter.WriteString(FContentSubType);
  FInner->Bodies().WriteProperties(AWriter);
  TqvMessageBody::WriteData(AWriter);
}

void TqvMultipartBody::ReadData(plat::TReader& AReader) {
  SetContentSubType(AReader.ReadString());
  FInner->Bodies().ReadProperties(AReader);
  TqvMessageBody::ReadData(AReader);
}

void TqvMultipartBody::Clear() {
  TqvMessageBody::Clear();
  FInner->Bodies().Clear();
  SetContentType("multipart/mixed");
  FContentSubType.clear();
  FInner->SetBoundary("");
  SetEncoding(cmNone);
}

void TqvMultipartBody::AssignBodyHeader(TqvMailHeaderFieldList& AFields) {
  // A fresh boundary is generated each time the header is built, and AddEndOfHeader closes the
  // header.
  FInner->SetBoundary(TqvMailMessage::GenerateBoundary());
  AFields.AddField("Content-Type", ContentType());
  if (!ContentType().empty() && !FContentSubType.empty())
    AFields.AddQuotedFieldItem("Content-Type", "type", false, FContentSubType);
  AFields.AddQuotedFieldItem("Content-Type", "boundary", false, FInner->Boundary());
  AFields.AddLines(ExtraFields());
  AFields.AddEndOfHeader();
}

void TqvMultipartBody::ParseBodyHeader(TqvMailHeaderFieldList& AFields) {
  TqvMessageBody::ParseBodyHeader(AFields);
  const std::string type = AFields.GetFieldValue("Content-Type");
  FInner->SetContentType(ContentType());
  FInner->SetBoundary(AFields.GetItem(type, "boundary"));
  FContentSubType = AFields.GetItem(type, "type");
  // A container carries no transfer encoding of its own.
  SetEncoding(cmNone);
}

std::unique_ptr<TStream> TqvMultipartBody::GetSourceStream() {
  TStringList lines;
  TqvStringsLineSink sink(lines);
  FInner->BuildBodies(sink);
  auto out = std::make_unique<TStringStream>();
  // Every line, the last included, ends with CRLF.
  for (int i = 0; i < lines.Count(); ++i) out->WriteString(lines.Strings(i) + "\r\n");
  out->SetPosition(0);
  return out;
}

std::unique_ptr<TStream> TqvMultipartBody::GetDestinationStream() { return std::make_unique<TqvSpoolStream>(); }

void TqvMultipartBody::WriteEncodedData(TqvLineSink& ASink) { FInner->BuildBodies(ASink); }

void TqvMultipartBody::DataAdded(TStream& AStream) {
  TqvStreamLines lines(AStream);
  // The part is parsed as the inner message's bodies. Every nested position, at any depth, is
  // shifted by this part's data start so that it counts from the outer message: inner positions 2
  // and 5 with a data start of 40 become 42 and 45. The encoded line count is the number of lines
  // read.
  FInner->ParseBodies(lines);
  const int start = DataStart();
  ForEachNested(FInner->Bodies(), [start](TqvMessageBody& ABody) {
    ABody.SetPositions(ABody.HeaderStart() + start, ABody.DataStart() + start);
  });
  SetEncodedLines(lines.Count());
}

// ---- the class registry ----

namespace {

template <class T>
class TBodyClass final : public TqvMessageBodyClass {
 public:
  using TqvMessageBodyClass::TqvMessageBodyClass;
  // Adds a new body of kind T to the list; ReadProperties reaches it through the registry.
  TqvMessageBody* AddTo(TqvMessageBodies& AList) const override { return AList.Add<T>(); }
};

// The four body classes, found by name when a body list is read from a stream.
const TBodyClass<TqvTextBody> kTextBodyClass("TqvTextBody");
const TBodyClass<TqvAttachmentBody> kAttachmentBodyClass("TqvAttachmentBody");
const TBodyClass<TqvImageBody> kImageBodyClass("TqvImageBody");
const TBodyClass<TqvMultipartBody> kMultipartBodyClass("TqvMultipartBody");
// Registering these lets plat::GetClass find each body class by the name given above.
const plat::TClassRegistration kTextBodyRegistration(kTextBodyClass);
const plat::TClassRegistration kAttachmentBodyRegistration(kAttachmentBodyClass);
const plat::TClassRegistration kImageBodyRegistration(kImageBodyClass);
const plat::TClassRegistration kMultipartBodyRegistration(kMultipartBodyClass);

}  // namespace
