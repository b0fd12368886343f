/*
 * Reads and writes settings.ini for the settings half of the data module. LoadSettings fills the
 * public strings, falling back to defaults per key or for a missing file, and records a read error
 * and any missing server section. It then hands the section list to LoadAccounts, which rebuilds
 * UserAccounts from the USERn sections and keeps the first problem it finds. SaveSettings refuses
 * to write while either problem stands, unless the caller overrides the accounts one, and clears
 * both problems once the file is written. DataModuleCreate must create UserAccounts before
 * LoadSettings runs, since LoadAccounts clears that list.
 */
#include "dmVxMailServersSettingsU.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "AsciiText.h"
#include "Decimal.h"
#include "IniFile.h"
#include "ProgramPath.h"
#include "SysError.h"
#include "TextTrim.h"
#include "qvLogger.h"

namespace {

// "USERn" with n decimal without leading zeros (the names the reader asks for).
bool UserSectionNumber(const std::string& name, int& n) {
  // Sizes 5 to 14 allow "USER" plus one to ten digits, enough for any int; "USER" alone or "USERS"
  // fails here or in the parse.
  if (name.size() < 5 || name.size() > 14 || !plat::AsciiStartsWith(name, "USER")) return false;
  std::string digits = name.substr(4);
  // "USER07" is refused but "USER0" passes, so each number has exactly one section name.
  if (digits.size() > 1 && digits[0] == '0') return false;
  // On failure n keeps its old value, so callers must check the result.
  const std::optional<int> v = plat::ParseDecimal<int>(digits);
  if (v) n = *v;
  return v.has_value();
}

}  // namespace

bool TryStrToInt(const std::string& Text, int& Value) {
  // A leading sign is accepted here; callers that need a count or number of seconds reject
  // negatives themselves.
  const std::optional<int> v = plat::ParseDecimal<int>(Text, plat::TDecimalSign::PlusOrMinus);
  if (v) Value = *v;
  return v.has_value();
}

bool ParseRetryWaits(const std::string& Text, std::vector<int>& AWaits) {
  std::vector<int> waits;
  size_t from = 0;
  for (;;) {
    const size_t comma = Text.find(',', from);
    int v;
    // When no comma is left, comma is npos and substr takes the rest of the text, so "60, 300"
    // yields {60, 300}; a negative item fails the whole list.
    if (!TryStrToInt(plat::Trim(Text.substr(from, comma - from)), v) || v < 0) return false;
    waits.push_back(v);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  // AWaits is assigned only after every item has passed, so a failed parse leaves the caller's
  // vector as it was.
  AWaits = std::move(waits);
  return true;
}

TdmVxMailServersSettings::TdmVxMailServersSettings()
    : TdmVxMailServersSettings(plat::ProgramFolder(), plat::ProgramPath()) {}

TdmVxMailServersSettings::TdmVxMailServersSettings(std::string ProgramFolder, std::string ProgramPath)
    : FProgramFolder(plat::IncludeTrailingPathDelimiter(ProgramFolder)), FProgramPath(std::move(ProgramPath)) {}

TdmVxMailServersSettings::~TdmVxMailServersSettings() = default;

void TdmVxMailServersSettings::DataModuleCreate() {
  UserAccounts = std::make_unique<TqvMailUserAccountList>();
  TqvLogger::Instance()->SetLogFile(GetLogFile());
  LoadSettings();
}

std::string TdmVxMailServersSettings::GetLogFile() const { return plat::ChangeFileExt(FProgramPath, ".log"); }

std::string TdmVxMailServersSettings::GetSettingsFile() const { return FProgramFolder + "settings.ini"; }

std::string TdmVxMailServersSettings::ResolveFolder(const std::string& Value, const char* DefaultName) const {
  if (Value.empty()) return FProgramFolder + DefaultName;
  // An absolute path is used as given; "spool" becomes the program folder plus "spool".
  if (Value[0] == '/') return Value;
  return FProgramFolder + Value;
}

void TdmVxMailServersSettings::LoadSettings() {
  plat::TIniFile ini(GetSettingsFile());
  FSectionsProblem.clear();
  FAccountsProblem.clear();
  // The error is recorded before the Exists test, so SaveSettings sees it whichever branch loads.
  FSettingsErrorCode = ini.ReadError();
  FSettingsError = FSettingsErrorCode == 0 ? std::string()
                                           : "Cannot read settings file \"" + GetSettingsFile() +
                                                 "\": " + plat::SysErrorMessage(FSettingsErrorCode);
  // A missing file takes all defaults and returns before the section and account checks, so both
  // problems stay empty.
  if (!ini.Exists()) {
    RelayDir = FProgramFolder + "RelayQueue";
    BadDir = FProgramFolder + "Bad";
    MailboxDir = FProgramFolder + "MailBox";
    RelayInterval = "5000";
    SmtpPort = "25";
    DnsServer = "127.0.0.1";
    RetryWaits = kDefaultRetryWaits;
    GiveUpAge = std::to_string(kDefaultGiveUpAge);
    Pop3Port = "110";
    ImapPort = "143";
    return;
  }
  RelayInterval = std::to_string(ini.ReadInteger("SMTP", "RelayInterval", 5000));
  SmtpPort = std::to_string(ini.ReadInteger("SMTP", "Port", 25));
  DnsServer = ini.ReadString("SMTP", "DnsServer", "");
  RelayDir = ini.ReadString("SMTP", "RelayDir", FProgramFolder + "RelayQueue");
  BadDir = ini.ReadString("SMTP", "BadDir", FProgramFolder + "Bad");
  RetryWaits = ini.ReadString("SMTP", "RetryWaits", kDefaultRetryWaits);
  std::vector<int> waits;
  // An invalid list such as "60,x" is replaced by the default text, so RetryWaits never holds a
  // list ApplySettings would reject.
  if (!ParseRetryWaits(RetryWaits, waits)) RetryWaits = kDefaultRetryWaits;
  const int giveUp = ini.ReadInteger("SMTP", "GiveUpAge", kDefaultGiveUpAge);
  // A negative age falls back to the five-day default.
  GiveUpAge = std::to_string(giveUp < 0 ? kDefaultGiveUpAge : giveUp);
  MailboxDir = ini.ReadString("MAILBOX", "MailboxDir", FProgramFolder + "MailBox");
  Pop3Port = std::to_string(ini.ReadInteger("POP3", "Port", 110));
  ImapPort = std::to_string(ini.ReadInteger("IMAP", "Port", 143));

  const std::vector<std::string> sections = ini.ReadSections();
  const std::string where = "Settings file \"" + GetSettingsFile() + "\": ";
  // An empty file is all defaults; one with sections names each server's.
  for (const char* name : {"SMTP", "POP3", "IMAP"})
    if (!sections.empty() && FSectionsProblem.empty() && !ini.SectionExists(name))
      FSectionsProblem = where + "no [" + name + "] section";
  LoadAccounts(ini, sections, where);
}

void TdmVxMailServersSettings::LoadAccounts(const plat::TIniFile& AIni, const std::vector<std::string>& ASections,
                                            const std::string& AWhere) {
  UserAccounts->Clear();
  // -1 means no USERn section was found, so highest + 1 is 0 accounts.
  int highest = -1;
  for (const auto& section : ASections) {
    int n;
    if (UserSectionNumber(section, n)) highest = std::max(highest, n);
  }
  // Accounts are never dropped without a word: when the file names more than
  // can be read, what could be read is loaded and the problem kept.
  int count = 0;
  if (AIni.ValueExists("USERS", "Count")) {
    const std::string text = AIni.ReadString("USERS", "Count", "");
    if (!TryStrToInt(text, count) || count < 0) {
      FAccountsProblem = AWhere + "[USERS] Count \"" + text + "\" is not a number of accounts";
      // With USER0 to USER3 present, an unreadable Count loads 4 accounts.
      count = highest + 1;
    }
  } else if (highest >= 0) {
    FAccountsProblem = AWhere + "[USERS] has no Count, but [USER" + std::to_string(highest) + "] exists";
    count = highest + 1;
  }
  for (int i = 0; i < count; ++i) {
    const std::string section = "USER" + std::to_string(i);
    if (!AIni.SectionExists(section)) {
      if (FAccountsProblem.empty())
        FAccountsProblem =
            AWhere + "[USERS] Count is " + std::to_string(count) + ", but there is no [" + section + "] section";
      // The first missing USERn ends the read, and any higher sections are ignored.
      break;
    }
    if (!AIni.ValueExists(section, "UserName")) {
      if (FAccountsProblem.empty()) FAccountsProblem = AWhere + "[" + section + "] has no UserName";
      // A section without UserName is skipped but later ones are still read, so list indexes can
      // differ from section numbers.
      continue;
    }
    TqvMailUserAccountItem* item = UserAccounts->Add();
    item->SetDisplayName(AIni.ReadString(section, "DisplayName", ""));
    item->SetUserName(AIni.ReadString(section, "UserName", ""));
    item->SetPassword(AIni.ReadString(section, "Password", ""));
    // The address is the user name itself.
    item->SetEmail(item->UserName());
  }
}

const std::string& TdmVxMailServersSettings::SettingsProblem() const {
  // The accounts problem wins because it is the one SaveSettings refuses over.
  return FAccountsProblem.empty() ? FSectionsProblem : FAccountsProblem;
}

void TdmVxMailServersSettings::SaveSettings(bool AOverIncompleteAccounts) {
  auto toInt = [](const std::string& s, int def) {
    int v;
    return TryStrToInt(s, v) ? v : def;
  };
  // Defaults in place of a file that could not be read must never replace it.
  if (FSettingsErrorCode != 0) throw EOSError(FSettingsErrorCode, FSettingsError);
  // Nor may accounts the list lacks vanish from the file unasked.
  if (!FAccountsProblem.empty() && !AOverIncompleteAccounts) throw Exception(FAccountsProblem);
  plat::TIniFile ini(GetSettingsFile());
  // The file holds passwords, so only its owner may read it.
  ini.OwnerOnly = true;
  ini.WriteInteger("SMTP", "RelayInterval", toInt(RelayInterval, 5000));
  ini.WriteInteger("SMTP", "Port", toInt(SmtpPort, 25));
  ini.WriteString("SMTP", "DnsServer", DnsServer);
  ini.WriteString("SMTP", "RelayDir", RelayDir);
  ini.WriteString("SMTP", "BadDir", BadDir);
  std::vector<int> waits;
  // An invalid list is written as the default text rather than saved as is.
  ini.WriteString("SMTP", "RetryWaits", ParseRetryWaits(RetryWaits, waits) ? RetryWaits : kDefaultRetryWaits);
  ini.WriteInteger("SMTP", "GiveUpAge", toInt(GiveUpAge, kDefaultGiveUpAge));
  ini.WriteString("MAILBOX", "MailboxDir", MailboxDir);
  ini.WriteInteger("POP3", "Port", toInt(Pop3Port, 110));
  ini.WriteInteger("IMAP", "Port", toInt(ImapPort, 143));
  // Without a list, Count 0 is written.
  int count = UserAccounts ? UserAccounts->Count() : 0;
  ini.WriteInteger("USERS", "Count", count);
  for (int i = 0; i < count; ++i) {
    const TqvMailUserAccountItem* item = UserAccounts->Items(i);
    std::string section = "USER" + std::to_string(i);
    ini.WriteString(section, "DisplayName", item->DisplayName());
    ini.WriteString(section, "UserName", item->UserName());
    ini.WriteString(section, "Password", item->Password());
  }
  // The file is written only here; if this throws, both problems are kept.
  ini.UpdateFile();
  // The file now holds every server's section and the accounts shown.
  FSectionsProblem.clear();
  FAccountsProblem.clear();
}
