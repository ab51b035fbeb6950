// The item tree of a menu, kept the same way on every backend; the backend shows it.
#include "platform/vcl/backend.h"

#include <algorithm>

void TMenuItem::Add(TMenuItem* Item) {
    if (Item == nullptr || Item == this) return;
    // Leaving the old parent first keeps an item in one list at a time; adding it again to the
    // same menu moves it to the end.
    if (Item->parent_ != nullptr) Item->parent_->Remove(Item);
    Item->parent_ = this;
    children_.push_back(Item);
    vcl_backend::MenuItemAdded(this, Item);
}

void TMenuItem::Remove(TMenuItem* Item) {
    if (Item == nullptr || Item->parent_ != this) return;
    std::erase(children_, Item);
    Item->parent_ = nullptr;
    vcl_backend::MenuItemRemoved(this, Item);
}

// Checking a radio item unchecks its checked radio siblings with the same group index; unchecking
// one leaves the others alone.
void TMenuItem::SetChecked(bool checked) {
    checked_ = checked;
    if (checked && radioItem_ && parent_ != nullptr) {
        for (TMenuItem* sibling : parent_->children_) {
            if (sibling == this || !sibling->radioItem_ || sibling->groupIndex_ != groupIndex_ || !sibling->checked_)
                continue;
            sibling->checked_ = false;
            vcl_backend::MenuItemCheckChanged(sibling);
        }
    }
    vcl_backend::MenuItemCheckChanged(this);
}

// Leaves the siblings' checks as they are; the group is only settled by the next SetChecked(true).
void TMenuItem::SetRadioItem(bool radio) {
    radioItem_ = radio;
    vcl_backend::MenuItemCheckChanged(this);
}
