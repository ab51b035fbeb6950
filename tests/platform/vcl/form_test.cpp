#include "platform/windows/standin.h"
#include "tests/platform/vcl/vcl_fixture.h"
#include "tests/support/modal_boxes.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QScrollBar>

namespace {

class FormTest : public VclTest {};

class ReportingForm;
ReportingForm** createFormReference = nullptr;
bool referenceSetWhileConstructing = false;

// Reports, like the main window, from its constructor.
class ReportingForm : public TForm {
public:
    explicit ReportingForm(TComponent* owner) : TForm(owner) {
        referenceSetWhileConstructing = *createFormReference == this;
        Application->MessageBox("Source manager not found", "Error", MB_OK);
    }
};

TEST_F(FormTest, HandleIsCreatedOnDemandDuringConstructionAndReleasedWithTheForm) {
    RecordingForm* form = CreateMainForm();
    HWND handle = form->handleWhileConstructing;
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(form->Handle.get(), handle);
    EXPECT_TRUE(IsWindow(handle));
    EXPECT_EQ(StandIn_ToolkitWidget(handle), vcl_qt::WindowOf(form));
    EXPECT_FALSE(vcl_qt::WindowOf(form)->isVisible());
    delete form;
    EXPECT_FALSE(IsWindow(handle));
    EXPECT_EQ(Application->MainForm, nullptr);
}

TEST_F(FormTest, FirstFormCreatedBecomesTheMainForm) {
    RecordingForm* first = CreateMainForm();
    RecordingForm* second = CreateMainForm();
    EXPECT_EQ(Application->MainForm, first);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->Owner(), Application);
}

// As in VCL, CreateForm's reference points at the form while its constructor runs.
TEST_F(FormTest, FormFreedByOnCloseGoesOnceBackInTheLoop) {
    CreateMainForm();
    RecordingForm* other = CreateMainForm();
    HWND handle = other->Handle;
    other->OnClose = [](TObject*, TCloseAction& action) { action = caFree; };
    other->Close();
    EXPECT_TRUE(IsWindow(handle));
    QCoreApplication::processEvents();
    EXPECT_FALSE(IsWindow(handle));
    EXPECT_FALSE(Application->Terminated());
}

TEST_F(FormTest, BoxRaisedByTheConstructorAppearsBeforeRunWithoutOwner) {
    ReportingForm* form = nullptr;
    createFormReference = &form;
    const auto boxes = CollectModalBoxes([&] { Application->CreateForm(form); });
    EXPECT_TRUE(referenceSetWhileConstructing);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Source manager not found");
    EXPECT_EQ(boxes[0].ownerCaption, "");
    EXPECT_EQ(Application->MainForm, form);
}

// The main window's designed layout: a client area of 414 x 313 below the menu bar, filled
// by a scroll box that shows a 410 x 309 image without scroll bars.
class DesignedForm : public TForm {
public:
    explicit DesignedForm(TComponent* owner) : TForm(owner) {
        Caption = "Capture Probe Explorer";
        ClientWidth = 414;
        ClientHeight = 313;
        MainMenu1 = new TMainMenu(this);
        Menu = MainMenu1;
        File = AddItem(MainMenu1->Items, "&File");
        Acquire = AddItem(File, "&Acquire...");
        AddItem(File, "E&xit");
        ScrollBox1 = new TScrollBox(this);
        ScrollBox1->Parent = this;
        ScrollBox1->Align = alClient;
        ScrollBox1->HorzScrollBar->Tracking = true;
        ScrollBox1->VertScrollBar->Tracking = true;
        ScrollBox1->DoubleBuffered = true;
        Image = new TImage(this);
        Image->Parent = ScrollBox1;
        Image->SetBounds(0, 0, 410, 309);
        Image->AutoSize = true;
    }

    TMenuItem* AddItem(TMenuItem* parent, const char* caption) {
        auto* item = new TMenuItem(this);
        item->Caption = caption;
        parent->Add(item);
        return item;
    }

    TMainMenu* MainMenu1;
    TMenuItem* File;
    TMenuItem* Acquire;
    TScrollBox* ScrollBox1;
    TImage* Image;
};

class LayoutTest : public VclTest {
protected:
    void SetUp() override {
        Application->CreateForm(form);
        form->Show();
        QCoreApplication::processEvents();
    }

    QScrollArea* area() const { return vcl_qt::ScrollAreaOf(form->ScrollBox1); }

    DesignedForm* form = nullptr;
};

TEST_F(LayoutTest, ScrollBoxFillsTheDesignedClientAreaWithoutScrollBars) {
    EXPECT_EQ(vcl_qt::ClientOf(form)->size(), QSize(414, 313));
    EXPECT_EQ(form->ClientWidth.get(), 414);
    EXPECT_EQ(form->ClientHeight.get(), 313);
    EXPECT_EQ(area()->geometry(), QRect(0, 0, 414, 313));
    EXPECT_EQ(area()->viewport()->size(), QSize(410, 309));
    EXPECT_FALSE(form->ScrollBox1->HorzScrollBar->IsScrollBarVisible);
    EXPECT_FALSE(form->ScrollBox1->VertScrollBar->IsScrollBarVisible);
    EXPECT_TRUE(area()->horizontalScrollBar()->hasTracking());
    EXPECT_TRUE(area()->verticalScrollBar()->hasTracking());
    EXPECT_TRUE(form->ScrollBox1->DoubleBuffered);
}

TEST_F(LayoutTest, ScrollBoxFollowsEveryResize) {
    vcl_qt::WindowOf(form)->resize(600, 500);
    QCoreApplication::processEvents();
    EXPECT_EQ(area()->size(), vcl_qt::ClientOf(form)->size());
    EXPECT_EQ(form->ScrollBox1->Width.get(), 600);
    EXPECT_EQ(form->ClientWidth.get(), 600);
    EXPECT_EQ(form->ClientHeight.get(), area()->height());
    form->ClientWidth = 300;
    form->ClientHeight = 200;
    QCoreApplication::processEvents();
    EXPECT_EQ(area()->size(), QSize(300, 200));
}

TEST_F(LayoutTest, MenusOfTheMainMenuAreInTheMenuBar) {
    QMenuBar* bar = vcl_qt::MenuBarOf(form);
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->actions().size(), 1);
    EXPECT_EQ(bar->actions()[0]->text(), "&File");
    QMenu* file = bar->actions()[0]->menu();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->actions().size(), 2);
    EXPECT_EQ(file->actions()[0], vcl_qt::ActionOf(form->Acquire));
    EXPECT_EQ(file->actions()[1]->text(), "E&xit");
}

TEST_F(FormTest, MenuItemEnabledIsTheActionsAndADisabledItemDoesNotRun) {
    auto* item = new TMenuItem(Application);
    int clicks = 0;
    item->OnClick = [&](TObject* sender) {
        EXPECT_EQ(sender, item);
        ++clicks;
    };
    QAction* action = vcl_qt::ActionOf(item);
    EXPECT_TRUE(action->isEnabled());
    item->Enabled = false;
    EXPECT_FALSE(action->isEnabled());
    EXPECT_FALSE(item->Enabled);
    item->Click();
    action->trigger();
    EXPECT_EQ(clicks, 0);
    item->Enabled = true;
    EXPECT_TRUE(action->isEnabled());
    action->trigger();
    EXPECT_EQ(clicks, 1);
}

TEST_F(FormTest, OwnerDestroysItsComponents) {
    auto* owner = new TMainMenu(Application);
    auto* item = new TMenuItem(owner);
    auto* child = new TMenuItem(item);
    owner->Items->Add(item);
    item->Add(child);
    EXPECT_EQ(owner->ComponentCount, 2);  // its root item and the one created with it
    delete child;
    EXPECT_EQ(item->Count, 0);
    delete owner;  // takes item along; a sanitizer build reports anything left behind
}

}  // namespace
