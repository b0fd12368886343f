// The published surface of the protocol layer, called through the public
// headers as a library user would: the command framework's formatted reply,
// and the setters of the servers and their stores, which store only a
// different value and then fire OnChanged.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SessionDriver.h"
#include "StringList.h"
#include "TestSupport.h"
#include "qvImap4FileHandler.h"
#include "qvImap4Server.h"
#include "qvPop3FileHandler.h"
#include "qvPop3Server.h"
#include "qvSmtpServer.h"
#include "qvTcpCommandServer.h"

namespace {

// Adds nothing to the base connection; it only gives CreateDefaultConnection a concrete type to
// make.
class TFormatConnection : public TqvCommandConnection {};

// SIZE answers with a formatted reply; BAD with a format its arguments do not fit.
class TFormatServer : public TqvTcpCommandServer {
 protected:
  TqvUserConnectionPtr CreateDefaultConnection() override { return std::make_shared<TFormatConnection>(); }
  void AddCommands() override {
    Commands().AddCommand(std::make_unique<TqvTcpCommandFunc>(
        "SIZE", [this](TqvCommandConnection* c, TqvTcpCommandParams* p) {
          // Trace of the expected reply: %s takes "box", %d takes 1234567, %.4d pads -7 to
          // "-0007", and %% gives a literal percent sign.
          SendResponseFmt(c, p->Command, "250 %s is %d octets (%.4d%%)", {p->Params, 1234567, -7});
        }));
    Commands().AddCommand(
        std::make_unique<TqvTcpCommandFunc>("BAD", [this](TqvCommandConnection* c, TqvTcpCommandParams* p) {
          try {
            // A string given to %d makes SendResponseFmt throw EConvertError. The handler catches
            // it and sends its own refusal, so nothing from the bad format reaches the client or
            // OnSendResponse.
            SendResponseFmt(c, p->Command, "250 %d", {p->Params});
          } catch (const EConvertError&) {
            SendResponse(c, p->Command, "500 refused");
          }
        }));
  }
  // With unknown commands given no info and command errors dropped, the server answers only
  // through the two commands above.
  std::unique_ptr<TqvTcpCommandInfo> CreateUnknownCommandInfo(TqvTcpCommandParams*) override { return nullptr; }
  void DoCommandError(TqvCommandConnection*, TqvTcpCommandParams*, const std::exception&) override {}
};

// The setters the POP3 and IMAP4 servers share, beside the command server's:
// the login mode (AOne, or ATwo where it is AOne already), the SASL
// mechanisms, the account list's case rule and the host name.
template <class TServer, class TMode>
std::vector<testsupport::TSetterCase> ProtocolServerCases(TServer& s, TMode AOne, TMode ATwo) {
  // Each case is a name, a call that stores the value already held, and a call that stores a
  // different one. UseAuth swaps AOne and ATwo, so its second call differs from the current mode
  // whichever of the two is set. SaslFlags flips its lowest bit, and the case rule is negated.
  return {
      {"UseAuth", [&s] { s.SetUseAuth(s.UseAuth()); },
       [&s, AOne, ATwo] { s.SetUseAuth(s.UseAuth() == AOne ? ATwo : AOne); }},
      {"SaslFlags", [&s] { s.SetSaslFlags(s.SaslFlags()); },
       [&s] { s.SetSaslFlags(static_cast<TqvServerSaslFlags>(s.SaslFlags() ^ 1)); }},
      {"CaseInsensitive", [&s] { s.SetCaseInsensitive(s.UserAccounts().CaseInsensitive()); },
       [&s] { s.SetCaseInsensitive(!s.UserAccounts().CaseInsensitive()); }},
      {"HostName", [&s] { s.SetHostName(s.HostName()); }, [&s] { s.SetHostName(s.HostName() + "x"); }},
  };
}

// A string-list property: the list it holds, then that list with one more
// entry. AScratch keeps the copy the setter is given.
testsupport::TSetterCase ListCase(const char* AName, std::function<TStrings&()> AGet,
                                  std::function<void(const TStrings&)> ASet, TStringList& AScratch) {
  // Both calls first copy the property into AScratch, so the setter gets a list other than the one
  // it holds. The second call appends "X-" plus the old count; a list of two entries gains "X-2".
  // AScratch is captured by reference and must outlive the cases.
  return {AName,
          [=, &AScratch] {
            AScratch.Assign(AGet());
            ASet(AScratch);
          },
          [=, &AScratch] {
            AScratch.Assign(AGet());
            AScratch.Add("X-" + std::to_string(AScratch.Count()));
            ASet(AScratch);
          }};
}

}  // namespace

TEST(PublishedMailServer, SendResponseFmtSendsTheFormattedReplyAsSendResponseDoes) {
  TFormatServer server;
  std::string logged;
  server.OnSendResponse = [&logged](TObject*, TqvCommandConnection*, const std::string& cmd, const std::string& r) {
    logged += cmd + ": " + r + "\n";
  };
  testsupport::TMemorySession s(server);
  // Both commands are pipelined in one send, and their replies must come back in order.
  s.Send("SIZE box\r\nBAD x\r\n");
  EXPECT_EQ(s.TakeOutput(), "250 box is 1234567 octets (-0007%)\r\n500 refused\r\n");
  // OnSendResponse sees the formatted reply just as it sees a plain SendResponse, command name
  // included.
  EXPECT_EQ(logged, "SIZE: 250 box is 1234567 octets (-0007%)\nBAD: 500 refused\n");

  // %s takes a C string as well as a std::string.
  EXPECT_EQ(FormatResponse("%s-%s", {"a", std::string("b")}), "a-b");
  // Each of these must throw: too few arguments, too many, an unsupported %x, a lone % at the end,
  // and an int given to %s. The unary + turns each captureless lambda into a function pointer, so
  // the list has one element type.
  for (auto bad : {+[] { (void)FormatResponse("%s %s", {"one"}); }, +[] { (void)FormatResponse("%s", {"a", "b"}); },
                   +[] { (void)FormatResponse("%x", {1}); }, +[] { (void)FormatResponse("50%", {}); },
                   +[] { (void)FormatResponse("%s", {5}); }})
    EXPECT_THROW(bad(), EConvertError);
}

TEST(PublishedMailServer, CommandServerSettersNotifyOnlyAChange) {
  TqvPop3Server s;  // any command server
  // In each case the first call stores the current value, and the second stores a value that
  // differs from it.
  testsupport::ExpectSettersNotify(
      s, {
             {"MaxDataSize", [&] { s.SetMaxDataSize(s.MaxDataSize()); },
              [&] { s.SetMaxDataSize(s.MaxDataSize() + 1); }},
             {"SpoolThreshold", [&] { s.SetSpoolThreshold(s.SpoolThreshold()); },
              [&] { s.SetSpoolThreshold(s.SpoolThreshold() + 1); }},
             {"CharSet", [&] { s.SetCharSet(s.CharSet()); }, [&] { s.SetCharSet(s.CharSet() + "x"); }},
             {"LoginFailureDelay", [&] { s.SetLoginFailureDelay(s.LoginFailureDelay()); },
              [&] { s.SetLoginFailureDelay(s.LoginFailureDelay() + 1); }},
             {"MaxLoginFailures", [&] { s.SetMaxLoginFailures(s.MaxLoginFailures()); },
              [&] { s.SetMaxLoginFailures(s.MaxLoginFailures() + 1); }},
         });
}

TEST(PublishedMailServer, Imap4ServerAndStoreSettersNotifyOnlyAChange) {
  TqvImap4Server s;
  TStringList caps;
  // imUseSASL and imUseBoth are the two modes the UseAuth case swaps between.
  auto cases = ProtocolServerCases(s, imUseSASL, imUseBoth);
  cases.push_back(ListCase(
      "Capabilities", [&s]() -> TStrings& { return s.Capabilities(); },
      [&s](const TStrings& v) { s.SetCapabilities(v); }, caps));
  // The separator toggles between '/' and '.', so the new value always differs from the current
  // one.
  cases.push_back({"MailBoxSeparator", [&] { s.SetMailBoxSeparator(s.MailBoxSeparator()); },
                   [&] { s.SetMailBoxSeparator(s.MailBoxSeparator() == '/' ? '.' : '/'); }});
  testsupport::ExpectSettersNotify(s, cases);
  // The IMAP4 store's path and name properties change by appending "x/" or "x".
  TqvImap4FileHandler store;
  testsupport::ExpectSettersNotify(
      store, {
                 {"MailBoxDir", [&] { store.SetMailBoxDir(store.MailBoxDir()); },
                  [&] { store.SetMailBoxDir(store.MailBoxDir() + "x/"); }},
                 {"MailBoxInfoFile", [&] { store.SetMailBoxInfoFile(store.MailBoxInfoFile()); },
                  [&] { store.SetMailBoxInfoFile(store.MailBoxInfoFile() + "x"); }},
                 {"MessagesInfoFile", [&] { store.SetMessagesInfoFile(store.MessagesInfoFile()); },
                  [&] { store.SetMessagesInfoFile(store.MessagesInfoFile() + "x"); }},
                 {"SharedFolders", [&] { store.SetSharedFolders(store.SharedFolders()); },
                  [&] { store.SetSharedFolders(store.SharedFolders() + "x"); }},
             });
}

TEST(PublishedMailServer, Pop3ServerAndStoreSettersNotifyOnlyAChange) {
  TqvPop3Server s;
  TStringList help;
  // pmUseSASL and pmUseBoth are the POP3 modes the UseAuth case swaps between.
  auto cases = ProtocolServerCases(s, pmUseSASL, pmUseBoth);
  cases.push_back(ListCase(
      "HelpText", [&s]() -> TStrings& { return s.HelpText(); }, [&s](const TStrings& v) { s.SetHelpText(v); }, help));
  testsupport::ExpectSettersNotify(s, cases);
  // The POP3 store has only its mailbox directory among these setters.
  TqvPop3FileHandler store;
  testsupport::ExpectSettersNotify(store, {
                                              {"MailBoxDir", [&] { store.SetMailBoxDir(store.MailBoxDir()); },
                                               [&] { store.SetMailBoxDir(store.MailBoxDir() + "x/"); }},
                                          });
}

TEST(PublishedMailServer, SmtpServerSettersNotifyOnlyAChange) {
  // For SMTP, UseAuth is a bool and is negated, instead of swapping between two modes.
  TqvSmtpServer s;
  TStringList lines;
  // AList with one more line.
  const auto changedList = [&lines](const TStrings& AList) -> const TStrings& {
    lines.Assign(AList);
    lines.Add("X-" + std::to_string(lines.Count()));
    return lines;
  };
  testsupport::ExpectSettersNotify(
      s, {
             {"UseAuth", [&] { s.SetUseAuth(s.UseAuth()); }, [&] { s.SetUseAuth(!s.UseAuth()); }},
             {"SaslFlags", [&] { s.SetSaslFlags(s.SaslFlags()); },
              [&] { s.SetSaslFlags(static_cast<TqvServerSaslFlags>(s.SaslFlags() ^ 1)); }},
             {"CaseInsensitive", [&] { s.SetCaseInsensitive(s.UserAccounts().CaseInsensitive()); },
              [&] { s.SetCaseInsensitive(!s.UserAccounts().CaseInsensitive()); }},
             {"MaxRecipients", [&] { s.SetMaxRecipients(s.MaxRecipients()); },
              [&] { s.SetMaxRecipients(s.MaxRecipients() + 1); }},
             {"HelpText",
              [&] {
                // Copying into lines first means the unchanged call passes an equal list, not the
                // server's own object.
                lines.Assign(s.HelpText());
                s.SetHelpText(lines);
              },
              [&] { s.SetHelpText(changedList(s.HelpText())); }},
             {"Extensions",
              [&] {
                lines.Assign(s.Extensions());
                s.SetExtensions(lines);
              },
              [&] { s.SetExtensions(changedList(s.Extensions())); }},
             {"HostName", [&] { s.SetHostName(s.HostName()); }, [&] { s.SetHostName(s.HostName() + "x"); }},
         });
}
