// The Qt side of the VCL stand-in, for GUI tests and for our source manager's dialogs on
// Linux: the widgets behind the components, and the start and end of the toolkit.
// Link cpe_vcl_qt to use it.
#pragma once

#include "platform/vcl/vcl.h"

class QAction;
class QImage;
class QMainWindow;
class QMenuBar;
class QScrollArea;
class QWidget;

namespace vcl_qt {

// The command line Application->Initialize hands to QApplication; argv must outlive it.
void SetCommandLine(int argc, char** argv);

// The form's top-level window, a QMainWindow.
QMainWindow* WindowOf(const TForm* form);
// The area below the menu bar where the form's controls live.
QWidget* ClientOf(const TForm* form);
// The form's menu bar, or null while it has no Menu.
QMenuBar* MenuBarOf(const TForm* form);
// The outer widget of any control (a form's is its window).
QWidget* WidgetOf(const TControl* control);
QScrollArea* ScrollAreaOf(const TScrollBox* box);
QAction* ActionOf(const TMenuItem* item);
// The whole picture as 32-bit pixels, converted on each call.
QImage ImageOf(const TBitmap* bitmap);

// Tests: destroys every form and clears MainForm, OnMessage, Terminated, Title and the queue;
// the QApplication stays.
void ResetApplication();
// The end of the program: ResetApplication, then the QApplication that Initialize made goes.
void FinalizeApplication();

}  // namespace vcl_qt
