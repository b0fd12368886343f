// The class library's registry of classes by name: a stream names the class
// of each object it holds, and its reader finds the class again by that name
// to make a new object of it. A class is described by one TPersistentClass
// object, a static that lives as long as the program (or until it is
// unregistered); descendants of TPersistentClass add the way to make an
// object, typed for their family. Names match without regard to ASCII case.
// The registry is process-wide and locked: any thread may register, look up
// or unregister; registering usually happens when a unit starts (a static
// object's constructor). Raises EFilerError for a second class under a name
// already taken, EClassNotFound from FindClass.
#pragma once

#include <string>
#include <string_view>

#include "Streams.h"

// An error of reading or writing objects through a stream: unknown or
// malformed data, a class or property that is not known, a limit exceeded.
class EFilerError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  VX_CLASS_NAME("EFilerError")
};

class EClassNotFound : public EFilerError {
 public:
  explicit EClassNotFound(std::string_view AName) : EFilerError("Class " + std::string(AName) + " not found") {}
  VX_CLASS_NAME("EClassNotFound")
};

namespace plat {

// A class reference: the name under which a class is stored.
class TPersistentClass {
 public:
  explicit TPersistentClass(std::string AName) : FName(std::move(AName)) {}
  virtual ~TPersistentClass() = default;
  TPersistentClass(const TPersistentClass&) = delete;
  TPersistentClass& operator=(const TPersistentClass&) = delete;
  [[nodiscard]] const std::string& ClassName() const { return FName; }

 private:
  std::string FName;
};

// Registers AClass under its name. The same class again is ignored; another
// class under a name already registered raises EFilerError "A class named
// <name> already exists". AClass must outlive its registration.
void RegisterClass(const TPersistentClass& AClass);
// Removes AClass if it is registered; nothing otherwise.
void UnRegisterClass(const TPersistentClass& AClass);
// The class registered under AName, or null.
[[nodiscard]] const TPersistentClass* GetClass(std::string_view AName);
// The class registered under AName; raises EClassNotFound "Class <name> not found".
[[nodiscard]] const TPersistentClass& FindClass(std::string_view AName);

// Registers a class for the life of this object (a static of the unit that
// defines the class registers it when the unit starts).
class TClassRegistration {
 public:
  explicit TClassRegistration(const TPersistentClass& AClass) : FClass(AClass) { RegisterClass(AClass); }
  ~TClassRegistration() { UnRegisterClass(FClass); }
  TClassRegistration(const TClassRegistration&) = delete;
  TClassRegistration& operator=(const TClassRegistration&) = delete;

 private:
  const TPersistentClass& FClass;
};

}  // namespace plat
