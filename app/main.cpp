#include "app/main_form.h"
#include "platform/windows/win_api.h"
#include "twain/session_recorder.h"

#include <exception>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR lpCmdLine, int) {
    ChooseRecordingFromCommandLine(lpCmdLine);
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->Run();
    } catch (const Exception& error) {
        Application->ShowException(&error);
    } catch (const std::exception& error) {
        // Not the platform's own kind of error, but the user still deserves to see it.
        const Exception shown(error.what());
        Application->ShowException(&shown);
    }
    return 0;
}
