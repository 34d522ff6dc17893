/*
 * Builds the viewer's main window with the simulated camera set absent and compares its widgets,
 * its BMP headers and the picture on its label with fixed expectations. The state the tests share
 * is the global frame_buffer: init zeroes it before each test function and each data row. A test
 * that needs other pixels must write them before it constructs MainWindow, because the label is
 * read straight after construction. The two bitmap tests need no window and call the header and
 * bitmap functions directly.
 */
#include "mainwindow.h"
#include "simcam.h"
#include "v4l2grab.h"

#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>
#include <QtTest>

#include <cstring>

namespace {

QImage labelImage(const MainWindow &window)
{
    const auto *label = window.findChild<QLabel *>("label");
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return label->pixmap().toImage();
#else
    // Before Qt 6 a plain pixmap() returns a pointer, so the tag is needed to pick the overload
    // that returns a value.
    return label->pixmap(Qt::ReturnByValue).toImage();
#endif
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

  private slots:
    void init();
    void widgetTree_data();
    void widgetTree();
    void windowSettings();
    void labelStaysFixed_data();
    void labelStaysFixed();
    void bitmapHeaders();
    void bitmapCarriesTheFrame();
    void picture_data();
    void picture();
};

void TestMainWindow::init()
{
    // No camera: the window shows whatever frame_buffer holds.
    simcam::Config noCamera;
    noCamera.present = false;
    simcam::configure(noCamera);
    // The buffer is global and outlives each window, so a row painted by one case of picture()
    // would otherwise show in the next.
    std::memset(frame_buffer, 0, FRAME_BUFFER_BYTES);
}

void TestMainWindow::widgetTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");

    QTest::newRow("central widget") << "centralWidget"
                                    << "QWidget"
                                    << "MainWindow";
    QTest::newRow("label") << "label"
                           << "QLabel"
                           << "centralWidget";
    QTest::newRow("menu bar") << "menuBar"
                              << "QMenuBar"
                              << "MainWindow";
    QTest::newRow("tool bar") << "mainToolBar"
                              << "QToolBar"
                              << "MainWindow";
    QTest::newRow("status bar") << "statusBar"
                                << "QStatusBar"
                                << "MainWindow";
}

void TestMainWindow::widgetTree()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);

    MainWindow window;
    // findChild searches the whole tree below the window, so finding the widget proves nothing
    // about nesting; the parent comparison below does that.
    const auto *widget = window.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(QString(widget->metaObject()->className()), className);
    QCOMPARE(widget->parent()->objectName(), parentName);
}

void TestMainWindow::windowSettings()
{
    MainWindow window;
    QCOMPARE(window.objectName(), QString("MainWindow"));
    QCOMPARE(QString(window.metaObject()->className()), QString("MainWindow"));
    QCOMPARE(window.windowTitle(), QString("MainWindow"));
    QCOMPARE(window.size(), QSize(650, 530));

    const auto *central = window.findChild<QWidget *>("centralWidget");
    QCOMPARE(window.centralWidget(), central);
    // Without a layout nothing moves the label when the window changes size, which labelStaysFixed
    // relies on.
    QCOMPARE(central->layout(), nullptr);

    const auto *label = window.findChild<QLabel *>("label");
    QCOMPARE(label->geometry(), QRect(5, 5, 640, 480));
    QCOMPARE(label->minimumSize(), QSize(640, 480));
    QCOMPARE(label->maximumSize(), QSize(640, 480));

    auto *menuBar = window.findChild<QMenuBar *>("menuBar");
    QCOMPARE(window.menuBar(), menuBar);
    QCOMPARE(menuBar->geometry(), QRect(0, 0, 650, 25));
    QVERIFY(menuBar->actions().isEmpty());

    auto *toolBar = window.findChild<QToolBar *>("mainToolBar");
    QCOMPARE(window.toolBarArea(toolBar), Qt::TopToolBarArea);
    QVERIFY(toolBar->actions().isEmpty());

    auto *statusBar = window.findChild<QStatusBar *>("statusBar");
    QCOMPARE(window.statusBar(), statusBar);
    QVERIFY(statusBar->currentMessage().isEmpty());
}

void TestMainWindow::labelStaysFixed_data()
{
    QTest::addColumn<QSize>("windowSize");
    QTest::newRow("larger") << QSize(1000, 900);
    QTest::newRow("smaller") << QSize(300, 200);
}

void TestMainWindow::labelStaysFixed()
{
    QFETCH(QSize, windowSize);

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.resize(windowSize);
    // A resize of a shown window may take effect later, so the size is polled until it matches
    // before the label is checked.
    QTRY_COMPARE(window.size(), windowSize);

    const auto *label = window.findChild<QLabel *>("label");
    QCOMPARE(label->geometry(), QRect(5, 5, 640, 480));
}

void TestMainWindow::bitmapHeaders()
{
    // Numbers are little-endian: 36 10 0E 00 is 0x000E1036 = 921654, which is 54 + 640 * 480 * 3.
    // The height is positive, which in a BMP means that the bottom row is stored first.
    const unsigned char expected[54] = {
        // file header: "BM", size 921654, two reserved words, pixels at 54
        0x42, 0x4D, 0x36, 0x10, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36, 0x00, 0x00, 0x00,
        // info header: 40 bytes, 640 x 480, 1 plane, 24 bits, BI_RGB, 921600 bytes of pixels
        0x28, 0x00, 0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0xE0, 0x01, 0x00, 0x00, 0x01, 0x00, 0x18,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

    QCOMPARE(bitmapFileHeader(), QByteArray(reinterpret_cast<const char *>(expected), 14));
    QCOMPARE(bitmapInfoHeader(), QByteArray(reinterpret_cast<const char *>(expected) + 14, 40));
}

void TestMainWindow::bitmapCarriesTheFrame()
{
    // The pattern repeats every 256 bytes, and a row of 1920 bytes is 7.5 periods, so a copy that
    // is off by one byte or one row does not match.
    for (std::size_t i = 0; i < FRAME_BUFFER_BYTES; ++i)
        frame_buffer[i] = static_cast<unsigned char>(i * 7);

    const QByteArray bitmap = frameBitmap();
    QCOMPARE(bitmap.size(), 921654);
    QCOMPARE(bitmap.left(54), bitmapFileHeader() + bitmapInfoHeader());
    QVERIFY(std::memcmp(bitmap.constData() + 54, frame_buffer, FRAME_BUFFER_BYTES) == 0);
}

void TestMainWindow::picture_data()
{
    QTest::addColumn<QByteArray>("firstRowPixel"); // B, G, R of frame_buffer's first row
    QTest::addColumn<QRgb>("bottom");
    QTest::addColumn<QRgb>("top");

    QTest::newRow("all zero: black") << QByteArray() << qRgb(0, 0, 0) << qRgb(0, 0, 0);
    // The explicit length keeps the zero bytes, which would end a C string at once.
    QTest::newRow("first row red: red at the bottom")
        << QByteArray("\x00\x00\xff", 3) << qRgb(255, 0, 0) << qRgb(0, 0, 0);
    // Three different values also show a swap of channels: B = 0xc0, G = 0x80, R = 0x10.
    QTest::newRow("first row blue-green: at the bottom")
        << QByteArray("\xc0\x80\x10", 3) << qRgb(0x10, 0x80, 0xc0) << qRgb(0, 0, 0);
}

void TestMainWindow::picture()
{
    QFETCH(QByteArray, firstRowPixel);
    QFETCH(QRgb, bottom);
    QFETCH(QRgb, top);

    if (!firstRowPixel.isEmpty()) {
        for (std::size_t i = 0; i < BGR_ROW_BYTES; i += 3)
            std::memcpy(frame_buffer + i, firstRowPixel.constData(), 3);
    }

    MainWindow window;
    const QImage image = labelImage(window);
    QCOMPARE(image.size(), QSize(640, 480));
    for (int x : {0, 321, 639}) {
        QCOMPARE(image.pixel(x, 479), bottom);
        // The row above must stay black, so the colour fills exactly the bottom row and has not
        // spread.
        QCOMPARE(image.pixel(x, 478), qRgb(0, 0, 0));
        QCOMPARE(image.pixel(x, 0), top);
    }
}

// Widgets need a QApplication, which this macro creates.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
