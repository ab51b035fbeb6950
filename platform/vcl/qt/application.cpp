// The application object and its message loop on Qt. The Windows stand-in's queue is drained
// from inside Qt's loop, one message per turn, so that modal loops opened while a message is
// handled go on retrieving the rest, as they do on Windows; the notifications among them wait
// for the application's own loop.
#include "platform/vcl/qt/vcl_internal.h"
#include "platform/vcl/qt/vcl_qt.h"
#include "platform/windows/standin.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <memory>
#include <utility>
#include <vector>

TApplication* Application = new TApplication(nullptr);

namespace {

char defaultProgramName[] = "application";
char* defaultArguments[] = {defaultProgramName, nullptr};
int commandLineCount = 1;
char** commandLine = defaultArguments;

// Deliberately not a static object: a QApplication must not outlive Qt's own globals at exit.
QApplication* ownToolkit = nullptr;

// Where the loop stands. Everything runs on the one user-interface thread.
struct LoopState {
    QEventLoop* runLoop = nullptr;
    int runLevel = -1;
    int processMessagesLevel = -1;
    bool retrievalScheduled = false;
    // A stoppable operation is taking only painting and the requests to stop: the queue waits.
    bool holding = false;
    std::exception_ptr escaped;
};

LoopState& loop() {
    static LoopState state;
    return state;
}

int CurrentLoopLevel() { return QThread::currentThread()->loopLevel(); }

// OnMessage belongs to the application's own loop (Run, ProcessMessages); a modal loop
// nested in it dispatches without the hook, as Windows' modal loops do.
bool InApplicationLoop() {
    const int level = CurrentLoopLevel();
    return (loop().runLoop != nullptr && level == loop().runLevel) || level == loop().processMessagesLevel;
}

// Every modal loop, ours or a source manager's dialog, is a Qt loop nested in Run's (or, before
// Run, in none).
bool NoModalLoop() { return CurrentLoopLevel() == (loop().runLoop != nullptr ? loop().runLevel : 0); }

bool HandlesNotifications() { return InApplicationLoop() && NoModalLoop(); }

void EscapeLoop(std::exception_ptr error) {
    if (!loop().escaped) loop().escaped = std::move(error);
    if (loop().runLoop != nullptr) loop().runLoop->exit(0);
}

void RethrowEscaped() {
    if (std::exception_ptr error = std::exchange(loop().escaped, nullptr)) std::rethrow_exception(error);
}

void HandleMessage(MSG& msg, bool hooked) {
    if (hooked && Application->OnMessage) {
        bool handled = false;
        try {
            Application->OnMessage(msg, handled);
        } catch (...) {
            EscapeLoop(std::current_exception());
            return;
        }
        if (handled) return;
    }
    vcl_backend::RunGuarded([&] {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    });
}

// What the loop that is running takes next: the kept notifications come before anything still
// queued, which arrived after them.
bool NextMessage(MSG& msg) {
    if (HandlesNotifications() && vcl_backend::TakeKeptNotification(msg)) return true;
    return PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE;
}

// The code that raised a box is still on the stack while the box is up: what a source asks for
// then waits until that code has finished.
void Deliver(MSG& msg) {
    if (vcl_backend::IsNotification(msg) && !HandlesNotifications()) {
        vcl_backend::KeepNotification(msg);
        return;
    }
    HandleMessage(msg, InApplicationLoop());
}

void ScheduleRetrieval();

void RetrieveOneMessage() {
    loop().retrievalScheduled = false;
    if (loop().escaped || loop().holding) return;
    MSG msg{};
    if (!NextMessage(msg)) return;
    if (StandIn_QueuedMessages() > 0 || (HandlesNotifications() && vcl_backend::HasKeptNotifications()))
        ScheduleRetrieval();
    Deliver(msg);
}

void ScheduleRetrieval() {
    if (QCoreApplication::instance() == nullptr || loop().retrievalScheduled) return;
    loop().retrievalScheduled = true;
    QMetaObject::invokeMethod(QCoreApplication::instance(), &RetrieveOneMessage, Qt::QueuedConnection);
}

void WakeUpForQueuedMessage(void*) { ScheduleRetrieval(); }

// Run's loop is about to wait: when a modal loop has just ended, what it kept is due now.
void HandleKeptNotificationsWhenIdle() {
    if (vcl_backend::HasKeptNotifications() && HandlesNotifications()) ScheduleRetrieval();
}

QString FromText(const char* text) { return QString::fromUtf8(text != nullptr ? text : ""); }

void AddButtons(QMessageBox& box, int flags) {
    using B = QMessageBox::StandardButton;
    switch (flags & MB_TYPEMASK) {
        case MB_OKCANCEL: box.setStandardButtons(B::Ok | B::Cancel); break;
        case MB_ABORTRETRYIGNORE: box.setStandardButtons(B::Abort | B::Retry | B::Ignore); break;
        case MB_YESNOCANCEL: box.setStandardButtons(B::Yes | B::No | B::Cancel); break;
        case MB_YESNO: box.setStandardButtons(B::Yes | B::No); break;
        case MB_RETRYCANCEL: box.setStandardButtons(B::Retry | B::Cancel); break;
        default: box.setStandardButtons(B::Ok); break;
    }
    // Escape answers as Windows does: Cancel where there is one, OK when it is alone.
    if (QAbstractButton* cancel = box.button(B::Cancel)) box.setEscapeButton(cancel);
    else if ((flags & MB_TYPEMASK) == MB_OK) box.setEscapeButton(box.button(B::Ok));
    const int defaultIndex = (flags & MB_DEFMASK) >> 8;
    const QList<QAbstractButton*> buttons = box.buttons();
    if (defaultIndex < buttons.size()) {
        if (auto* push = qobject_cast<QPushButton*>(buttons[defaultIndex])) box.setDefaultButton(push);
    }
}

QMessageBox::Icon IconFor(int flags) {
    switch (flags & MB_ICONMASK) {
        case MB_ICONHAND: return QMessageBox::Critical;
        case MB_ICONQUESTION: return QMessageBox::Question;
        case MB_ICONEXCLAMATION: return QMessageBox::Warning;
        case MB_ICONASTERISK: return QMessageBox::Information;
        default: return QMessageBox::NoIcon;
    }
}

// Windows' message boxes copy themselves on Ctrl+C, in this layout; people paste that into
// bug reports, and scripts read boxes that way.
class WindowsMessageBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (!event->matches(QKeySequence::Copy)) {
            QMessageBox::keyPressEvent(event);
            return;
        }
        const QString rule = QStringLiteral("---------------------------\n");
        QString buttons;
        for (QAbstractButton* button : this->buttons()) buttons += button->text().remove(u'&') + QStringLiteral("   ");
        QGuiApplication::clipboard()->setText(rule + windowTitle() + u'\n' + rule + text() + u'\n' + rule + buttons +
                                              u'\n' + rule);
    }
};

int ButtonIdOf(QMessageBox& box) {
    switch (box.standardButton(box.clickedButton())) {
        case QMessageBox::Cancel: return IDCANCEL;
        case QMessageBox::Abort: return IDABORT;
        case QMessageBox::Retry: return IDRETRY;
        case QMessageBox::Ignore: return IDIGNORE;
        case QMessageBox::Yes: return IDYES;
        case QMessageBox::No: return IDNO;
        default: return IDOK;
    }
}

// The user's input while a stoppable operation repaints: Escape asks it to stop, everything else
// waits, so that no menu command, shortcut or click runs inside the operation. The first
// receiver of an event is the window it came to, so a held event is handed on from there.
class InputHolder : public QObject {
public:
    explicit InputHolder(TStoppableOperation& operation) : operation_(operation) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~InputHolder() override { QCoreApplication::instance()->removeEventFilter(this); }

    static std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>>& held() {
        static std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> events;
        return events;
    }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        switch (event->type()) {
            case QEvent::ShortcutOverride:
                // Accepted, no shortcut (a menu's access key among them) fires; the key itself
                // comes next as a KeyPress.
                event->accept();
                return true;
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
                if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
                    if (event->type() == QEvent::KeyPress) operation_.RequestStop();
                    return true;
                }
                break;
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::Wheel:
            case QEvent::ContextMenu:
            case QEvent::NonClientAreaMouseButtonPress:
            case QEvent::NonClientAreaMouseButtonRelease:
            case QEvent::NonClientAreaMouseButtonDblClick:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TabletPress:
            case QEvent::TabletRelease:
            case QEvent::TabletMove:
            case QEvent::InputMethod:
                break;
            default:
                return false;
        }
        held().emplace_back(receiver, event->clone());
        return true;
    }

private:
    TStoppableOperation& operation_;
};

}  // namespace

namespace vcl_backend {

void ProcessPaintAndHoldInput(TStoppableOperation& operation) {
    EnsureToolkit();
    const bool outer = std::exchange(loop().holding, true);
    {
        InputHolder holder(operation);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    MSG msg{};
    while (PeekMessageA(&msg, nullptr, WM_KEYDOWN, WM_SYSKEYUP, PM_REMOVE) != FALSE) TakeWhileOperationRuns(operation, msg);
    while (PeekMessageA(&msg, nullptr, WM_CLOSE, WM_CLOSE, PM_REMOVE) != FALSE) {
        if (!IsFormWindow(msg.hwnd) || !TStoppableOperation::DeferClose(msg.hwnd)) TakeWhileOperationRuns(operation, msg);
    }
    loop().holding = outer;
}

void ReleaseHeldInput() {
    for (auto& [receiver, event] : std::exchange(InputHolder::held(), {})) {
        if (receiver) QCoreApplication::postEvent(receiver, event.release());
    }
    HandOnHeldMessages();
    if (StandIn_QueuedMessages() > 0) ScheduleRetrieval();
}

std::string DefaultTitle() {
    return QFileInfo(QString::fromLocal8Bit(commandLine[0])).completeBaseName().toStdString();
}

void EnsureToolkit() {
    if (QCoreApplication::instance() == nullptr) {
        ownToolkit = new QApplication(commandLineCount, commandLine);
        loop().retrievalScheduled = false;
    }
    static QPointer<QAbstractEventDispatcher> watched;
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(); dispatcher != watched) {
        watched = dispatcher;
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &HandleKeptNotificationsWhenIdle);
    }
    QApplication::setQuitOnLastWindowClosed(false);
    StandIn_SetQueueWakeup(&WakeUpForQueuedMessage, nullptr);
    if (StandIn_QueuedMessages() > 0) ScheduleRetrieval();
}

void RunGuarded(const std::function<void()>& code) {
    try {
        code();
    } catch (const Exception& error) {
        try {
            Application->ShowException(&error);
        } catch (...) {
            EscapeLoop(std::current_exception());
        }
    } catch (...) {
        EscapeLoop(std::current_exception());
    }
}

}  // namespace vcl_backend

void TApplication::Initialize() { vcl_backend::EnsureToolkit(); }

void TApplication::Run() {
    vcl_backend::EnsureToolkit();
    RethrowEscaped();
    if (MainForm == nullptr || loop().runLoop != nullptr) return;
    MainForm->Show();
    if (!terminated_) {
        QEventLoop eventLoop;
        loop().runLoop = &eventLoop;
        loop().runLevel = CurrentLoopLevel() + 1;
        if (StandIn_QueuedMessages() > 0) ScheduleRetrieval();
        if (!loop().escaped) eventLoop.exec();
        loop().runLoop = nullptr;
        loop().runLevel = -1;
    }
    RethrowEscaped();
}

void TApplication::Terminate() {
    terminated_ = true;
    if (loop().runLoop != nullptr) loop().runLoop->exit(0);
}

void TApplication::ProcessMessages() {
    vcl_backend::EnsureToolkit();
    const int outerLevel = std::exchange(loop().processMessagesLevel, CurrentLoopLevel());
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    MSG msg{};
    while (!loop().escaped && NextMessage(msg)) Deliver(msg);
    loop().processMessagesLevel = outerLevel;
    RethrowEscaped();
}

int TApplication::MessageBox(const char* Text, const char* Caption, int Flags) {
    vcl_backend::EnsureToolkit();
    QWidget* owner = MainForm != nullptr ? vcl_backend::FormWindow(MainForm) : nullptr;
    WindowsMessageBox box(owner);
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowTitle(Caption != nullptr ? FromText(Caption) : QStringLiteral("Error"));
    box.setTextFormat(Qt::PlainText);
    box.setText(FromText(Text));
    box.setIcon(IconFor(Flags));
    AddButtons(box, Flags);
    // Qt hands the activation to the box's owner when the box goes; the user was elsewhere,
    // perhaps in a source's dialog.
    const QPointer<QWidget> active = QApplication::activeWindow();
    const QPointer<QWidget> focus = QApplication::focusWidget();
    box.exec();
    if (active != nullptr && active->isVisible() && QApplication::activeWindow() != active) {
        active->activateWindow();
        if (focus != nullptr) focus->setFocus();
    }
    const int chosen = ButtonIdOf(box);
    RethrowEscaped();
    return chosen;
}

namespace vcl_backend {

void ResetApplication() {
    Application->DestroyComponents();
    Application->MainForm = nullptr;
    Application->OnMessage = nullptr;
    Application->terminated_ = false;
    loop().escaped = nullptr;
    ResetApplicationTitle();
    MSG msg{};
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE) {
    }
    ForgetKeptNotifications(nullptr);
}

}  // namespace vcl_backend

namespace vcl_qt {

void SetCommandLine(int argc, char** argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
    commandLineCount = argc;
    commandLine = argv;
}


void ResetApplication() { vcl_backend::ResetApplication(); }

void FinalizeApplication() {
    ResetApplication();
    StandIn_SetQueueWakeup(nullptr, nullptr);
    delete std::exchange(ownToolkit, nullptr);
    loop().retrievalScheduled = false;
}

}  // namespace vcl_qt
