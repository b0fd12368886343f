// Hidden message windows for a window procedure, made and destroyed under one
// process-wide lock: the listening threads of several servers (and any other
// thread with its own message queue) create their windows this way. A window
// belongs to the thread that allocated it and receives its messages and
// timers there; deallocate it on that thread. Nothing else runs under the
// lock. Raises only what the platform's window creation raises.
#pragma once

#include <memory>

#include "MessageLoop.h"

// A new hidden window on the calling thread's queue whose messages go to AMethod.
[[nodiscard]] std::unique_ptr<plat::TMessageWindow> AllocateWindowSafe(plat::TMessageWindow::Handler AMethod);
// Destroys AWnd (null is fine) and leaves it null; afterwards no message or
// timer of it reaches its handler. The allocating thread only.
void DeallocateWindowSafe(std::unique_ptr<plat::TMessageWindow>& AWnd);
