/*
 * Builds the viewer's window and fills its label with one camera frame. The constructor creates
 * the widgets first, then showSnapshot drives the grabber and reads the result from the shared
 * frame_buffer. The pixels reach Qt as a BMP file put together in memory, two headers followed by
 * the raw rows, which QPixmap then decodes. Headers and pixel data must agree on size, depth and
 * row order, or the picture comes out wrong.
 */
#include "mainwindow.h"

#include "v4l2grab.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMenuBar>
#include <QPixmap>
#include <QStatusBar>
#include <QToolBar>

#include <cstdint>

namespace {

constexpr std::uint32_t FILE_HEADER_BYTES = 14;
constexpr std::uint32_t INFO_HEADER_BYTES = 40;

// BMP fields are little-endian whatever the host's byte order.
void appendLittleEndian(QByteArray &bytes, std::uint32_t value, int width)
{
    // The lowest byte goes first: 921654 is 0x0E1036, so a width of 4 appends 36 10 0E 00.
    for (int i = 0; i < width; ++i)
        bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

QByteArray bitmapFileHeader()
{
    QByteArray header;
    header.append("BM", 2);
    // The file size counts both headers: 14 + 40 + 921600 = 921654.
    appendLittleEndian(header, FILE_HEADER_BYTES + INFO_HEADER_BYTES + FRAME_BUFFER_BYTES, 4);
    appendLittleEndian(header, 0, 2);
    appendLittleEndian(header, 0, 2);
    // The pixels start at byte 54, since a 24-bit bitmap has no palette after its headers.
    appendLittleEndian(header, FILE_HEADER_BYTES + INFO_HEADER_BYTES, 4);
    return header;
}

QByteArray bitmapInfoHeader()
{
    QByteArray header;
    appendLittleEndian(header, INFO_HEADER_BYTES, 4);
    appendLittleEndian(header, FRAME_WIDTH, 4);
    appendLittleEndian(header, FRAME_HEIGHT, 4); // positive: bottom row first
    appendLittleEndian(header, 1, 2);
    appendLittleEndian(header, 24, 2);
    appendLittleEndian(header, 0, 4); // BI_RGB
    appendLittleEndian(header, FRAME_BUFFER_BYTES, 4);
    appendLittleEndian(header, 0, 4);
    appendLittleEndian(header, 0, 4);
    appendLittleEndian(header, 0, 4);
    appendLittleEndian(header, 0, 4);
    return header;
}

QByteArray frameBitmap()
{
    QByteArray bitmap;
    bitmap.append(bitmapFileHeader());
    bitmap.append(bitmapInfoHeader());
    // The append copies the pixels, so later changes to frame_buffer do not reach the bitmap.
    bitmap.append(reinterpret_cast<const char *>(frame_buffer), FRAME_BUFFER_BYTES);
    return bitmap;
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , form(new MainWindowForm)
{
    setupForm();
    retranslateForm();
    // Slots are matched by object name, so the widgets must have been created and named by now.
    QMetaObject::connectSlotsByName(this);
    showSnapshot();
}

MainWindow::~MainWindow()
{
    // Frees only the struct of pointers; the base class destructor deletes the widgets afterwards,
    // as children of the window.
    delete form;
}

void MainWindow::setupForm()
{
    if (objectName().isEmpty())
        setObjectName("MainWindow");
    resize(650, 530);

    form->centralWidget = new QWidget(this);
    form->centralWidget->setObjectName("centralWidget");

    form->label = new QLabel(form->centralWidget);
    form->label->setObjectName("label");
    form->label->setGeometry(5, 5, FRAME_WIDTH, FRAME_HEIGHT);
    form->label->setMinimumSize(FRAME_WIDTH, FRAME_HEIGHT);
    form->label->setMaximumSize(FRAME_WIDTH, FRAME_HEIGHT);
    setCentralWidget(form->centralWidget);

    form->menuBar = new QMenuBar(this);
    form->menuBar->setObjectName("menuBar");
    form->menuBar->setGeometry(0, 0, 650, 25);
    setMenuBar(form->menuBar);

    form->mainToolBar = new QToolBar(this);
    form->mainToolBar->setObjectName("mainToolBar");
    addToolBar(Qt::TopToolBarArea, form->mainToolBar);

    form->statusBar = new QStatusBar(this);
    form->statusBar->setObjectName("statusBar");
    setStatusBar(form->statusBar);
}

void MainWindow::retranslateForm()
{
    setWindowTitle(QCoreApplication::translate("MainWindow", "MainWindow"));
}

// Takes one frame from the camera and shows it; without a whole frame the
// picture stays black. The camera is released before the window is shown.
void MainWindow::showSnapshot()
{
    init_v4l2();
    v4l2_grab();
    if (v4l2_frame_convertible())
        yuyv_2_rgb888();

    const QByteArray bitmap = frameBitmap();
    QPixmap picture;
    picture.loadFromData(reinterpret_cast<const uchar *>(bitmap.constData()), bitmap.size());
    form->label->setPixmap(picture);

    close_v4l2();
}
