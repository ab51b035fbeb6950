/*
 * Builds the capability dialog from a template in memory and runs it in a message loop of its own.
 * Procedure ties the window to its object in WM_INITDIALOG, makes and fills the controls there,
 * and passes later messages to OnMessage. A set or reset command goes to the model, then ShowRows
 * redraws the list and RowChosen refills the value box. Closing only marks the dialog as ended:
 * the loop in RunCapabilityWindow sees the mark, and the destructor destroys the window.
 */
#include "app/capability_window/win32/capability_dialog.h"

#include "app/capability_window/capability_window.h"
#include "platform/vcl/vcl.h"

#include <commctrl.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const std::string& utf8) {
    // A source length of 0 is an error to MultiByteToWideChar, so empty text is answered first.
    if (utf8.empty()) return {};
    // The first call only measures, the second converts. As the source length is given, no
    // terminator is counted or written: the two UTF-8 bytes of "é" give a length of 1.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string Narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr, nullptr);
    return utf8;
}

// An empty dialog in the dialog font; the controls are made in WM_INITDIALOG.
std::vector<DWORD> DialogTemplate() {
    // The words follow the layout Windows prescribes for a dialog template: header, menu, class,
    // title, then the font size and name that DS_SETFONT calls for. A word added or left out
    // shifts the meaning of all that come after it.
    std::vector<WORD> words;
    // WS_VISIBLE is absent, so the window stays hidden until the constructor shows it, filled.
    const DWORD style = DS_SETFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    words.push_back(LOWORD(style));
    words.push_back(HIWORD(style));
    words.push_back(0);  // extended style
    words.push_back(0);
    words.push_back(0);  // no items
    for (WORD geometry : {0, 0, 460, 272}) words.push_back(geometry);
    words.push_back(0);  // no menu
    words.push_back(0);  // the dialog class
    for (const wchar_t c : std::wstring(L"Capabilities")) words.push_back(static_cast<WORD>(c));
    words.push_back(0);
    words.push_back(8);  // points
    for (const wchar_t c : std::wstring(L"MS Shell Dlg")) words.push_back(static_cast<WORD>(c));
    words.push_back(0);
    // The template must start on a DWORD boundary, which a vector of WORD does not promise, hence
    // the copy. Rounding up keeps an odd last word: the 38 words built here take 19 DWORDs, 39
    // would take 20.
    std::vector<DWORD> aligned((words.size() + 1) / 2, 0);
    std::memcpy(aligned.data(), words.data(), words.size() * sizeof(WORD));
    return aligned;
}

// One control of the dialog. CreateControls scales the position and size by the dialog font. For
// the combo box the height includes the dropped-down list, so its 120 is not the height of the
// field.
struct Placement {
    int id;
    const wchar_t* kind;
    const wchar_t* text;
    DWORD style;
    int x, y, width, height;  // dialog units
};

// In tab order: a label comes just before the control its access key reaches.
const Placement placements[] = {
    {IDC_CAPS_LIST_LABEL, L"STATIC", L"&Capabilities:", SS_LEFT, 7, 7, 200, 9},
    {IDC_CAPS_LIST, WC_LISTVIEWW, L"", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 7, 18, 446, 150},
    {IDC_CAPS_LEGEND, L"STATIC", L"", SS_LEFT, 7, 171, 446, 9},
    {IDC_CAPS_VALUE_LABEL, L"STATIC", L"&Value:", SS_LEFT, 7, 185, 30, 9},
    {IDC_CAPS_VALUE, L"COMBOBOX", L"", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP, 40, 183, 220, 120},
    {IDC_CAPS_SET, L"BUTTON", L"&Set", BS_PUSHBUTTON | WS_TABSTOP, 266, 182, 50, 14},
    {IDC_CAPS_RESET, L"BUTTON", L"&Reset", BS_PUSHBUTTON | WS_TABSTOP, 320, 182, 50, 14},
    {IDC_CAPS_RESETALL, L"BUTTON", L"Reset a&ll", BS_PUSHBUTTON | WS_TABSTOP, 374, 182, 60, 14},
    {IDC_CAPS_STATUS, L"STATIC", L"", SS_LEFT | SS_NOPREFIX, 7, 202, 446, 40},
    {IDC_CAPS_ACQUIRE, L"BUTTON", L"&Acquire", BS_PUSHBUTTON | WS_TABSTOP, 349, 251, 50, 14},
    {IDCANCEL, L"BUTTON", L"Cl&ose", BS_PUSHBUTTON | WS_TABSTOP, 403, 251, 50, 14},
};

// Titles, widths and the cells array in ShowRows match by position, and the loops over them run to
// a fixed 6; a new column changes all of these.
const wchar_t* const columnTitles[] = {L"Capability", L"Type", L"Operations", L"Current", L"Default", L"Allowed"};
// In pixels, unlike the placements, so these do not follow the dialog font.
constexpr int columnWidths[] = {190, 190, 200, 120, 120, 260};

}  // namespace

CapabilityDialog::CapabilityDialog(HWND owner, CapabilityModel& model) : model_(model) {
    // Registers the list view class, without which CreateControls could not create the list.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&controls);
    const std::vector<DWORD> dialogTemplate = DialogTemplate();
    // The returned handle is not needed: Procedure stores it in window_ during WM_INITDIALOG,
    // before this call returns. A null window_ afterwards means that creation failed.
    CreateDialogIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(dialogTemplate.data()),
                               owner, Procedure, reinterpret_cast<LPARAM>(this));
    if (window_ == nullptr) return;
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
    SetFocus(GetDlgItem(window_, IDC_CAPS_LIST));
}

CapabilityDialog::~CapabilityDialog() {
    // Procedure clears window_ on WM_NCDESTROY, so a window already destroyed, for instance along
    // with its owner, is not destroyed twice.
    if (window_ != nullptr) DestroyWindow(window_);
}

// IsDialogMessageW dispatches what it handles, so after true the caller must not translate or
// dispatch the message again.
bool CapabilityDialog::Handle(MSG& msg) { return window_ != nullptr && IsDialogMessageW(window_, &msg); }

INT_PTR CALLBACK CapabilityDialog::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        // Stored before the controls are made, because they send notifications back to Procedure,
        // which finds the object through this slot.
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        auto* dialog = reinterpret_cast<CapabilityDialog*>(lParam);
        dialog->window_ = window;
        dialog->CreateControls();
        dialog->ShowRows();
        // FALSE tells Windows not to set the focus itself; the constructor gives it to the list.
        return FALSE;
    }
    auto* dialog = reinterpret_cast<CapabilityDialog*>(GetWindowLongPtrW(window, DWLP_USER));
    // Some messages, WM_SETFONT among them, arrive before WM_INITDIALOG, when no object is stored
    // yet.
    if (dialog == nullptr) return FALSE;
    if (message == WM_NCDESTROY) {
        dialog->window_ = nullptr;
        return FALSE;
    }
    return dialog->OnMessage(message, wParam, lParam);
}

void CapabilityDialog::CreateControls() {
    // Controls created by hand start with the system font, so each is given the one made from the
    // template.
    const auto font = static_cast<WPARAM>(SendMessageW(window_, WM_GETFONT, 0, 0));
    for (const Placement& p : placements) {
        // MapDialogRect converts edges, not sizes: the Set button, at x 266 and 50 wide, goes in
        // as left 266 and right 316, and its pixel width is the difference afterwards.
        RECT r{p.x, p.y, p.x + p.width, p.y + p.height};
        MapDialogRect(window_, &r);
        HWND control = CreateWindowExW(0, p.kind, p.text, WS_CHILD | WS_VISIBLE | p.style, r.left, r.top,
                                       r.right - r.left, r.bottom - r.top, window_,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(p.id)), GetModuleHandleW(nullptr),
                                       nullptr);
        SendMessageW(control, WM_SETFONT, font, FALSE);
    }
    SetDlgItemTextW(window_, IDC_CAPS_LEGEND, Wide(CapabilityModel::Legend()).c_str());
    HWND list = GetDlgItem(window_, IDC_CAPS_LIST);
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    for (int column = 0; column < 6; ++column) {
        LVCOLUMNW c{};
        c.mask = LVCF_TEXT | LVCF_WIDTH;
        // pszText is not const because the same structure also serves for reading titles back;
        // inserting a column does not write to it.
        c.pszText = const_cast<wchar_t*>(columnTitles[column]);
        c.cx = columnWidths[column];
        SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&c));
    }
    const bool changeable = !model_.ReadOnly();
    for (int id : {IDC_CAPS_VALUE, IDC_CAPS_SET, IDC_CAPS_RESET, IDC_CAPS_RESETALL}) {
        EnableWindow(GetDlgItem(window_, id), changeable);
    }
    EnableWindow(GetDlgItem(window_, IDC_CAPS_ACQUIRE), model_.MayAcquire());
}

std::size_t CapabilityDialog::ChosenRow() const {
    // Searching from -1 includes row 0. The result is -1 when no row is selected, which becomes
    // RowCount(), the value callers test for.
    const auto row = SendMessageW(GetDlgItem(window_, IDC_CAPS_LIST), LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED);
    return row < 0 ? model_.RowCount() : static_cast<std::size_t>(row);
}

void CapabilityDialog::ShowRows() {
    HWND list = GetDlgItem(window_, IDC_CAPS_LIST);
    const std::size_t chosen = ChosenRow();
    // Taken before the list is emptied, as that drops the selection. 0 stands for no chosen row
    // and leads to the first one.
    const TW_UINT16 chosenCap = chosen < model_.RowCount() ? model_.CapabilityOf(chosen) : 0;
    // The calls below raise LVN_ITEMCHANGED while they run. The flag makes OnMessage ignore it, so
    // the value box is filled once, by the RowChosen call at the end.
    filling_ = true;
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    for (std::size_t i = 0; i < model_.RowCount(); ++i) {
        const CapabilityRow& row = model_.Row(i);
        const std::string* cells[] = {&row.name, &row.type, &row.operations, &row.current, &row.defaultValue, &row.allowed};
        for (int column = 0; column < 6; ++column) {
            std::wstring text = Wide(*cells[column]);
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            item.iItem = static_cast<int>(i);
            item.iSubItem = column;
            item.pszText = text.data();
            // Column 0 creates the row and the other columns can only be set on an existing one,
            // so the inner loop must start at 0. The list copies the text during the call, so a
            // local string is enough.
            SendMessageW(list, column == 0 ? LVM_INSERTITEMW : LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        }
    }
    std::size_t again = chosenCap != 0 ? model_.RowOf(chosenCap) : 0;
    if (again >= model_.RowCount()) again = 0;
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, again, reinterpret_cast<LPARAM>(&state));
    SendMessageW(list, LVM_ENSUREVISIBLE, again, FALSE);
    filling_ = false;
    SetDlgItemTextW(window_, IDC_CAPS_STATUS, Wide(model_.Status()).c_str());
    RowChosen();
}

void CapabilityDialog::RowChosen() {
    HWND value = GetDlgItem(window_, IDC_CAPS_VALUE);
    // Empties the edit field too, so the box is blank when no row is chosen.
    SendMessageW(value, CB_RESETCONTENT, 0, 0);
    const std::size_t row = ChosenRow();
    if (row >= model_.RowCount()) return;
    for (const std::string& choice : model_.Choices(row)) {
        SendMessageW(value, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(choice).c_str()));
    }
    const std::wstring current = Wide(model_.CurrentText(row));
    // The search covers the whole list. A negative result means the current value is not among the
    // choices, as with a range, and its text goes into the edit field.
    const auto at = SendMessageW(value, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(current.c_str()));
    if (at >= 0) SendMessageW(value, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
    else SetWindowTextW(value, current.c_str());
}

std::string CapabilityDialog::ValueText() const {
    HWND value = GetDlgItem(window_, IDC_CAPS_VALUE);
    // The extra character is for the terminator, which GetWindowTextW counts in the buffer size
    // but not in its result: "300" needs a buffer of 4 and is cut back to 3. The cut also matters
    // because the length asked for first may be more than the text has.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(value)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(value, text.data(), static_cast<int>(text.size()))));
    return Narrow(text);
}

void CapabilityDialog::Finish(CapabilityWindowEnd end) {
    // The window is not destroyed here, so the handler that called this still returns to a live
    // window.
    end_ = end;
    ended_ = true;
}

INT_PTR CapabilityDialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->idFrom == IDC_CAPS_LIST && header->code == LVN_ITEMCHANGED && !filling_) {
            const auto* change = reinterpret_cast<const NMLISTVIEW*>(lParam);
            // Moving the selection notifies for the row left and for the row entered; just the
            // second refills the value box.
            if ((change->uNewState & LVIS_SELECTED) != 0) RowChosen();
        }
        return FALSE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:  // Return: sets what the value box holds
        case IDC_CAPS_SET:
            // Return sends IDOK when no button is the default, so disabling the Set button does
            // not by itself keep this case from being reached.
            if (model_.ReadOnly()) return TRUE;
            model_.SetValue(ChosenRow(), ValueText());
            ShowRows();
            return TRUE;
        case IDC_CAPS_RESET:
            model_.Reset(ChosenRow());
            ShowRows();
            return TRUE;
        case IDC_CAPS_RESETALL:
            model_.ResetAll();
            ShowRows();
            return TRUE;
        case IDC_CAPS_ACQUIRE: Finish(CapabilityWindowEnd::Acquire); return TRUE;
        // Escape arrives here too, as the dialog manager turns it into IDCANCEL.
        case IDCANCEL: Finish(CapabilityWindowEnd::Close); return TRUE;
        default: return FALSE;
        }
    case WM_CLOSE: Finish(CapabilityWindowEnd::Close); return TRUE;
    default: return FALSE;
    }
}

// A loop of its own, like any modal dialog's: the application's loop hands notifications on only
// once this one has ended, so nothing from a source is lost while the window is up.
CapabilityWindowEnd RunCapabilityWindow(TForm* owner, CapabilityModel& model) {
    HWND ownerWindow = owner->Handle;
    CapabilityDialog dialog(ownerWindow, model);
    // Checked before the owner is disabled, so the exception leaves the main window usable.
    if (dialog.Window() == nullptr) throw Exception("The capability window could not be created.");
    EnableWindow(ownerWindow, FALSE);
    MSG msg;
    bool quit = false;
    while (!dialog.Ended()) {
        // No window filter, so the thread's other windows still get their messages, such as
        // painting, while this one is up.
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            quit = true;
            break;
        }
        // -1 reports an error; the loop ends with end_ still at Close.
        if (got < 0) break;
        if (dialog.Handle(msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Enabled while the dialog still exists: if the dialog went first, Windows would find its
    // owner disabled and could activate another program's window.
    EnableWindow(ownerWindow, TRUE);
    SetActiveWindow(ownerWindow);
    // This loop has taken WM_QUIT off the queue, so it is posted again with its exit code;
    // otherwise the application's loop would never learn that it should end.
    if (quit) PostQuitMessage(static_cast<int>(msg.wParam));
    return dialog.End();
}
