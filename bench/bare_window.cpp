// The least a Qt program needs to look like the viewer: a 650 x 530 window
// titled "MainWindow" with an empty 640 x 480 label. With --with-bars it also
// has the viewer's empty menu bar, tool bar and status bar, which need fonts.
// bench/startup.sh times it next to the viewer.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>

#include <cstring>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle("MainWindow");
    window.resize(650, 530);
    auto *central = new QWidget(&window);
    auto *label = new QLabel(central);
    label->setGeometry(5, 5, 640, 480);
    window.setCentralWidget(central);
    if (argc > 1 && std::strcmp(argv[1], "--with-bars") == 0) {
        window.setMenuBar(new QMenuBar(&window));
        window.addToolBar(Qt::TopToolBarArea, new QToolBar(&window));
        window.setStatusBar(new QStatusBar(&window));
    }
    window.show();
    return app.exec();
}
