// The command table's dispatcher: state and TLS checks before a handler runs,
// masking of the log by each entry's flags, and the SASL mechanism choice the
// protocol servers share. Sessions run over memory streams.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TestSockets.h"
#include "qvServerSasl.h"
#include "qvTcpCommandServer.h"

namespace {

// FState starts at 0 and only CmdOpen raises it, to 1. The replies in the first test show that the
// dispatcher's state check follows this value.
class TTableConnection : public TqvCommandConnection {
 public:
  [[nodiscard]] unsigned State() const { return FState.load(); }
  std::atomic<unsigned> FState{0};
};

// OPEN (state 0, to state 1), READ (state 1, needs TLS), PEEK (states 0 and
// 1, needs TLS, takes "{data}" as a data line of its own), and commands of
// every state that only answer, flagged for the log.
class TTableServer : public TqvTcpCommandServer {
 public:
  TTableServer() {
    // Every line that reaches the server is logged, refused commands and data lines included, as
    // the masked command, a space, then the masked parameters. A READ with no parameters is
    // therefore logged as "READ " with a trailing blank. The lock is needed because the tests read
    // Log from their own thread.
    OnReceiveCommand = [this](TObject*, TqvCommandConnection*, TqvTcpCommandParams* p) {
      std::scoped_lock lock(Mutex);
      Log.push_back(MaskedCommand(*p) + " " + MaskedParams(*p));
    };
  }
  // Stop runs in the destructor body, while Mutex and Log still exist; members are destroyed only
  // after the body returns.
  ~TTableServer() override { Stop(); }

  // MustSwitchToTlsFirst reads this flag, and the first test changes it before each step. Commands
  // without cfNeedsTls still run while it is set.
  std::atomic<bool> RequireTls{false};
  std::mutex Mutex;
  std::vector<std::string> Log;

 protected:
  TqvUserConnectionPtr CreateDefaultConnection() override { return std::make_shared<TTableConnection>(); }
  void DoAcceptConnection(TqvUserConnection* c, bool&) override {
    SendResponse(static_cast<TqvCommandConnection*>(c), "", "220 ready");
  }
  void AddCommands() override;
  std::unique_ptr<TqvTcpCommandInfo> CreateUnknownCommandInfo(TqvTcpCommandParams*) override {
    return std::make_unique<TqvTcpCommandFunc>("", [this](TqvCommandConnection* c, TqvTcpCommandParams* p) {
      SendResponse(c, p->Command, "500 unknown");
    });
  }
  void DoCommandError(TqvCommandConnection* c, TqvTcpCommandParams* p, const std::exception&) override {
    SendResponse(c, p->Command, "451 internal");
  }
  bool MustSwitchToTlsFirst(TqvCommandConnection*) override { return RequireTls.load(); }
  // Both branches throw, so the handler never runs. AStates is the allowed-state mask printed in
  // decimal. READ (state 1 only) gives "503 allowed 2" and OPEN (state 0 only) gives "503 allowed
  // 1", so CommandState(n) shows up here as bit n.
  [[noreturn]] void RefuseCommand(TqvCommandConnection*, TqvTcpCommandParams* p, TqvCommandRefusal AWhy,
                                  TqvCommandStates AStates) override {
    if (AWhy == TqvCommandRefusal::NeedsTls) throw EqvTcpCommandServerError(p->Command, "530 tls first", 530);
    throw EqvTcpCommandServerError(p->Command, "503 allowed " + std::to_string(AStates), 503);
  }
  // Only a parameter of exactly "{data}" starts a data exchange; any other parameter returns false
  // and the entry's handler runs as usual. A command refused for its state or for TLS never gets
  // here, so "READ {data}" gets 503 and no "+ go".
  bool StartCommandData(TqvCommandConnection* c, TqvTcpCommandParams* p) override {
    if (p->Params != "{data}") return false;
    SendResponse(c, p->Command, "+ go");
    // The line after "+ go" comes in under PEEK's name, so "payload" is both logged and answered
    // as "PEEK payload".
    StartReadLine(c, std::make_unique<TqvTcpCommandFunc>(p->Command, [this](TqvCommandConnection* c2,
                                                                             TqvTcpCommandParams* d) {
      // Command reading is restored before the reply, and the test's next line is dispatched as a
      // command again (READ gets 530).
      SetCommandHandler(c2);
      SendResponse(c2, d->Command, "250 " + d->Command + " with " + d->Params);
    }));
    return true;
  }

 private:
  using TEntry = TqvCommandEntry<TTableServer, TTableConnection>;
  static const TEntry kTable[];

  void CmdOpen(TTableConnection* c, TqvTcpCommandParams* p) {
    c->FState = 1;
    SendResponse(c, p->Command, "250 open");
  }
  void CmdReply(TTableConnection* c, TqvTcpCommandParams* p) { SendResponse(c, p->Command, "250 " + p->Command); }
  // Opens an exchange: each non-empty answer line is met with "334 again" and keeps the exchange
  // open, and only an empty line ends it with "235 done". Because AUTH carries cfSecretAnswers,
  // every answer is logged as "AUTH ***", the empty one too.
  void CmdAuth(TTableConnection* c, TqvTcpCommandParams* p) {
    SendResponse(c, p->Command, "334 go");
    StartReadLine(c, std::make_unique<TqvTcpCommandFunc>("AUTH", [this](TqvCommandConnection* c2,
                                                                         TqvTcpCommandParams* d) {
      if (!d->Params.empty()) return SendResponse(c2, "AUTH", "334 again");
      SetCommandHandler(c2);
      SendResponse(c2, "AUTH", "235 done");
    }));
  }
};

constexpr TqvCommandStates kBoth = CommandState(0) | CommandState(1);

// Each entry gives the name, the handler, the states in which the command is allowed, and the log
// and TLS flags. The test expects "APOP bob 0123" in the clear because this entry has no flags.
constexpr TTableServer::TEntry TTableServer::kTable[] = {
    {"OPEN", &TTableServer::CmdOpen, CommandState(0), 0},
    {"READ", &TTableServer::CmdReply, CommandState(1), cfNeedsTls},
    {"PEEK", &TTableServer::CmdReply, kBoth, cfNeedsTls},
    {"NOOP", &TTableServer::CmdReply, kqvAnyCommandState, 0},
    {"PASS", &TTableServer::CmdReply, kqvAnyCommandState, cfSecretParams},
    {"USER", &TTableServer::CmdReply, kqvAnyCommandState, cfSecretAfterFirstWord},
    {"AUTH", &TTableServer::CmdAuth, kqvAnyCommandState, cfSecretAfterFirstWord | cfSecretAnswers},
    // Secret in another protocol's table, not in this one's.
    {"APOP", &TTableServer::CmdReply, kqvAnyCommandState, 0},
};

// Commands are looked up by name regardless of case: "user bob secret" matches USER and is logged
// under the entry's name.
void TTableServer::AddCommands() { AddCommandTable(this, kTable); }

using TClient = testsupport::TLineClient;

}  // namespace

TEST(CommandTable, WrongStateAndMissingTlsAreRefusedBeforeTheHandlerOrItsData) {
  TTableServer server;
  TClient c(server);
  EXPECT_EQ(c.Line(), "220 ready");
  struct {
    bool requireTls;
    const char* line;
    const char* reply;
  } steps[] = {
      {false, "READ", "503 allowed 2"},
      // A refused command never asks for its data.
      {false, "READ {data}", "503 allowed 2"},
      {false, "PEEK {data}", "+ go"},
      {false, "payload", "250 PEEK with payload"},
      // TLS is checked first, and only for the commands that need it.
      {true, "READ", "530 tls first"},
      {true, "PEEK", "530 tls first"},
      {true, "NOOP", "250 NOOP"},
      {true, "OPEN", "250 open"},
      {false, "OPEN", "503 allowed 1"},
      {false, "READ", "250 READ"},
      {false, "PEEK", "250 PEEK"},
  };
  for (const auto& s : steps) {
    server.RequireTls = s.requireTls;
    EXPECT_EQ(c.Cmd(s.line), s.reply) << s.line;
  }
  // Refused commands are logged as any other, before their refusal.
  std::scoped_lock lock(server.Mutex);
  // One log entry per step: the two refused READs, the "{data}" line and its "payload" line, and
  // all the rest.
  ASSERT_EQ(server.Log.size(), std::size(steps));
  EXPECT_EQ(server.Log[0], "READ ");
  EXPECT_EQ(server.Log[3], "PEEK payload");
}

TEST(CommandTable, TheLogIsMaskedByTheFlagsOfTheServersOwnEntry) {
  TTableServer server;
  TClient c(server);
  c.Line();
  c.Cmd("PASS secret");
  c.Cmd("user bob secret");
  c.Cmd("APOP bob 0123");
  c.Cmd("AUTH PLAIN AGJvYgBz");
  c.Cmd("c2VjcmV0");
  c.Cmd("");  // an empty answer shows no more than any other
  c.Cmd("NOOP x");
  std::scoped_lock lock(server.Mutex);
  EXPECT_EQ(server.Log, (std::vector<std::string>{"PASS ***", "USER bob ***", "APOP bob 0123", "AUTH PLAIN ***",
                                                  "AUTH ***", "AUTH ***", "NOOP x"}));
}

// The same flags mask differently on a command line (RawLine set) and on a later step of that
// command's exchange (no RawLine).
TEST(CommandTable, MaskingFlagsOnLinesAndOnTheStepsOfAnExchange) {
  struct {
    TqvCommandFlags flags;
    bool line;  // a command line, else a step of its command (no line of its own)
    const char* params;
    const char* shown;
  } cases[] = {
      {0, true, "a b", "a b"},
      {cfSecretParams, true, "secret", "***"},
      {cfSecretParams, true, "", ""},
      {cfSecretAfterFirstWord, true, "bob secret", "bob ***"},
      {cfSecretAfterFirstWord, true, "  bob   secret", "bob ***"},
      {cfSecretAfterFirstWord, true, "bob", "bob"},
      {cfSecretAfterFirstWord, true, "bob  ", "bob  "},
      {cfSecretAfterFirstWord, false, "bob secret", "bob ***"},
      {cfSecretAfterFirstWord | cfSecretParams, true, "bob", "bob ***"},
      {cfSecretAfterFirstWord | cfSecretParams, true, "   ", "   "},
      {cfSecretAfterFirstWord | cfSecretParams, false, " secret", "***"},
      {cfSecretAfterFirstWord | cfSecretParams, false, "", ""},
      {cfSecretAnswers, true, "CRAM-MD5", "CRAM-MD5"},
      {cfSecretAnswers, false, "", "***"},
      {cfSecretAnswers | cfSecretAfterFirstWord, false, "a b", "***"},
      {cfNeedsTls, true, "secret", "secret"},
  };
  for (const auto& c : cases) {
    TqvTcpCommandParams p;
    p.Command = "X";
    p.Params = c.params;
    // Setting RawLine is what marks a case as a command line; a step of an exchange leaves it
    // empty.
    if (c.line) p.RawLine = std::string("X ") + c.params;
    p.Flags = c.flags;
    EXPECT_EQ(MaskedParams(p), c.shown) << int(c.flags) << " '" << c.params << "'";
    // Parameters of an unknown command are logged as nothing at all, whatever the flags.
    p.Unknown = true;
    EXPECT_EQ(MaskedParams(p), "") << c.params;
  }
}

// A name maps to a mechanism only if it matches a mechanism name exactly, ignoring case, and that
// mechanism is in the offered mask. A prefix, a longer name or a trailing blank gives nothing, as
// does PLAIN.
TEST(SaslStart, MechanismNamesMapToTheOfferedExchangesOnly) {
  const TqvServerSaslFlags all = SaslFlag(ssUseLogin) | SaslFlag(ssUseCramMD5) | SaslFlag(ssUseNTLM);
  struct {
    const char* name;
    TqvServerSaslFlags offered;
    std::optional<TqvServerSaslFlag> chosen;
  } cases[] = {
      {"CRAM-MD5", all, ssUseCramMD5},
      {"cram-md5", all, ssUseCramMD5},
      {"Ntlm", all, ssUseNTLM},
      {"login", all, ssUseLogin},
      {"NTLM", SaslFlag(ssUseCramMD5), std::nullopt},
      {"LOGIN", SaslFlag(ssUseNTLM) | SaslFlag(ssUseCramMD5), std::nullopt},
      {"CRAM", all, std::nullopt},
      {"CRAM-MD5X", all, std::nullopt},
      {"NTLM ", all, std::nullopt},
      {"PLAIN", all, std::nullopt},
      {"", all, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OfferedSaslMechanism(c.name, c.offered), c.chosen) << c.name;
  // SaslMechanismName and OfferedSaslMechanism agree for every mechanism the server offers.
  for (const TqvServerSaslFlag m : {ssUseLogin, ssUseCramMD5, ssUseNTLM})
    EXPECT_EQ(OfferedSaslMechanism(SaslMechanismName(m), all), m);

  int challenges = 0;
  TqvSaslServerExchange::TStartInfo start;
  start.Challenge = [&challenges] {
    ++challenges;
    return std::string("<1.2@h>");
  };
  // No LOGIN exchange comes out of Start, so the server has to handle LOGIN some other way.
  EXPECT_EQ(TqvSaslServerExchange::Start(ssUseLogin, start), nullptr);
  const auto ntlm = TqvSaslServerExchange::Start(ssUseNTLM, start);
  ASSERT_NE(ntlm, nullptr);
  EXPECT_EQ(ntlm->Mechanism(), ssUseNTLM);
  EXPECT_EQ(ntlm->FirstChallenge(), "");
  // The challenge callback is called only for CRAM-MD5, once, and its text is used in encoded form
  // as the first challenge. NTLM starts with an empty one.
  EXPECT_EQ(challenges, 0);  // a challenge is made only for the mechanism that sends one
  const auto cram = TqvSaslServerExchange::Start(ssUseCramMD5, start);
  ASSERT_NE(cram, nullptr);
  EXPECT_EQ(cram->Mechanism(), ssUseCramMD5);
  EXPECT_EQ(cram->FirstChallenge(), "PDEuMkBoPg==");
  EXPECT_EQ(challenges, 1);
}
