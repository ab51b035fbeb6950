// Counts the paints of a widget it filters, so that a display is timed until it is on screen.
#pragma once

#include <QEvent>
#include <QObject>

namespace bench {

class PaintCounter : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
    int paints = 0;
};

}  // namespace bench
