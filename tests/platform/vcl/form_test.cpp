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

class QtFormTest : public VclTest {};

// A source finds the widget to own its dialogs from the handle the client gives it.
TEST_F(QtFormTest, HandleLeadsToTheFormsWindow) {
    RecordingForm* form = CreateMainForm();
    EXPECT_EQ(StandIn_ToolkitWidget(form->handleWhileConstructing), vcl_qt::WindowOf(form));
}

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

TEST_F(QtFormTest, MenuItemEnabledIsTheActions) {
    auto* item = new TMenuItem(Application);
    QAction* action = vcl_qt::ActionOf(item);
    EXPECT_TRUE(action->isEnabled());
    item->Enabled = false;
    EXPECT_FALSE(action->isEnabled());
    item->Enabled = true;
    EXPECT_TRUE(action->isEnabled());
}

}  // namespace
