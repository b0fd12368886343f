/*
 * Keeps registered class descriptors in one process-wide vector guarded by a mutex. Registering,
 * unregistering and lookup each hold that mutex for the whole call. FindClass goes through
 * GetClass and turns a null result into EClassNotFound.
 */
#include "ClassRegistry.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "AsciiText.h"

namespace plat {

namespace {

struct TRegistry {
  std::mutex Lock;
  std::vector<const TPersistentClass*> Classes;
};

// Made on first use, so units that register while they start find it whatever
// the order in which the units start.
TRegistry& Registry() {
  // A function-local static is built once, even with threads racing on first use.
  static TRegistry registry;
  return registry;
}

// A linear scan with AsciiSameText that returns the first match; RegisterClass keeps names unique.
const TPersistentClass* Find(const TRegistry& ARegistry, std::string_view AName) {
  for (const TPersistentClass* c : ARegistry.Classes)
    if (AsciiSameText(c->ClassName(), AName)) return c;
  return nullptr;
}

}  // namespace

void RegisterClass(const TPersistentClass& AClass) {
  TRegistry& r = Registry();
  const std::scoped_lock lock(r.Lock);
  const TPersistentClass* known = Find(r, AClass.ClassName());
  // Compared by address, so a separate descriptor whose name differs only in ASCII case is a
  // clash.
  if (known == &AClass) return;
  if (known) throw EFilerError("A class named " + AClass.ClassName() + " already exists");
  r.Classes.push_back(&AClass);
}

void UnRegisterClass(const TPersistentClass& AClass) {
  TRegistry& r = Registry();
  const std::scoped_lock lock(r.Lock);
  std::erase(r.Classes, &AClass);
}

const TPersistentClass* GetClass(std::string_view AName) {
  TRegistry& r = Registry();
  const std::scoped_lock lock(r.Lock);
  return Find(r, AName);
}

const TPersistentClass& FindClass(std::string_view AName) {
  const TPersistentClass* c = GetClass(AName);
  if (!c) throw EClassNotFound(AName);
  return *c;
}

}  // namespace plat
