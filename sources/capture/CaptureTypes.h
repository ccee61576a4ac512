#pragma once
#include "engine/base/Result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The vocabulary shared by the capture objects and every backend of the capture layer.

inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);

enum class CaptureKind { Video, Audio };

// Sample layouts a video device may offer. Packed RGB24 is blue, green, red per pixel.
enum class CaptureSubtype { None, I420, IYUV, YV12, NV12, YUY2, YUYV, UYVY, RGB24, Other };

const char* CaptureSubtypeName(CaptureSubtype subtype);
// The subtype for its name ("YUY2", "RGB24"...), None for an unknown name.
CaptureSubtype CaptureSubtypeFromName(const std::string& name);

// One entry of a video device's capability list.
struct CaptureVideoCapability {
    CaptureSubtype subtype = CaptureSubtype::None;
    int maxWidth = 0;
    int maxHeight = 0;
    // False for a format block the format choice cannot size (it then sets nothing).
    bool hasVideoInfo = true;
    // The size of the capability record the device reports; the format choice accepts only 128.
    int recordSize = 128;
};

// A video format, current or to be set.
struct CaptureVideoFormat {
    CaptureSubtype subtype = CaptureSubtype::None;
    int width = 0;
    int height = 0;
    // Bytes per line of the first plane; 0 for tightly packed lines.
    int lineBytes = 0;
    // RGB24 whose last line comes first in the sample.
    bool bottomUp = false;
    // False when the format block is not a picture description of full length.
    bool hasVideoInfo = true;
};

struct CaptureAudioFormat {
    int channels = 0;
    int rate = 0;
    int bits = 0;
};

enum CapturePinDirection : int { PIN_INPUT = 0, PIN_OUTPUT = 1, PIN_ANY = 4 };

struct CapturePinInfo {
    std::string name;
    int direction = PIN_INPUT;
    bool directionKnown = true;
    // The pin offers an input mixer that can be enabled and disabled.
    bool hasMixer = false;
};

// Physical types of crossbar pins, with the numbers the rest of the system knows.
enum : int {
    PHYS_VIDEO_TUNER = 1,
    PHYS_VIDEO_COMPOSITE = 2,
    PHYS_VIDEO_SVIDEO = 3,
    PHYS_VIDEO_DECODER = 12,
    PHYS_AUDIO_TUNER = 0x1000,
    PHYS_AUDIO_LINE = 0x1001,
    PHYS_AUDIO_DECODER = 0x1009,
};

// The points at which building a capture graph can fail, in the order they are passed. A
// backend answers each with S_OK or its failure.
enum class CaptureGraphStep {
    CreateBuilder,
    CreateGraph,
    SetFiltergraph,
    QueryMediaControl,
    QueryMediaEvent,
    QueryMediaFilter,
    FindStreamConfig,
    CreateGrabber,
    AddGrabber,
    SetGrabberType,
    ConnectGrabber,
    CreateRenderer,
    AddRenderer,
    ConnectRenderer,
    EnumPins,
    ReadFormat,
};

// Receives every captured sample on the device's streaming thread. time is in seconds since Run.
using CaptureSampleSink = std::function<void(const uint8_t* data, size_t size, double time)>;

// Tuner range and strategy in TV mode, frequencies in Hz.
inline constexpr int TUNER_STRATEGY_PLL = 1;
inline constexpr int TUNER_STRATEGY_SIGNAL_STRENGTH = 2;
inline constexpr int TUNER_STRATEGY_DRIVER_TUNES = 4;
inline constexpr int TUNER_TUNING_EXACT = 1;
inline constexpr int TUNER_TUNING_FINE = 2;

struct TunerModeCaps {
    int mode = 1;  // TV
    int standardsSupported = 0;
    int minFrequency = 0;
    int maxFrequency = 0;
    int tuningGranularity = 0;
    int numberOfInputs = 0;
    int settlingTime = 0;
    int strategy = 0;
};

struct TunerFrequencyRequest {
    int frequency = 0;
    int lastFrequency = 0;
    int tuningFlags = 0;
    int videoSubChannel = -1;
    int audioSubChannel = -1;
    int channel = 0;
    int country = 0;
};
