// What the VCL stand-in's tests share: a form that records what reaches its window
// procedure, and a bounded run of the application's loop.
#pragma once

#include "platform/vcl/qt/vcl_qt.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <functional>
#include <vector>

class RecordingForm : public TForm {
public:
    explicit RecordingForm(TComponent* owner) : TForm(owner), handleWhileConstructing(Handle) {}

    void WndProc(TMessage& message) override {
        received.push_back(message);
        if (onMessage) onMessage(message);
        TForm::WndProc(message);
    }

    HWND handleWhileConstructing;
    std::vector<TMessage> received;
    std::function<void(TMessage&)> onMessage;
};

class VclTest : public testing::Test {
protected:
    void TearDown() override { vcl_qt::ResetApplication(); }

    RecordingForm* CreateMainForm() {
        RecordingForm* form = nullptr;
        Application->CreateForm(form);
        return form;
    }

    // Runs the loop with inLoop queued as its first work; a loop still running after a few
    // seconds is a failure, and is ended so that the suite goes on.
    static void RunApplication(const std::function<void()>& inLoop) {
        QObject scope;
        QTimer::singleShot(0, &scope, inLoop);
        QTimer::singleShot(5000, &scope, [] {
            ADD_FAILURE() << "the application's loop did not end";
            Application->Terminate();
        });
        Application->Run();
    }
};
