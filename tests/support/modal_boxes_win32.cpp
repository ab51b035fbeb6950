// CollectModalBoxes on Windows: a thread timer, which every modal loop of the thread also
// dispatches, finds the topmost message box (#32770) that is not yet answered, reads its
// caption, text, buttons, icon and owner from its child windows, and presses a button.
#include "tests/support/modal_boxes.h"

#include "platform/windows/win_api.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace {

constexpr UINT kPollMilliseconds = 5;

// State of one CollectModalBoxes call, living on that call's stack. The sets read and answered are
// separate because whileUp puts at least one poll between reading a box and answering it.
struct Collection {
    std::vector<SeenBox> seen;
    std::string answer;
    std::function<void()> whileUp;
    std::set<HWND> read;
    std::set<HWND> answered;
};

// The innermost running collection, or null outside one. A timer callback gets no pointer of the
// caller's, so Poll finds its state here.
Collection* collecting = nullptr;

std::string ClassOf(HWND window) {
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

std::string TextOf(HWND window) {
    // The extra character is room for the terminating null, which GetWindowTextA writes but leaves
    // out of its result. For "OK" the buffer holds 3 characters, the call returns 2, and the
    // resize cuts the null off.
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// Applies the rule for access keys: "&Retry" becomes "Retry", "A && B" becomes "A & B", and a
// single '&' at the end is dropped. Answers are compared with this form.
std::string WithoutAccessKeys(const std::string& text) {
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size()) ++i;
        else if (text[i] == '&') continue;
        shown += text[i];
    }
    return shown;
}

// Window enumeration calls back with the system's calling convention (stdcall on 32-bit
// Windows), which a lambda's function pointer does not have.
BOOL CALLBACK AddIfVisible(HWND child, LPARAM list) {
    if (IsWindowVisible(child) != FALSE) reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
    return TRUE;
}

std::vector<HWND> VisibleChildren(HWND box) {
    std::vector<HWND> children;
    EnumChildWindows(box, AddIfVisible, reinterpret_cast<LPARAM>(&children));
    return children;
}

// The static control types are numbers in a shared field, not separate flags, so the whole field
// is masked and compared. Testing the SS_ICON bits alone would also match other types.
bool IsIcon(HWND child) { return (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON; }

// With a null instance LoadIconA returns the system's shared icon, so comparing handles identifies
// it and nothing has to be destroyed. Any other icon is "unknown", as distinct from "none" for a
// box without one.
std::string IconName(HICON icon) {
    const struct {
        LPCSTR id;
        const char* name;
    } icons[] = {{IDI_HAND, "critical"}, {IDI_QUESTION, "question"}, {IDI_EXCLAMATION, "warning"}, {IDI_ASTERISK, "information"}};
    for (const auto& known : icons) {
        if (LoadIconA(nullptr, known.id) == icon) return known.name;
    }
    return "unknown";
}

SeenBox Read(HWND box) {
    SeenBox seen;
    seen.caption = TextOf(box);
    seen.icon = "none";
    for (HWND child : VisibleChildren(box)) {
        const std::string kind = ClassOf(child);
        if (kind == "Button") {
            seen.buttons.push_back(WithoutAccessKeys(TextOf(child)));
        } else if (kind == "Static" && IsIcon(child)) {
            auto icon = reinterpret_cast<HICON>(SendMessageA(child, STM_GETICON, 0, 0));
            // An icon control that holds no image counts as no icon, so hasIcon stays false and
            // icon stays "none".
            if (icon == nullptr) continue;
            seen.hasIcon = true;
            seen.icon = IconName(icon);
        } else if (kind == "Static") {
            // Several text controls are joined in enumeration order, with nothing between them.
            seen.text += TextOf(child);
        }
    }
    if (HWND owner = GetWindow(box, GW_OWNER)) seen.ownerCaption = TextOf(owner);
    return seen;
}

// Prefers the button with the wanted text, then the one whose control ID is IDCANCEL, then the
// first visible button. The result is null when there is none of these.
HWND ButtonToPress(HWND box, const std::string& answer) {
    HWND first = nullptr;
    for (HWND child : VisibleChildren(box)) {
        if (ClassOf(child) != "Button") continue;
        if (WithoutAccessKeys(TextOf(child)) == answer) return child;
        if (first == nullptr) first = child;
    }
    if (HWND cancel = GetDlgItem(box, IDCANCEL)) return cancel;
    return first;
}

// Top of the z-order first: a box raised inside another box's loop is read before it.
struct BoxSearch {
    const std::set<HWND>* answered;
    HWND found = nullptr;
};

BOOL CALLBACK StopAtUnansweredBox(HWND window, LPARAM state) {
    auto* s = reinterpret_cast<BoxSearch*>(state);
    if (IsWindowVisible(window) == FALSE || ClassOf(window) != "#32770" || s->answered->count(window) != 0)
        return TRUE;
    // Returning FALSE ends the enumeration, so found keeps the first match; TRUE above moves on to
    // the next window.
    s->found = window;
    return FALSE;
}

HWND TopmostUnansweredBox(const std::set<HWND>& answered) {
    BoxSearch search{&answered};
    EnumThreadWindows(GetCurrentThreadId(), StopAtUnansweredBox, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

void CALLBACK Poll(HWND, UINT, UINT_PTR, DWORD) {
    // KillTimer does not remove a WM_TIMER message that is already queued, so a late call can
    // arrive after the collection has ended.
    if (collecting == nullptr) return;
    // The system may give a destroyed window's handle to a new one. Dropping dead handles keeps a
    // later box from being taken for one already read or answered.
    std::erase_if(collecting->answered, [](HWND box) { return IsWindow(box) == FALSE; });
    std::erase_if(collecting->read, [](HWND box) { return IsWindow(box) == FALSE; });
    HWND box = TopmostUnansweredBox(collecting->answered);
    if (box == nullptr) return;
    // The insertion succeeds only the first time a box is met. With whileUp set, that poll ends
    // here; on the next one the insertion fails and control falls through to the answer.
    if (collecting->read.insert(box).second) {
        collecting->seen.push_back(Read(box));
        if (collecting->whileUp) {
            // A Windows callback: nothing may be thrown through it.
            try {
                collecting->whileUp();
            } catch (...) {
            }
            return;
        }
    }
    // The press below is only posted, so the box can still be visible at later polls; this entry
    // keeps them from pressing again.
    collecting->answered.insert(box);
    if (HWND button = ButtonToPress(box, collecting->answer)) {
        // This is the message a button sends its parent when clicked: control ID in the low word,
        // notification in the high word. Posting it lets this callback return before the box
        // handles it.
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED), reinterpret_cast<LPARAM>(button));
    }
}

}  // namespace

std::vector<SeenBox> CollectModalBoxes(const std::function<void()>& action, const std::string& answer,
                                       const std::function<void()>& whileUp) {
    Collection collection;
    collection.answer = answer;
    collection.whileUp = whileUp;
    // A call made from within action or whileUp takes over the polling, and finish hands it back
    // to the outer collection.
    Collection* outer = std::exchange(collecting, &collection);
    // Without a window the ID argument is ignored and the system picks one; KillTimer needs that
    // returned value.
    const UINT_PTR timer = SetTimer(nullptr, 0, kPollMilliseconds, &Poll);
    const auto finish = [&] {
        KillTimer(nullptr, timer);
        collecting = outer;
    };
    // Both ways out must run finish, since collecting would otherwise point at a dead stack
    // object.
    try {
        action();
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return collection.seen;
}
