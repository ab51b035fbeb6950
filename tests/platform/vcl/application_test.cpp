#include "platform/windows/standin.h"
#include "tests/platform/vcl/vcl_fixture.h"
#include "tests/support/modal_boxes.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QMainWindow>

#include <algorithm>
#include <stdexcept>

namespace {

constexpr UINT kSourceNotice = WM_USER + 1;

class ApplicationTest : public VclTest {};

TEST_F(ApplicationTest, MessageBoxWithOkAloneShowsOneOkButtonAndNoIcon) {
    int answer = 0;
    const auto boxes = CollectModalBoxes([&] { answer = Application->MessageBox("<b>Not bold</b>", "Error", MB_OK); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Error");
    EXPECT_EQ(boxes[0].text, "<b>Not bold</b>");
    EXPECT_EQ(boxes[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_FALSE(boxes[0].hasIcon);
    EXPECT_EQ(answer, IDOK);
}

TEST_F(ApplicationTest, MessageBoxFlagsChooseButtonsAndIconAndTheAnswerIsReturned) {
    const struct {
        int flags;
        const char* answer;
        std::vector<std::string> buttons;
        const char* icon;
        int id;
    } cases[] = {
        {MB_OKCANCEL | MB_ICONEXCLAMATION, "Cancel", {"OK", "Cancel"}, "warning", IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION, "No", {"Yes", "No"}, "question", IDNO},
        {MB_OK | MB_ICONERROR, "OK", {"OK"}, "critical", IDOK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        int id = 0;
        const auto boxes = CollectModalBoxes([&] { id = Application->MessageBox("text", "caption", c.flags); }, c.answer);
        ASSERT_EQ(boxes.size(), 1u);
        std::vector<std::string> buttons = boxes[0].buttons;
        std::sort(buttons.begin(), buttons.end());
        std::vector<std::string> expected = c.buttons;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(buttons, expected);
        EXPECT_EQ(boxes[0].icon, c.icon);
        EXPECT_EQ(id, c.id);
    }
}

TEST_F(ApplicationTest, MessageBoxCopiesItselfOnCtrlCAsWindowsDoes) {
    QString copied;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
        QApplication::sendEvent(box, &press);
        copied = QGuiApplication::clipboard()->text();
        box->button(QMessageBox::Ok)->click();
    });
    Application->MessageBox("You selected the 'Virtual Scanner' device.", "Success!", MB_OK);
    EXPECT_EQ(copied,
              "---------------------------\nSuccess!\n---------------------------\n"
              "You selected the 'Virtual Scanner' device.\n---------------------------\nOK   \n"
              "---------------------------\n");
}

TEST_F(ApplicationTest, MessageBoxIsOwnedByTheMainForm) {
    RecordingForm* form = CreateMainForm();
    form->Caption = "Main";
    const auto boxes = CollectModalBoxes([&] { Application->MessageBox("text", "Success!", MB_OK); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].ownerCaption, "Main");
}

struct HookCase {
    const char* name;
    bool handled;
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class MessageHookTest : public VclTest, public testing::WithParamInterface<HookCase> {};

TEST_P(MessageHookTest, PostedMessageIsOfferedToOnMessageAndDispatchedUnlessHandled) {
    RecordingForm* form = CreateMainForm();
    std::vector<MSG> offered;
    Application->OnMessage = [&](MSG& msg, bool& handled) {
        EXPECT_FALSE(handled);
        offered.push_back(msg);
        handled = GetParam().handled;
        Application->Terminate();
    };
    RunApplication([&] { PostMessageA(form->Handle, kSourceNotice, 7, 8); });

    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].hwnd, form->Handle.get());
    EXPECT_EQ(offered[0].message, kSourceNotice);
    EXPECT_EQ(offered[0].wParam, 7u);
    EXPECT_EQ(offered[0].lParam, 8);
    if (GetParam().handled) {
        EXPECT_TRUE(form->received.empty());
    } else {
        ASSERT_EQ(form->received.size(), 1u);
        EXPECT_EQ(form->received[0].Msg, kSourceNotice);
        EXPECT_EQ(form->received[0].WParam, 7u);
        EXPECT_EQ(form->received[0].LParam, 8);
    }
}

INSTANTIATE_TEST_SUITE_P(Handled, MessageHookTest,
                         testing::Values(HookCase{"NotHandled", false}, HookCase{"Handled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApplicationTest, ProcessMessagesOffersWaitingMessagesToOnMessage) {
    RecordingForm* form = CreateMainForm();
    std::vector<UINT> offered;
    Application->OnMessage = [&](MSG& msg, bool&) { offered.push_back(msg.message); };
    PostMessageA(form->Handle, kSourceNotice, 0, 0);
    PostMessageA(form->Handle, kSourceNotice + 1, 0, 0);
    Application->ProcessMessages();
    EXPECT_EQ(offered, (std::vector<UINT>{kSourceNotice, kSourceNotice + 1}));
    EXPECT_EQ(form->received.size(), 2u);
}

TEST_F(ApplicationTest, ModalBoxDispatchesPostedMessagesWithoutOnMessage) {
    RecordingForm* form = CreateMainForm();
    int offered = 0;
    Application->OnMessage = [&](MSG&, bool&) { ++offered; };
    bool dispatchedUnderBox = false;
    form->onMessage = [&](TMessage&) { dispatchedUnderBox = QApplication::activeModalWidget() != nullptr; };

    const auto boxes = CollectModalBoxes([&] {
        RunApplication([&] {
            PostMessageA(form->Handle, kSourceNotice, 0, 0);
            Application->MessageBox("Scanning", "Busy", MB_OK);
            Application->Terminate();
        });
    });

    EXPECT_EQ(boxes.size(), 1u);
    ASSERT_EQ(form->received.size(), 1u);
    EXPECT_TRUE(dispatchedUnderBox);
    EXPECT_EQ(offered, 0);
}

TEST_F(ApplicationTest, ExceptionFromMenuCommandIsShownAndTheLoopGoesOn) {
    RecordingForm* form = CreateMainForm();
    Application->Title = "Probe";
    auto* menu = new TMainMenu(form);
    form->Menu = menu;
    auto* view = new TMenuItem(form);
    auto* next = new TMenuItem(form);
    menu->Items->Add(view);
    view->Add(next);
    next->OnClick = [](TObject*) { throw Exception("Cannot load 'scan_000002.bmp': File not found"); };
    int closes = 0;
    form->OnClose = [&](TObject*, TCloseAction&) { ++closes; };

    const auto boxes = CollectModalBoxes([&] {
        RunApplication([&] {
            vcl_qt::ActionOf(next)->trigger();
            PostMessageA(form->Handle, WM_CLOSE, 0, 0);
        });
    });

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Probe");
    // As VCL's default display does, a message ending in a letter gets its full stop.
    EXPECT_EQ(boxes[0].text, "Cannot load 'scan_000002.bmp': File not found.");
    EXPECT_EQ(boxes[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(boxes[0].icon, "critical");
    EXPECT_EQ(closes, 1);
}

TEST_F(ApplicationTest, ExceptionInsideAModalLoopIsShownInANestedBox) {
    RecordingForm* form = CreateMainForm();
    form->onMessage = [](TMessage& message) {
        if (message.Msg == kSourceNotice) throw Exception("Nested failure.");
    };
    const auto boxes = CollectModalBoxes([&] {
        PostMessageA(form->Handle, kSourceNotice, 0, 0);
        Application->MessageBox("Outer", "Before Run", MB_OK);
    });
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Nested failure.");
    EXPECT_EQ(boxes[1].text, "Outer");
}

TEST_F(ApplicationTest, DefaultTitleIsTheProgramName) { EXPECT_EQ(Application->Title.get(), "vcl_test"); }

template <class Error>
void ThrowFromHook(MSG&, bool&) {
    throw Error("hook failed");
}

struct EscapeCase {
    const char* name;
    TMessageEvent hook;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeTest : public VclTest, public testing::WithParamInterface<EscapeCase> {};

TEST_P(EscapeTest, ErrorInsideOnMessageLeavesRunWithoutClosingTheForm) {
    RecordingForm* form = CreateMainForm();
    int closes = 0;
    form->OnClose = [&](TObject*, TCloseAction&) { ++closes; };
    Application->OnMessage = GetParam().hook;
    bool delivered = false;
    const auto boxes = CollectModalBoxes([&] {
        try {
            RunApplication([&] { PostMessageA(form->Handle, kSourceNotice, 0, 0); });
        } catch (const std::exception& error) {
            delivered = std::string(error.what()) == "hook failed";
        }
    });
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(form->received.empty());
}

INSTANTIATE_TEST_SUITE_P(ErrorKinds, EscapeTest,
                         testing::Values(EscapeCase{"Exception", &ThrowFromHook<Exception>},
                                         EscapeCase{"RuntimeError", &ThrowFromHook<std::runtime_error>}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CloseCase {
    const char* name;
    std::function<void(RecordingForm*)> close;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseTest : public VclTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTest, EveryWayOfClosingRunsOnCloseOnceAndEndsRun) {
    RecordingForm* form = CreateMainForm();
    std::vector<TObject*> senders;
    form->OnClose = [&](TObject* sender, TCloseAction& action) {
        EXPECT_EQ(action, caHide);
        senders.push_back(sender);
    };
    RunApplication([&] { GetParam().close(form); });
    EXPECT_EQ(senders, std::vector<TObject*>{form});
    EXPECT_TRUE(Application->Terminated());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CloseTest,
    testing::Values(CloseCase{"Close", [](RecordingForm* form) { form->Close(); }},
                    CloseCase{"CloseBox", [](RecordingForm* form) { vcl_qt::WindowOf(form)->close(); }},
                    CloseCase{"WmClose", [](RecordingForm* form) { PostMessageA(form->Handle, WM_CLOSE, 0, 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApplicationTest, OnCloseCanKeepTheMainFormOpen) {
    RecordingForm* form = CreateMainForm();
    int closes = 0;
    form->OnClose = [&](TObject*, TCloseAction& action) {
        if (++closes == 1) action = caNone;
    };
    RunApplication([&] {
        form->Close();
        EXPECT_FALSE(Application->Terminated());
        EXPECT_TRUE(vcl_qt::WindowOf(form)->isVisible());
        form->Close();
    });
    EXPECT_EQ(closes, 2);
}

}  // namespace
