#pragma once
// The main window: the operator's whole interface (banner, port frame with
// the port list and Auto Scan, Download Code, the result line, the image
// line, progress bar, status bar and menus) and the state that outlives a
// single operation.
//
// Geometry is kept at 15 twips per pixel of the original layout; every
// control carries its name as objectName so tests and screenshots find it.

#include <QMainWindow>
#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link/Backend.h"
#include "link/SerialLink.h"
#include "link/Timer.h"
#include "link/TraceFile.h"

namespace vt::app {
class FileDialog;
}
class QListWidget;

class QAction;
class QCheckBox;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QStatusBar;

namespace vt::app {

// --- Kept: the serial control's vocabulary ------------------------------------
// The kept operations of the window (TestComPort, the receive-event handler
// and the receive-mode switch PCMasterChange) speak of the serial control
// MSComm1: its port number and settings text, the input length, the receive
// threshold, the code of the event being handled and the bytes read last.
// This adapter gives them that vocabulary over the window's link; no other
// operation uses it (definitions: last section of Form1Operations.cpp).
class MSComm {
 public:
  // Event codes of CommEvent.
  enum EventCode : int { comEvSend = 1, comEvReceive = 2, comEvCTS = 3, comEvDSR = 4, comEvCD = 5, comEvRing = 6, comEvEOF = 7 };

  explicit MSComm(vt::link::SerialLink& link);
  ~MSComm();

  int CommPort = 1;
  std::string Settings;  // the link opens every port with the protocol's line
  int InputLen = 0;      // 0: a read takes every waiting byte
  // Receive events (OnComm with comEvReceive) are raised when bytes arrive
  // and at least this many wait; 0 raises none.
  int RThreshold = 0;
  int CommEvent = 0;           // code of the event being handled; valid inside OnComm
  bool PCMasterMode = false;   // true: the program drives every exchange, receive events off
  vt::Bytes RxBytes;           // the bytes of the last read

  // The receive-mode switch. true: the program drives every exchange,
  // receive events off; false: waiting input is dropped and receive events
  // come on. Failures of single steps are suppressed.
  void PCMasterChange(bool x);
  // The port test: closes, opens COM commPortValue; true when the port is open.
  bool TestComPort(int commPortValue);
  // The receive-event handler and its routine (a read of what arrived); it
  // acts only while the program does not drive the exchanges.
  void OnComm();
  void Receive_process();
  // Delivers an event with the given code, as the control raises it.
  void raise(int code);

 private:
  vt::link::SerialLink& link_;
};

class Form1 : public QMainWindow {
  Q_OBJECT

 public:
  explicit Form1(vt::link::Backend& backend, QWidget* parent = nullptr);
  ~Form1() override;

  // --- Window state ------------------------------------------------------------
  QString Label_Version;            // release version, read by the About box
  QString Label_Name;               // program name, copied to the caption
  std::int16_t CommPort_Value = 0;  // COM number of the last successful scan
  std::string ImagePath;            // full path of the chosen image file (UTF-8)
  bool ImageLoaded = false;         // an image file has been chosen

  // The open-file dialog; it keeps the last file name and folder between
  // uses. Tests put a dialog of their own here.
  std::unique_ptr<vt::app::FileDialog> CommonDialog1;

  // The serial link: the port in use, the reply and give-up timers.
  vt::link::SerialLink& link() { return link_; }
  // The serial control's vocabulary of the kept operations.
  MSComm& MSComm1() { return MSComm1_; }
  vt::link::Timer& Timer1() { return *timer1_; }

  // --- Controls --------------------------------------------------------------
  QLabel* Label1 = nullptr;  // result line
  QLabel* Label2 = nullptr;  // banner
  QLabel* Label3 = nullptr;  // image information line
  QGroupBox* Frame4 = nullptr;
  QComboBox* Combo_comport = nullptr;
  QPushButton* Cmd_AutoScan = nullptr;
  QPushButton* Cmd_SetLedIO = nullptr;
  QPushButton* Cmd_DownloadCode = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  QMenu* mFile = nullptr;
  QAction* mOpen = nullptr;
  QAction* mExit = nullptr;
  QMenu* mHelp = nullptr;
  QAction* mAbout = nullptr;
  // Check1 .. Check32 (k = 1..32).
  QCheckBox* Check(int k) const;

  // First panel of the status bar.
  void setStatusText(const QString& text);
  QString statusText() const;
  // Second panel: block k of n, rate and time left while blocks go out.
  void setTransferText(const QString& text);
  QString transferText() const;
  // A panel of its own at the right end, shown once the wire trace could not
  // be written (or not be opened): "Trace incomplete: REASON".
  void setTraceProblem(const QString& text);
  QString traceProblem() const;
  // Writes the session's wire trace to `file` (open, outliving the window's
  // link) and shows in that panel when a write fails.
  void traceTo(vt::link::TraceFile& file);

  // --- One operation at a time -----------------------------------------------
  // Runs op unless another operation is running (then returns false at once,
  // without running it) or the program is ending. Nothing escapes: the end of
  // the program unwinds the operation silently, and any other failure has
  // already been shown by the operation itself. Returns true when op ran.
  bool runExclusive(const std::function<void()>& op);
  bool busy() const { return busy_; }

  // Called last when the program ends; quits the application by default.
  std::function<void()> quitHook;

  // --- Files -------------------------------------------------------------------
  // Opens the image at path as File > Oepn does after a choice in the dialog
  // (the same checks and texts); a dropped file and the File menu's list of
  // recent images come here. Refused like a click while an operation runs.
  void openImageFile(const QString& path);
  // The images opened last, newest first (at most four), kept in the user's
  // settings between runs; File lists them between "Oepn" and "Exit".
  QStringList recentImages() const;
  QList<QAction*> recentActions() const { return recent_; }

  // --- Kept operations that no control of the window invokes ---------------
  // Operations of the window kept on purpose although no button, menu item
  // or other operation of the window calls them (their definitions form the
  // last section of Form1Operations.cpp). veltrane-flash reaches the two
  // device commands through protocol/Commands (device-id, send70); a window
  // with a button for them would call these. ComPortError is the box a port
  // entry that accepts typed names would show for a name that is no port;
  // SetListTabStops serves a list box (the window has none).
  //
  // The device ID: refused while another operation runs, silent when the
  // program ends during its wait; true when the device acknowledged it.
  bool SendDeviceID(int id);
  // The '70' command, then the end of the program.
  void Send70AndQuit();
  // "Invalid COMPort! Aborting..." in a box titled "COMPort Error".
  void ComPortError();
  // Four tab stops 80, 48, 200, 216 (dialog units) for a list's items.
  static void SetListTabStops(QListWidget* list);

 public slots:
  void Cmd_AutoScan_Click();
  void Cmd_DownloadCode_Click();
  void Cmd_SetLedIO_Click();
  void mOpen_Click();
  void mAbout_Click();
  void mExit_Click();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

  // The operations behind the buttons and menu items; each runs inside
  // runExclusive. Virtual so that a window can be given other operations.
  virtual void runAutoScan();
  virtual void runDownloadCode();
  virtual void runSetLedIO();
  virtual void runOpen();
  virtual void runAbout();

 private:
  // The second panel's note of the last Auto Scan (a port above COM15 that
  // it does not try), cleared by the next scan.
  QString notScannedNote_;
  void buildControls();
  void buildMenus();
  void Form_Load();
  void removeSystemMenuEntries();
  void Timer1_Timer();
  // Ends the program at once, also while an operation waits.
  void endProgram();
  // The open command with the given dialog, and what the window keeps of an
  // image opened.
  void runOpenWith(vt::app::FileDialog& dialog);
  void imageOpened(bool fileOpened);
  void setRecentImages(const QStringList& paths);
  void rebuildRecentMenu();

  // Before the link, which reports to it up to its end.
  std::unique_ptr<vt::link::LinkTrace> traceSink_;
  vt::link::SerialLink link_;
  MSComm MSComm1_;
  std::unique_ptr<vt::link::Timer> timer1_;
  std::array<QCheckBox*, 32> checks_{};
  QLabel* statusPanel_ = nullptr;
  QLabel* transferPanel_ = nullptr;
  QLabel* tracePanel_ = nullptr;
  bool busy_ = false;
  QList<QAction*> recent_;  // File's recent images, with the separator after them last

  friend class WindowViews;
};

}  // namespace vt::app
