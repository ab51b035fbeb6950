// The parts of a form that do not depend on the toolkit.
#include "platform/vcl/backend.h"

void TForm::Close() {
    TCloseAction action = caHide;
    if (OnClose) OnClose(this, action);
    if (action == caNone) return;
    // Closing the main form ends the application, whatever the handler asked for.
    if (Application->MainForm == this) {
        Application->Terminate();
        return;
    }
    if (action == caHide) Hide();
    else if (action == caMinimize) vcl_backend::MinimizeForm(this);
    else if (action == caFree) Release();
}
