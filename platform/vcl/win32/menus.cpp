// Menu items in Windows menus: an item with items carries a popup menu, the root of a main
// menu carries the menu bar, and choosing a leaf sends its command in WM_COMMAND.
#include "platform/vcl/win32/vcl_internal.h"
#include "platform/vcl/win32/vcl_win32.h"

#include <unordered_map>

namespace {

std::unordered_map<UINT, TMenuItem*>& itemsByCommand() {
    static std::unordered_map<UINT, TMenuItem*> items;
    return items;
}

// Commands are 16 bits in WM_COMMAND; 0 is never one.
UINT NewCommand(TMenuItem* item) {
    static UINT next = 100;
    for (int tries = 0; tries < 0x10000; ++tries) {
        const UINT command = next;
        next = next >= 0xFFFF ? 1 : next + 1;
        if (itemsByCommand().emplace(command, item).second) return command;
    }
    throw Exception("Too many menu items");
}

}  // namespace

TMenuItem::Impl::~Impl() {
    itemsByCommand().erase(command);
    if (submenu != nullptr) DestroyMenu(submenu);
}

namespace {

// A radio item's check mark is a dot.
void ShowAsRadioItem(HMENU menu, UINT command) {
    MENUITEMINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE;
    if (GetMenuItemInfoA(menu, command, FALSE, &info) == FALSE) return;
    info.fType |= MFT_RADIOCHECK;
    SetMenuItemInfoA(menu, command, FALSE, &info);
}

// Windows menus are small; rebuilding one keeps it in the order and state of its items
// however they changed.
void Rebuild(TMenuItem* owner) {
    HMENU menu = owner->impl().submenu;
    if (menu == nullptr) return;
    while (GetMenuItemCount(menu) > 0) RemoveMenu(menu, 0, MF_BYPOSITION);
    for (int i = 0; i < owner->Count; ++i) {
        TMenuItem::Impl& item = owner->Item(i)->impl();
        if (!item.visible) continue;
        if (item.caption == "-") {
            AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        const UINT state = (item.enabled ? MF_ENABLED : MF_GRAYED) | (owner->Item(i)->Checked ? MF_CHECKED : MF_UNCHECKED);
        if (item.submenu != nullptr) {
            AppendMenuA(menu, MF_STRING | MF_POPUP | state, reinterpret_cast<UINT_PTR>(item.submenu), item.caption.c_str());
        } else {
            AppendMenuA(menu, MF_STRING | state, item.command, item.caption.c_str());
            if (owner->Item(i)->RadioItem) ShowAsRadioItem(menu, item.command);
        }
    }
    if (owner->impl().rootOf != nullptr) vcl_backend::AddToMenuBar(owner->impl().rootOf, nullptr);
}

}  // namespace

TMenuItem::TMenuItem(TComponent* AOwner)
    : TComponent(AOwner),
      Caption([this] { return impl_->caption; },
              [this](const std::string& caption) {
                  impl_->caption = caption;
                  if (parent_ != nullptr) Rebuild(parent_);
              }),
      Enabled([this] { return impl_->enabled; },
              [this](const bool& enabled) {
                  impl_->enabled = enabled;
                  if (parent_ == nullptr) return;
                  if (impl_->submenu == nullptr && parent_->impl_->submenu != nullptr) {
                      EnableMenuItem(parent_->impl_->submenu, impl_->command,
                                     MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
                  } else {
                      Rebuild(parent_);
                  }
              }),
      Visible([this] { return impl_->visible; },
              [this](const bool& visible) {
                  impl_->visible = visible;
                  if (parent_ != nullptr) Rebuild(parent_);
              }),
      impl_(std::make_unique<Impl>()) {
    impl_->command = NewCommand(this);
}

// As in VCL, an item takes its items with it.
TMenuItem::~TMenuItem() {
    while (!children_.empty()) delete children_.back();
    if (parent_ != nullptr) parent_->Remove(this);
}

void vcl_backend::MenuItemAdded(TMenuItem* menu, TMenuItem*) {
    if (menu->impl().submenu == nullptr) {
        menu->impl().submenu = CreatePopupMenu();
        // The item becomes a popup in its own menu.
        if (menu->Parent() != nullptr) Rebuild(menu->Parent());
    }
    Rebuild(menu);
}

void vcl_backend::MenuItemRemoved(TMenuItem* menu, TMenuItem*) { Rebuild(menu); }

void vcl_backend::MenuItemCheckChanged(TMenuItem* item) {
    if (item->Parent() != nullptr) Rebuild(item->Parent());
}

void TMenuItem::Click() {
    if (impl_->enabled && OnClick) OnClick(this);
}

TMainMenu::TMainMenu(TComponent* AOwner) : TComponent(AOwner), Items(new TMenuItem(this)) {
    Items->impl().rootOf = this;
    Items->impl().submenu = CreateMenu();
}

TMainMenu::~TMainMenu() {
    if (form_ != nullptr) form_->DetachMenu(this);
}

namespace vcl_backend {

HMENU MenuBarOf(TMainMenu* menu) { return menu->Items->impl().submenu; }

TMenuItem* MenuItemOfCommand(UINT command) {
    auto found = itemsByCommand().find(command);
    return found != itemsByCommand().end() ? found->second : nullptr;
}

// The bar is the root's own menu, rebuilt as items come; a window that shows it draws it again.
void AddToMenuBar(TMainMenu* menu, TMenuItem*) {
    if (menu->form_ != nullptr) DrawMenuBar(menu->form_->Handle);
}

}  // namespace vcl_backend

namespace vcl_win32 {

HMENU MenuOf(const TMainMenu* menu) { return menu->Items->impl().submenu; }
HMENU MenuOf(const TMenuItem* item) { return item->impl().submenu; }
UINT CommandOf(const TMenuItem* item) { return item->impl().command; }

}  // namespace vcl_win32
