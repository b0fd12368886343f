// The settings every mail protocol server shares over the line-command
// server: the accounts it logs users in from (with their case rule), the SASL
// mechanisms it offers, and the host name it names itself by. Each setter
// stores only a different value and then fires OnChanged (SetUserAccounts
// always does: it copies the list). Set before Start; the servers read them
// from pool workers afterwards.
#pragma once

#include <string>

#include "qvHostResolver.h"
#include "qvMailUserMgr.h"
#include "qvServerSasl.h"
#include "qvTcpCommandServer.h"

class TqvMailCommandServer : public TqvTcpCommandServer {
 public:
  TqvMailCommandServer(TComponent* AOwner, TqvServerSaslFlags ASaslFlags)
      : TqvTcpCommandServer(AOwner), FSaslFlags(ASaslFlags) {}
  VX_CLASS_NAME("TqvMailCommandServer")

  [[nodiscard]] TqvServerSaslFlags SaslFlags() const { return FSaslFlags; }
  void SetSaslFlags(TqvServerSaslFlags Value) {
    if (AssignIfDifferent(FSaslFlags, Value)) Changed();
  }
  [[nodiscard]] TqvMailUserAccountList& UserAccounts() { return FUserAccounts; }
  [[nodiscard]] const TqvMailUserAccountList& UserAccounts() const { return FUserAccounts; }
  // Copies the items and the case rule.
  void SetUserAccounts(const TqvUserAccountList& Value) {
    FUserAccounts.Assign(Value);
    Changed();
  }
  [[nodiscard]] bool CaseInsensitive() const { return FUserAccounts.CaseInsensitive(); }
  void SetCaseInsensitive(bool Value) {
    if (FUserAccounts.CaseInsensitive() == Value) return;
    FUserAccounts.SetCaseInsensitive(Value);
    Changed();
  }
  // "" names this machine (GetHostName).
  [[nodiscard]] const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& Value) {
    if (AssignIfDifferent(FHostName, Value)) Changed();
  }
  // HostName, else the machine's name: the greeting's, the SASL challenges'
  // and the generated message IDs' host.
  [[nodiscard]] std::string GetHostName() const { return FHostName.empty() ? GetLocalHostName() : FHostName; }

 private:
  TqvServerSaslFlags FSaslFlags;
  TqvMailUserAccountList FUserAccounts{true};
  std::string FHostName;
};
