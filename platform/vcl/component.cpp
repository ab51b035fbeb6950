// Ownership of components, the same on every backend.
#include "platform/vcl/vcl.h"

#include <algorithm>

TComponent::TComponent(TComponent* AOwner) : owner_(AOwner) {
    if (owner_ != nullptr) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
    DestroyComponents();
    if (owner_ != nullptr) std::erase(owner_->components_, this);
}

// Last created goes first; a component may take others with it (a menu its items).
void TComponent::DestroyComponents() {
    while (!components_.empty()) {
        TComponent* component = components_.back();
        components_.pop_back();
        component->owner_ = nullptr;
        delete component;
    }
}
