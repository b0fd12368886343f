#include "VxMailComponents.h"

#include "StringList.h"

namespace vxservice {

namespace {

// Room for a worker per busy session: a worker that answered a command waits
// a moment on that session for the next one, and only while one is spare.
constexpr int kMailWorkers = 64;

// The IMAP4 pool is fixed at this size (see MakeImap4Server).
constexpr int kImapWorkers = 12;

}  // namespace

std::unique_ptr<TqvSmtpServer> MakeSmtpServer() {
  auto s = std::make_unique<TqvSmtpServer>();
  s->SetName("qvSmtpServer1");
  s->SetServerName("Quorvin Mail Kit SMTP service");
  s->SetMaxDataSize(-1);
  TStringList help;
  help.Add("Commands Supported:");
  help.Add("HELO EHLO AUTH HELP QUIT MAIL NOOP RSET RCPT DATA STARTTLS");
  s->SetHelpText(help);
  s->SetMaxThreadCount(kMailWorkers);
  return s;
}

std::unique_ptr<TqvPop3Server> MakePop3Server() {
  auto s = std::make_unique<TqvPop3Server>();
  s->SetName("qvPop3Server1");
  s->SetServerName("Quorvin Mail Kit POP3 service");
  s->SetMaxDataSize(-1);
  TStringList help;
  for (const char* line : {"Valid commands:", "USER,", "PASS,", "APOP,", "AUTH,", "QUIT,", "NOOP,", "HELP,", "STAT,",
                           "RETR,", "TOP,", "DELE,", "RSET,", "LIST,", "UIDL,", "STLS"})
    help.Add(line);
  s->SetHelpText(help);
  s->SetMaxThreadCount(kMailWorkers);
  return s;
}

std::unique_ptr<TqvImap4Server> MakeImap4Server() {
  auto s = std::make_unique<TqvImap4Server>();
  s->SetName("qvImap4Server1");
  s->SetServerName("Quorvin Mail Kit IMAP4 service");
  s->SetMaxDataSize(-1);
  TStringList capabilities;
  for (const char* word : {"IMAP4rev1", "NAMESPACE", "AUTH=CRAM-MD5"}) capabilities.Add(word);
  s->SetCapabilities(capabilities);
  // A fixed set of workers: the pool neither frees nor makes threads as the
  // load moves, and other sessions' commands run while one waits for a
  // STORE's fsync.
  s->SetMinThreadCount(kImapWorkers);
  s->SetMaxThreadCount(kImapWorkers);
  return s;
}

std::unique_ptr<TqvImap4FileHandler> MakeImap4FileHandler() {
  auto h = std::make_unique<TqvImap4FileHandler>();
  h->SetMailBoxInfoFile("imap.dat");
  h->SetMessagesInfoFile("messages.dat");
  return h;
}

}  // namespace vxservice
