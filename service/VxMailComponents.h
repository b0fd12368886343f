// The servers and the IMAP4 store as the service ships them: component
// names, the server names the greetings carry, the SMTP and POP3 help texts,
// the IMAP4 capabilities, the worker counts and the IMAP4 state file names.
// The data module builds its components through these, and the tests that
// check what a client of the service sees take their settings from the same
// calls. Each call makes a new, stopped component; any thread.
#pragma once

#include <memory>

#include "qvImap4FileHandler.h"
#include "qvImap4Server.h"
#include "qvPop3Server.h"
#include "qvSmtpServer.h"

namespace vxservice {

[[nodiscard]] std::unique_ptr<TqvSmtpServer> MakeSmtpServer();
[[nodiscard]] std::unique_ptr<TqvPop3Server> MakePop3Server();
[[nodiscard]] std::unique_ptr<TqvImap4Server> MakeImap4Server();
[[nodiscard]] std::unique_ptr<TqvImap4FileHandler> MakeImap4FileHandler();

}  // namespace vxservice
