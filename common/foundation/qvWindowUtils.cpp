/*
 * Creates and destroys hidden message windows while holding one function-local static mutex, so no
 * two threads do either at once.
 */
#include "qvWindowUtils.h"

#include <mutex>

namespace {

std::mutex& WindowLock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::unique_ptr<plat::TMessageWindow> AllocateWindowSafe(plat::TMessageWindow::Handler AMethod) {
  const std::scoped_lock lock(WindowLock());
  return std::make_unique<plat::TMessageWindow>(std::move(AMethod));
}

void DeallocateWindowSafe(std::unique_ptr<plat::TMessageWindow>& AWnd) {
  const std::scoped_lock lock(WindowLock());
  AWnd.reset();
}
