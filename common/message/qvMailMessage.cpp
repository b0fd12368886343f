/*
 * Builds the MIME text of a TqvMailMessage and keeps the model's lifetime, cached source and
 * change notification. MessageSource and SaveToStream share BuildHeader and BuildBodies, which
 * write into lines or a line sink. BuildHeader makes a fresh boundary before any body is written,
 * and BuildBodies reuses it for every part delimiter. Every setter and watched list goes through
 * Changed, which drops the cached text unless an update, a load or destruction is in progress.
 */
#include "qvMailMessage.h"

#include "AsciiText.h"
#include "MessageLoop.h"
#include "Random.h"
#include "qvMailHeader.h"
#include "qvMessageDkimLink.h"
#include "qvMessageLines.h"
#include "qvTextUtils.h"
#include "qvMailDate.h"

#include <atomic>

using qvtext::Trim;

namespace {

// Indexed by the method's enum value inside TransferEncodingName, so the five entries must stay in
// the enum's order from cmNone to cm8Bit.
constexpr const char* kTransferEncodings[] = {"7bit", "quoted-printable", "base64", "", "8bit"};
// Indexed by TqvMessagePriority (mpLow, mpNormal, mpHigh), so mpNormal gives an empty value here
// and in kXPriority.
constexpr const char* kImportance[] = {"Low", "", "High"};
constexpr const char* kXPriority[] = {"5", "", "1"};
constexpr const char* kPreamble = "This is a multi-part message in MIME format.";

// The separator goes only between items: {"a","b"} with "," gives "a,b", and an empty list gives
// "".
std::string JoinLines(const TStrings& AList, const std::string& ASeparator) {
  std::string out;
  for (int i = 0; i < AList.Count(); ++i) out += (i > 0 ? ASeparator : "") + AList.Strings(i);
  return out;
}

}  // namespace

const char* TransferEncodingName(TqvEncodeMethod AMethod) {
  // Values outside cmNone..cm8Bit give "" instead of reading past the table.
  return AMethod >= cmNone && AMethod <= cm8Bit ? kTransferEncodings[AMethod] : "";
}

TqvMessageUpdate::TqvMessageUpdate(TqvMailMessage* AMessage) : FMessage(AMessage) { FMessage->BeginUpdate(); }
TqvMessageUpdate::~TqvMessageUpdate() { FMessage->EndUpdate(); }

// ---- life ----

TqvMailMessage::TqvMailMessage(TComponent* AOwner)
    : TComponent(AOwner),
      FBodies(std::make_unique<TqvMessageBodies>(this)),
      FDataBuffer(std::make_unique<TqvSpoolStream>()) {
  // One handler shared by the string lists and the address lists, so an edit to any of them drops
  // the cached source through Changed.
  const auto changed = [this](TObject*) { Changed(); };
  FReferences.OnChange = changed;
  FNewsGroups.OnChange = changed;
  FExtraFields.OnChange = changed;
  FToList.OnChanged = changed;
  FCCList.OnChanged = changed;
  FBCCList.OnChanged = changed;
  // Registered field names are matched without regard to case.
  FRegisteredFields.SetCaseSensitive(false);
  FCharsPerLine = 76;
  FAllowESC = false;
  FUseHeaderEncodingExtensions = false;
  FErrorProcessing = meExtractMaximumData;
  RegisterFields();
  ResetProperties();
}

TqvMailMessage::~TqvMailMessage() {
  // Set first so that any Changed reached during teardown returns at once; the bodies are released
  // here while the message they were given is still whole.
  FDestroying = true;
  if (FDkim) FDkim->RemoveFreeNotification(this);
  FBodies.reset();
}

void TqvMailMessage::RegisterFields() {
  for (const char* name :
       {"Content-Type", "Content-Disposition", "Content-Transfer-Encoding", "From", "To", "Cc", "Bcc", "Subject",
        "Date", "Importance", "X-Priority", "X-MSMail-Priority", "X-MimeOLE", "Reply-To",
        "Disposition-Notification-To", "Message-ID", "MIME-Version", "Newsgroups", "References", "List-Unsubscribe"})
    FRegisteredFields.Add(name);
}

void TqvMailMessage::ResetProperties() {
  // Holds one update for the whole reset, so the many setter calls fire a single Changed when the
  // guard leaves scope.
  TqvMessageUpdate update(this);
  FBoundary.clear();
  SetSubject("");
  FFrom.Clear();
  FToList.Clear();
  FCCList.Clear();
  FBCCList.Clear();
  SetPriority(mpNormal);
  SetDate(Now());
  FBodies->Clear();
  SetMessageFormat(mfNone);
  SetContentType("text/plain");
  SetContentSubType("");
  SetMimeOLE("");
  SetMessageID("");
  SetReplyTo("");
  FReferences.Clear();
  FNewsGroups.Clear();
  FExtraFields.Clear();
  SetReadReceiptTo("");
  SetListUnsubscribe("");
  SetContentDisposition("");
  FRawHeader.Clear();
  FBodyStart = 0;
  SetCharSet("iso-8859-1");
  SetEncoding(cmNone);
  SetHeaderEncoding(cmNone);
}

// CharSet is restored before Encoding, so for "iso-2022-jp" the saved encoding replaces the cm8Bit
// that SetCharSet forces.
void TqvMailMessage::Clear() {
  TqvMessageUpdate update(this);
  const std::string charSet = FCharSet;
  const TqvEncodeMethod encoding = FEncoding, headerEncoding = FHeaderEncoding;
  ResetProperties();
  SetCharSet(charSet);
  SetEncoding(encoding);
  SetHeaderEncoding(headerEncoding);
}

// ---- change notification ----

void TqvMailMessage::EndUpdate() {
  if (FUpdateCount > 0) --FUpdateCount;
  // Called even while the count stays above zero; Changed then returns without doing anything.
  Changed();
}

void TqvMailMessage::Changed() {
  if (FDestroying || FLoading || FUpdateCount > 0) return;
  FSourceValid = false;
  // Clearing the text and the valid flag makes the next MessageSource rebuild from the model.
  FSource.Clear();
  DoChanged();
}

void TqvMailMessage::DoChanged() { TComponent::DoChanged(); }

void TqvMailMessage::Loaded() {
  FLoading = false;
  Changed();
}

void TqvMailMessage::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent == FDkim) {
    FDkim = nullptr;
    // Only the cached text is marked stale, with no OnChanged, so the next build comes out without
    // a signature.
    FSourceValid = false;
  }
}

void TqvMailMessage::SetDkim(TqvMessageDkimLink* AValue) {
  if (FDkim == AValue) return;
  // Free notification moves from the old link to the new one, so a destroyed link clears FDkim
  // through Notification.
  if (FDkim) FDkim->RemoveFreeNotification(this);
  FDkim = AValue;
  if (FDkim) FDkim->FreeNotification(this);
  Changed();
}

// ---- events ----

void TqvMailMessage::DoSaveAttachment(TqvAttachmentBody* ABody, std::string& AFileName,
                                      std::unique_ptr<TStream>& AData, bool& Handled) {
  // Each Do method forwards to its handler only when one is assigned; subclasses can override
  // these to step in.
  if (OnSaveAttachment) OnSaveAttachment(this, ABody, AFileName, AData, Handled);
}

void TqvMailMessage::DoLoadAttachment(TqvAttachmentBody* ABody, std::string& AFileName,
                                      std::unique_ptr<TStream>& AData, bool& Handled) {
  if (OnLoadAttachment) OnLoadAttachment(this, ABody, AFileName, AData, Handled);
}

void TqvMailMessage::DoAttachmentSaved(TqvAttachmentBody* ABody, const std::string& AFileName, TStream& AData) {
  if (OnAttachmentSaved) OnAttachmentSaved(this, ABody, AFileName, AData);
}

void TqvMailMessage::DoDataAdded(TqvMessageBody* ABody, TStream& AData) {
  if (OnDataAdded) OnDataAdded(this, ABody, AData);
}

void TqvMailMessage::DoEncodingProgress(TqvMessageBody* ABody, int64_t ABytesProceed, int64_t ATotalBytes) {
  if (OnEncodingProgress) OnEncodingProgress(this, ABody, ABytesProceed, ATotalBytes);
}

// ---- properties ----

void TqvMailMessage::SetDate(TDateTime AValue) {
  // The offset is taken for AValue itself and stored even when the date is unchanged; only the
  // date fires Changed.
  FTimeZone = TimeZoneToDateTime(GetTimeZoneBias(AValue));
  SetValue(FDate, AValue);
}

void TqvMailMessage::SetCharSet(const std::string& AValue) {
  // Matched in any case but stored in lower case; each of the three setters fires Changed on its
  // own unless an update is open.
  if (plat::AsciiSameText(AValue, "iso-2022-jp")) {
    SetText(FCharSet, "iso-2022-jp");
    SetEncoding(cm8Bit);
    SetAllowESC(true);
    return;
  }
  SetText(FCharSet, AValue);
}

bool TqvMailMessage::GetIsMultiPartContent() const {
  if (FBodies->Count() > 1) return true;
  // A nested multipart as the only part still needs the message's boundary.
  if (FBodies->Count() == 1 && dynamic_cast<const TqvMultipartBody*>(FBodies->Items(0))) return true;
  return plat::AsciiLowerCase(FContentType).starts_with("multipart/");
}

TqvEncodeMethod TqvMailMessage::GetHeaderEncoding() const {
  return FHeaderEncoding != cmNone ? FHeaderEncoding : FEncoding;
}

TqvMailHeaderFieldList TqvMailMessage::MakeFieldList() const {
  return TqvMailHeaderFieldList(FCharSet, FCharsPerLine, GetHeaderEncoding());
}

std::string TqvMailMessage::GenerateBoundary() {
  // The fixed-width counter after "_" (which the digits never hold) keeps
  // every boundary of this process distinct and never a prefix of another.
  static std::atomic<uint32_t> counter{0};
  // The tick counts only vary the text; distinctness rests on the counter, so the first boundary
  // ends in "_00000001".
  const auto first = static_cast<int32_t>(plat::GetTickCount());
  const auto second = static_cast<int32_t>(plat::GetTickCount()) / 2;
  return "Mark=_" + std::to_string(first) + std::to_string(second) + std::to_string(plat::Random(1000)) + "_" +
         qvtext::IntToHex(++counter, 8);
}

// ---- building ----

std::string TqvMailMessage::AddressFingerprint() const {
  std::string out = FFrom.GetFullAddress();
  for (const TqvEmailAddressList* list : {&FToList, &FCCList, &FBCCList}) {
    // A newline before each list keeps an address moved from To to Cc from giving the same
    // fingerprint.
    out += '\n';
    for (int i = 0; i < list->Count(); ++i) out += list->Items(i)->GetFullAddress() + '\t';
  }
  return out;
}

const TStrings& TqvMailMessage::MessageSource() {
  // Address items do not report their own edits: compare them instead.
  std::string addresses = AddressFingerprint();
  // The cache is reused only when nothing reported a change and no address item was edited in
  // place.
  if (FSourceValid && addresses == FSourceAddresses) return FSource;
  FSourceValid = false;
  FSource.Clear();
  try {
    BuildLines(FSource);
  } catch (...) {
    // The partly built text is discarded, and FSourceValid stays false.
    FSource.Clear();  // never keep half-built text
    throw;
  }
  FSourceValid = true;
  FSourceAddresses = std::move(addresses);
  return FSource;
}

void TqvMailMessage::BuildLines(TStrings& ALines) {
  FLinesPosition = 0;
  BuildHeader(ALines);
  if (GetIsMultiPartContent() && FMessageFormat != mfUUencode) {
    ALines.Add(kPreamble);
    ALines.Add("");
  }
  // Lines counts only the lines the bodies write, not the header or the preamble: ten body lines
  // give "Lines: 10".
  const int before = ALines.Count();
  TqvStringsLineSink sink(ALines);
  BuildBodies(sink);
  if (FNewsGroups.Count() > 0 && FLinesPosition > 0)
    ALines.Insert(FLinesPosition, "Lines: " + std::to_string(ALines.Count() - before));
  if (FDkim) FDkim->Sign(ALines);
}

void TqvMailMessage::SaveToStream(TStream& AStream) {
  TqvStreamLineSink sink(AStream);
  // Both the Lines field and the signature need the whole text first, so this path builds and
  // caches it.
  if (FNewsGroups.Count() > 0 || FDkim) {
    // The line count and the signature need the whole text first.
    const TStrings& lines = MessageSource();
    for (int i = 0; i < lines.Count(); ++i) sink.AddLine(lines.Strings(i));
  } else {
    TStringList header;
    // No Lines field is inserted on this path, so the recorded position is only reset.
    FLinesPosition = 0;
    BuildHeader(header);
    for (int i = 0; i < header.Count(); ++i) sink.AddLine(header.Strings(i));
    if (GetIsMultiPartContent() && FMessageFormat != mfUUencode) {
      sink.AddLine(kPreamble);
      sink.AddLine("");
    }
    BuildBodies(sink);
  }
  sink.Flush();
}

void TqvMailMessage::BuildHeader(TStrings& ALines) {
  // Each header build takes a new boundary, which BuildBodies then uses for every delimiter.
  FBoundary = GenerateBoundary();
  TqvMailHeaderFieldList f = MakeFieldList();
  f.Parse(ALines.Count(), &ALines);
  // A message ID is one token: folding would put a TAB inside it.
  f.AddUnfoldedField("Message-ID", FMessageID);
  f.AddEncodedAddressField("From", FFrom.GetFullAddress());
  f.AddEncodedAddressField("Reply-To", FReplyTo);
  f.AddField("Newsgroups", JoinLines(FNewsGroups, ","));
  f.AddField("References", JoinLines(FReferences, " "));
  f.AddAddressListField("To", FToList);
  f.AddAddressListField("Cc", FCCList);
  f.AddAddressListField("Bcc", FBCCList);
  f.AddEncodedField("Subject", FSubject);
  f.AddField("Date", DateTimeToMailTime(FDate));
  // Recorded after Date so that a later Lines field lands right after it.
  FLinesPosition = ALines.Count();
  if (FMessageFormat != mfUUencode) f.AddField("MIME-Version", "1.0");
  AssignContentType(f);
  f.AddField("Content-Disposition", FContentDisposition);
  if (!GetIsMultiPartContent()) {
    TqvEncodeMethod method = FEncoding;
    // With no message encoding, a single-part message takes the transfer encoding of its only
    // body.
    if (method == cmNone && FBodies->Count() == 1) method = FBodies->Items(0)->GetEncoding();
    f.AddField("Content-Transfer-Encoding", TransferEncodingName(method));
  }
  f.AddField("Importance", kImportance[FPriority]);
  f.AddField("X-Priority", kXPriority[FPriority]);
  f.AddField("X-MimeOLE", FMimeOLE);
  f.AddEncodedAddressField("Disposition-Notification-To", FReadReceiptTo);
  f.AddUnfoldedField("List-Unsubscribe", FListUnsubscribe);
  f.AddLines(FExtraFields);
  f.AddEndOfHeader();
}

void TqvMailMessage::AssignContentType(TqvMailHeaderFieldList& AFields) {
  // Uuencoded messages carry no Content-Type at all.
  if (FMessageFormat == mfUUencode) return;
  std::string type = Trim(FContentType);
  if (GetIsMultiPartContent()) {
    // Parts need a multipart type, whatever single-part type was left set.
    if (!plat::AsciiLowerCase(type).starts_with("multipart/")) type = "multipart/mixed";
    AFields.AddField("Content-Type", type);
    AFields.AddQuotedFieldItem("Content-Type", "type", false, FContentSubType);
    AFields.AddQuotedFieldItem("Content-Type", "boundary", false, FBoundary);
  } else {
    // An empty or blank type falls back to "text/plain", and only single-part messages get a
    // charset.
    AFields.AddField("Content-Type", type.empty() ? "text/plain" : type);
    AFields.AddFieldItem("Content-Type", "charset", FCharSet);
  }
}

void TqvMailMessage::BuildBodies(TqvLineSink& ASink) {
  // Makes a boundary when BuildBodies is called on its own, without a header build first.
  if (FBoundary.empty()) FBoundary = GenerateBoundary();
  const bool uu = FMessageFormat == mfUUencode;
  const bool multi = GetIsMultiPartContent();
  TqvMailMessage* settings = FBodies->Message();
  for (int i = 0; i < FBodies->Count(); ++i) {
    TqvMessageBody* body = FBodies->Items(i);
    const auto* attachment = dynamic_cast<TqvAttachmentBody*>(body);
    if (!uu && multi) {
      ASink.AddLine("--" + FBoundary);
      TStringList header;
      // Each part header is built with the field-list settings of the message that FBodies
      // reports.
      TqvMailHeaderFieldList f = settings->MakeFieldList();
      f.Parse(0, &header);
      body->AssignBodyHeader(f);
      for (int k = 0; k < header.Count(); ++k) ASink.AddLine(header.Strings(k));
      ASink.AddLine("");
    }
    // Uuencoded attachments are framed by "begin 644 name" and "end" instead of MIME part headers.
    if (uu && attachment) ASink.AddLine("begin 644 " + ExtractMailFileName(attachment->FileName()));
    body->WriteEncodedData(ASink);
    if (uu && attachment) ASink.AddLine("end");
    // A blank line ends each body of a multipart message, before the next delimiter.
    if (multi) ASink.AddLine("");
  }
  // The closing delimiter is the boundary with "--" added on both sides.
  if (!uu && multi) ASink.AddLine("--" + FBoundary + "--");
}
