#pragma once
#include "sources/capture/CaptureTypes.h"

#include <map>
#include <set>
#include <string>
#include <vector>

// Everything a simulated capture device is: its names, formats, pins, crossbar, tuner and the
// faults it injects. Built in code by tests or read from the devices file.
struct SimulatedDeviceConfig {
    CaptureKind kind = CaptureKind::Video;
    bool hasDescription = true;
    std::string description;
    bool hasFriendlyName = false;
    std::string friendlyName;
    bool bindFails = false;

    // Video: capabilities in the device's order, the current format (subtype None: the first
    // capability at its largest size), frames per second.
    std::vector<CaptureVideoCapability> capabilities;
    CaptureVideoFormat current;
    int framesPerSecond = 25;
    // Bytes per line of the first plane in every format (0: tight), as drivers pad lines.
    int lineBytes = 0;

    // Audio: the device's own format, the tone it plays, the length of one buffer, and whether
    // it can hand the grabber 16-bit samples.
    CaptureAudioFormat audio{2, 48000, 16};
    int toneHz = 1000;
    int bufferMs = 20;
    bool delivers16Bit = true;

    // Pins; empty means one output pin named "Capture".
    std::vector<CapturePinInfo> pins;

    // Crossbar inputs by physical type (PHYS_*), in input order; empty means no crossbar.
    std::vector<int> crossbarInputs;

    // Tuner (only behind a crossbar with a tuner input).
    int minChannel = 2;
    int maxChannel = 69;
    std::set<int> signalChannels;
    std::map<int, int> channelFrequencies;  // missing channels: 55.25 MHz + 6 MHz steps
    int minFrequency = 44000000;
    int maxFrequency = 958000000;
    int strategy = TUNER_STRATEGY_PLL;
    bool frequencyTuning = true;

    // Faults: graph steps that fail, and the named ones ("setformat", "caps", "country",
    // "inputtype", "run").
    std::set<CaptureGraphStep> failSteps;
    std::set<std::string> faults;
};
