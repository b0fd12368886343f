/*
 * Copies and compares user accounts: items copy their three fields, passwords and user names
 * compare under the owning list's case flag, and the list searches names in order.
 */
#include "qvUserMgr.h"

#include "AsciiText.h"

void TqvUserAccountItem::Assign(const TPersistent& Source) {
  auto* src = dynamic_cast<const TqvUserAccountItem*>(&Source);
  // A source of another kind goes to the base Assign.
  if (!src) {
    TCollectionItem::Assign(Source);
    return;
  }
  FPassword = src->FPassword;
  FUserName = src->FUserName;
  FDisplayName = src->FDisplayName;
}

bool TqvUserAccountItem::CheckPassword(const std::string& APassword) const {
  if (FPassword.empty()) return false;
  // An item made on its own (say by a look-up handler) has no list to ask.
  auto* list = dynamic_cast<const TqvUserAccountList*>(Collection());
  // With CaseInsensitive set, a stored "Secret" accepts "SECRET"; an item in no list accepts only
  // "Secret".
  return list ? list->SameText(FPassword, APassword) : FPassword == APassword;
}

void TqvUserAccountList::Assign(const TPersistent& Source) {
  TCollection::Assign(Source);
  // The flag is copied after the items, and only from an account list; any other source leaves
  // this list's flag as it was.
  if (auto* src = dynamic_cast<const TqvUserAccountList*>(&Source)) FCaseInsensitive = src->FCaseInsensitive;
}

TqvUserAccountItem* TqvUserAccountList::FindAccount(const std::string& AUserName) const {
  if (AUserName.empty()) return nullptr;
  for (int i = 0; i < Count(); ++i)
    if (SameText(Items(i)->UserName(), AUserName)) return Items(i);
  return nullptr;
}

bool TqvUserAccountList::SameText(const std::string& A, const std::string& B) const {
  return FCaseInsensitive ? plat::AsciiSameText(A, B) : A == B;
}

std::unique_ptr<TCollectionItem> TqvUserAccountList::CreateItem() const {
  return std::make_unique<TqvUserAccountItem>();
}
