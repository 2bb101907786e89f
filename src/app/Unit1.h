// The main window: its controls, its command handlers and the program's identity texts.
#pragma once

#include <QString>
#include <QWidget>

class CheckWindows;
class GatewayController;
class GatewayTrayMenu;
class ListSources;
class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QSystemTrayIcon;
class QTabWidget;
enum class ProxyListKind;

class TForm1 : public QWidget
{
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The controls of the window description, in the order it declares them.
    QStatusBar* StatusBar1;
    QPushButton* Button1;
    QLineEdit* Edit_SoftVer;
    QPushButton* Button_Update;
    QTabWidget* PageControl1;
    QWidget* TabSheet1;
    QWidget* TabSheet2;
    QSystemTrayIcon* TrayIcon1;
    QMenu* PopupMenu1;
    QAction* N1;
    QAction* N2;
    QAction* N3;
    QAction* N4;
    QGroupBox* GroupBox1;
    QLabel* Label2;
    QGroupBox* GroupBox2;
    QPlainTextEdit* Memo1;
    QWidget* TabSheet3;
    QGroupBox* GroupBox3;
    QPushButton* Button2;
    QPlainTextEdit* Memo2;
    QPushButton* Button3;
    QWidget* TabSheet4;
    QPlainTextEdit* Memo3;
    QPushButton* Button4;
    QPushButton* Button5;
    // Beyond the window description: checks the list of the page shown.
    QPushButton* Button_Check;
    // Beyond the window description: the 列表来源 dialog, from the button row and the tray.
    QPushButton* Button_Sources = nullptr;
    QAction* N_Sources = nullptr;
    // Beyond the window description: the 检测设置 dialog, from the tray (and the check window).
    QAction* N_CheckSettings = nullptr;

    // Beyond the window description: the local gateway and the desktop's proxy, from the tray.
    GatewayTrayMenu* GatewayMenu() const { return gatewayMenu_; }
    GatewayController* Gateway() const { return gateway_; }

    // The check windows, one per list kind.
    CheckWindows* CheckWindowsOfLists() const { return checkWindows_; }
    // The list sources the user added, fetched by 一键获取 after the built-in site.
    ListSources* Sources() const { return sources_; }

public slots:
    void FormCreate(QObject* Sender);
    void Button1Click(QObject* Sender);
    void Button_UpdateClick(QObject* Sender);
    void N1Click(QObject* Sender);
    void N2Click(QObject* Sender);
    void N3Click(QObject* Sender);
    void N4Click(QObject* Sender);
    void TrayIcon1DblClick(QObject* Sender);
    void Button2Click(QObject* Sender);
    void Button3Click(QObject* Sender);
    void Button4Click(QObject* Sender);
    void Button5Click(QObject* Sender);
    void Button_CheckClick(QObject* Sender);

private:
    void ConnectHandlers();
    void RunListCommand(ProxyListKind kind);
    QPlainTextEdit* MemoOf(ProxyListKind kind) const;
    QString UpdatePageAddress() const;
    void SetUpListChecks();
    void SetUpListSources();
    void SetUpGateway();
    void EditListSources();
    void CheckList(ProxyListKind kind);

    CheckWindows* checkWindows_ = nullptr;
    ListSources* sources_ = nullptr;
    GatewayController* gateway_ = nullptr;
    GatewayTrayMenu* gatewayMenu_ = nullptr;
};

// Keeps the program off the taskbar while the window is hidden.
void HideTaskbarButton();

// The one main window; it already refers to the window while the window's creation handler runs.
extern TForm1* Form1;
// The Latin product name and the display name, set by the creation handler.
extern QString SoftName;
extern QString SoftTitle;
