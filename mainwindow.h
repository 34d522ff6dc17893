#pragma once

#include <QByteArray>
#include <QMainWindow>

class QLabel;
class QMenuBar;
class QStatusBar;
class QToolBar;

// The window's widgets; the widgets themselves belong to the window.
struct MainWindowForm {
    QWidget *centralWidget;
    QLabel *label;
    QMenuBar *menuBar;
    QToolBar *mainToolBar;
    QStatusBar *statusBar;
};

class MainWindow : public QMainWindow
{
    Q_OBJECT

  public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

  private:
    void setupForm();
    void retranslateForm();
    void showSnapshot();

    MainWindowForm *form;
};

// The two headers of an uncompressed 640 x 480, 24-bit, bottom-up BMP file.
QByteArray bitmapFileHeader();
QByteArray bitmapInfoHeader();
// The whole BMP file of the picture in frame_buffer, as the toolkit loads it.
QByteArray frameBitmap();
