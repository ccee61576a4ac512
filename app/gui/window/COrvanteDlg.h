#pragma once
#include "app/gui/window/CChartRing.h"
#include "app/gui/dialogs/CGuiFormRunner.h"
#include "engine/core/CMessageReceiverBase.h"

#include <QDialog>
#include <QImage>
#include <QRgb>
#include <QStringList>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CImageFrame;
class CTunerDialogHost;
class CMediaPacket;
class COrvanteMain;
class CVideoWindow;
class QListWidget;
class QMenu;
class QLineEdit;
class QPushButton;
class QRadioButton;
struct StatisticsRecord;
struct SwsContext;

// The main window. It owns the controller for as long as it is open and is one of its listeners:
// its receiver part's worker turns printed lines, listings, monitoring and statistics into list
// lines and pictures, which it hands to the GUI thread by queued calls; the GUI thread alone
// touches the widgets.
class COrvanteDlg : public QDialog, public CMessageReceiverBase {
public:
    // homeFolder as for the controller ("" is the executable's folder).
    explicit COrvanteDlg(std::string homeFolder, QWidget* parent = nullptr);
    ~COrvanteDlg() override;

    // Creates the controller with this window as its first listener; the main program calls it
    // once, before the window is shown.
    bool OnInitDialog();

    int OnMessage(CMessage msg) override;

    // Close request (Esc, the close box): asks, then runs the closing sequence.
    void OnCancel();
    void OnSubmit();
    void OnRunScript();
    void OnTunerButton();
    void OnNativePreview();
    // Stores the chosen capture source; the source dialog belongs here.
    void OnCaptureSources();
    void OnAbout();
    void OnClickStatusChart();
    void OnClickWaveform();

    // Worker side, also called directly by tests with the worker idle.
    void PushChartSamples(int n, const int16_t* samples, CChartRing& ring);
    void AddStatisticsSample(const StatisticsRecord& record);
    void DrawStatusChart();
    void DrawCaptureTimesChart();
    void DrawNetworkChart();
    void DrawWaveform();
    int DrawChartSeries(int frameId, const CChartRing& ring, QRgb colour, int min, int max);
    void ResetCharts();

    static QRgb SeriesColour(size_t index);
    // The interval sample of a capture interval in seconds.
    static int16_t IntervalSample(double interval);

    COrvanteMain* Controller() { return m_controller.get(); }
    CGuiFormRunner& FormRunner() { return m_forms; }
    CTunerDialogHost& TunerHost() { return *m_tunerHost; }
    CVideoWindow* VideoWindow() { return m_videoWindow.get(); }
    bool IsClosing() const { return m_closing.load(); }
    int StatusBudget() const { return m_statusBudget.load(); }
    int WaveformBudget() const { return m_waveformBudget.load(); }
    // Frames converted by the preview (tests read it).
    int ConvertedFrames() const { return m_converted.load(); }
    // CPU time the worker spent on converted preview frames, in microseconds, and their number.
    int64_t PreviewWorkerMicros() const { return m_previewMicros.load(); }
    int PreviewFrames() const { return m_previewFrames.load(); }

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControls();
    // The window's menu: what menu holds already, a separator and the about box's item.
    void RunWindowMenu(QMenu& menu, const QPoint& globalPos);
    // Shift+F10: the context menu of the control with the keyboard, as the Menu key opens it.
    void OpenContextMenuFromKeyboard();
    void RunClosingSequence();
    // No tuner dialog is shown any more and the open one closes as Cancel.
    void EndTunerHost();
    // The form and device-selection hooks no longer reach this window.
    void EndFormWindow();
    // Waits while the GUI serves events.
    void WaitServingEvents(int64_t micros);

    // Worker side.
    void AddInfoText(const std::string& text);
    void ShowListing(const std::string& text);
    void OnAudioMonitor(const CMediaPacket& packet);
    void OnFrameTime(const CMediaPacket& packet);
    void PreviewFrame(const CMediaPacket& packet);
    void AddIntervalSample(double timestamp, double& last, CChartRing& ring);
    void FillChart(QImage& image, QRgb colour);
    void PublishChart(int frameId);

    // GUI side, from queued calls.
    void AppendInfoLines(const QStringList& lines);
    void ReplaceListing(const QStringList& lines);

    std::string m_homeFolder;
    std::unique_ptr<COrvanteMain> m_controller;
    std::atomic<bool> m_closing{false};
    bool m_confirmOnClose = false;
    bool m_closingStarted = false;
    CGuiFormRunner m_forms;
    // Outlives the controller: its nodes' dialog threads wait in it.
    std::unique_ptr<CTunerDialogHost> m_tunerHost;

    QListWidget* m_info = nullptr;           // 1009
    QListWidget* m_listing = nullptr;        // 1034
    QLineEdit* m_command = nullptr;          // 1093
    QPushButton* m_tuner = nullptr;          // 1113
    QRadioButton* m_network = nullptr;       // 1006
    QRadioButton* m_captureTimes = nullptr;  // 1007
    CImageFrame* m_smallPreview = nullptr;   // 1021
    CImageFrame* m_waveformFrame = nullptr;  // 1099
    CImageFrame* m_statusFrame = nullptr;    // 1046
    std::unique_ptr<CVideoWindow> m_videoWindow;

    // Chart and preview state: the worker's, also reset by the closing sequence.
    std::mutex m_chartMutex;
    CChartRing m_waveform;
    CChartRing m_audioIntervals;
    CChartRing m_videoIntervals;
    std::vector<CChartRing> m_statistics;
    double m_lastAudioTime = 0.0;
    double m_lastVideoTime = 0.0;
    std::atomic<int> m_waveformBudget{200};
    std::atomic<int> m_statusBudget{300};
    std::atomic<int> m_statusKind{1007};  // the checked status radio
    QImage m_waveformImage;
    QImage m_statusImage;
    QRgb m_buttonFace = 0;
    int m_smallWidth = 0;
    int m_smallHeight = 0;
    int m_previewWidth = 0;
    int m_previewHeight = 0;
    // Converted pictures, reused once the GUI has let go of them.
    static constexpr size_t kPicturePool = 3;
    QImage* FreePicture(std::array<QImage, kPicturePool>& pool, int w, int h);
    SwsContext* m_sws = nullptr;       // the frame at 1:1 for the Video Window
    SwsContext* m_smallSws = nullptr;  // the frame stretched to the small preview
    std::array<QImage, kPicturePool> m_fullPictures;
    std::array<QImage, kPicturePool> m_smallPictures;
    double m_lastSmallPreview = -100.0;
    std::atomic<int> m_converted{0};
    std::atomic<int64_t> m_previewMicros{0};
    std::atomic<int> m_previewFrames{0};
};
