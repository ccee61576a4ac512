/*
 * Turns text lines into simulated device descriptions and keeps the resulting devices for
 * enumeration. LoadFile reads a file and hands it to LoadText, which gives each line to ParseLine
 * and each accepted description to AddDevice. ParseLine splits a line into words, reads them one
 * at a time in any order, then checks and completes what depends on several of them. The device
 * list only grows and is guarded by a mutex; parsing touches no shared state.
 */
#include "sources/capture/CSimulatedCaptureBackend.h"

#include "engine/base/FileUtils.h"
#include "sources/capture/CSimulatedCaptureDevice.h"
#include "sources/capture/SimulatedPicture.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <sstream>

namespace {
// Splits at blanks, keeping double-quoted runs together (the quotes themselves are dropped).
std::vector<std::string> Words(const std::string& line) {
    // The line name="My Cam" fps=25 gives the two words name=My Cam and fps=25. Quotes may open in
    // the middle of a word, there is no escape for them, and an unclosed one runs to the end of
    // the line.
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            // Marks the word as present even if nothing stands between the quotes, so "" gives an
            // empty word instead of none.
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            // Runs of blanks give no empty words, since any is false between them.
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

std::vector<std::string> Split(const std::string& text, char sep) {
    // Empty text gives no parts, "a,,b" gives three with an empty one in the middle, and a
    // separator at the very end adds nothing.
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

bool Int(const std::string& text, int& value) {
    // The whole text must be one decimal number, so "12x" fails. On failure value is left
    // unchanged.
    if (text.empty()) return false;
    // strtol sets errno on overflow but never clears it, so an old error would otherwise look like
    // a new one.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // The range is tested too because long can be wider than int, and the cast would then change
    // the number.
    if (*end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

bool Pair(const std::string& text, char sep, int& a, int& b) {
    // The search starts at the second character so that a leading minus sign is not taken for the
    // separator: "-5-10" split at '-' gives -5 and 10. If the second number is bad, a has already
    // been written, and the caller must drop both.
    size_t at = text.find(sep, 1);
    return at != std::string::npos && Int(text.substr(0, at), a) && Int(text.substr(at + 1), b);
}

const std::map<std::string, CaptureGraphStep>& StepNames() {
    // These words are the ones the fail key maps to graph steps; each makes GraphStep fail for
    // that step.
    static const std::map<std::string, CaptureGraphStep> names = {
        {"builder", CaptureGraphStep::CreateBuilder},
        {"graph", CaptureGraphStep::CreateGraph},
        {"setgraph", CaptureGraphStep::SetFiltergraph},
        {"mediacontrol", CaptureGraphStep::QueryMediaControl},
        {"mediaevent", CaptureGraphStep::QueryMediaEvent},
        {"mediafilter", CaptureGraphStep::QueryMediaFilter},
        {"streamconfig", CaptureGraphStep::FindStreamConfig},
        {"grabber", CaptureGraphStep::CreateGrabber},
        {"addgrabber", CaptureGraphStep::AddGrabber},
        {"grabbertype", CaptureGraphStep::SetGrabberType},
        {"connect", CaptureGraphStep::ConnectGrabber},
        {"renderer", CaptureGraphStep::CreateRenderer},
        {"addrenderer", CaptureGraphStep::AddRenderer},
        {"connectrenderer", CaptureGraphStep::ConnectRenderer},
        {"enumpins", CaptureGraphStep::EnumPins},
        {"format", CaptureGraphStep::ReadFormat},
    };
    return names;
}

bool CrossbarType(const std::string& word, int& type) {
    static const std::map<std::string, int> types = {
        {"tuner", PHYS_VIDEO_TUNER},      {"composite", PHYS_VIDEO_COMPOSITE}, {"svideo", PHYS_VIDEO_SVIDEO},
        {"audiotuner", PHYS_AUDIO_TUNER}, {"audioline", PHYS_AUDIO_LINE},
    };
    // An unknown word leaves type unchanged and returns false.
    auto it = types.find(word);
    if (it == types.end()) return false;
    type = it->second;
    return true;
}
}  // namespace

std::shared_ptr<CSimulatedCaptureDevice> CSimulatedCaptureBackend::AddDevice(const SimulatedDeviceConfig& config) {
    // A description whose binding fails is still stored, with a null device, and null is returned.
    // Enumerate lists it, and CCaptureBase::EnumCaptureDevices then skips it.
    auto device = config.bindFails ? nullptr : std::make_shared<CSimulatedCaptureDevice>(config);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.push_back({config, device});
    return device;
}

// The first word gives the kind, the others are settings. The first word that cannot be read ends
// the parse with a reason, and the description may then be half filled, so it must not be used
// after false.
bool CSimulatedCaptureBackend::ParseLine(const std::string& line, SimulatedDeviceConfig& c, std::string& reason) {
    std::vector<std::string> words = Words(line);
    if (words.empty()) {
        reason = "empty line";
        return false;
    }
    // Starts from the defaults, so nothing of an earlier line stays in a reused description.
    c = SimulatedDeviceConfig{};
    if (words[0] == "video") {
        c.kind = CaptureKind::Video;
    } else if (words[0] == "audio") {
        c.kind = CaptureKind::Audio;
    } else {
        reason = "not a device kind: " + words[0];
        return false;
    }
    // Only a name key turns this on. A device with neither name nor friendly is enumerated here
    // but gets no place in the capture object's list.
    c.hasDescription = false;
    int width = 320, height = 240;
    std::vector<CaptureSubtype> layouts;
    bool videoInfo = true;
    std::vector<std::string> inputPins;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        size_t eq = w.find('=');
        // A word without '=' becomes the key as a whole, because substr with npos takes
        // everything; this is how flags such as no16bit are read. Only the first '=' splits, so a
        // value may contain more of them.
        std::string key = w.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
        bool ok = true;
        if (key == "name") {
            c.hasDescription = true;
            c.description = value;
        } else if (key == "friendly") {
            c.hasFriendlyName = true;
            c.friendlyName = value;
        } else if (key == "bind") {
            c.bindFails = value == "fail";
        } else if (key == "layouts") {
            for (const auto& l : Split(value, ',')) {
                CaptureSubtype s = CaptureSubtypeFromName(l);
                // The result is accumulated, so a good name after a bad one cannot hide the bad
                // one.
                ok = ok && s != CaptureSubtype::None;
                layouts.push_back(s);
            }
        } else if (key == "size") {
            // Both sides must lie between 1 and 8192, as in size=640x480. The size applies to all
            // layouts of the line, wherever it stands among the words.
            ok = Pair(value, 'x', width, height) && width > 0 && height > 0 && width <= 8192 && height <= 8192;
        } else if (key == "current") {
            c.current.subtype = CaptureSubtypeFromName(value);
            ok = c.current.subtype != CaptureSubtype::None;
        } else if (key == "linebytes") {
            ok = Int(value, c.lineBytes) && c.lineBytes >= 0 && c.lineBytes <= 65536;
        } else if (key == "novideoinfo") {
            videoInfo = false;
        } else if (key == "fps") {
            ok = Int(value, c.framesPerSecond) && c.framesPerSecond > 0 && c.framesPerSecond <= 1000;
        } else if (key == "rate") {
            ok = Int(value, c.audio.rate) && c.audio.rate > 0 && c.audio.rate <= 384000;
        } else if (key == "channels") {
            ok = Int(value, c.audio.channels) && c.audio.channels > 0 && c.audio.channels <= 8;
        } else if (key == "bits") {
            ok = Int(value, c.audio.bits) && c.audio.bits > 0 && c.audio.bits <= 32;
        } else if (key == "tone") {
            // Zero is allowed here and gives silence, as the sine then stays at 0.
            ok = Int(value, c.toneHz) && c.toneHz >= 0;
        } else if (key == "buffer") {
            ok = Int(value, c.bufferMs) && c.bufferMs > 0 && c.bufferMs <= 1000;
        } else if (key == "no16bit") {
            c.delivers16Bit = false;
        } else if (key == "pins") {
            inputPins = Split(value, ',');
        } else if (key == "crossbar") {
            for (const auto& t : Split(value, ',')) {
                int type = 0;
                ok = ok && CrossbarType(t, type);
                // An unknown input name is pushed as 0, but ok is already false and the line is
                // refused below.
                c.crossbarInputs.push_back(type);
            }
        } else if (key == "tunerchannels") {
            ok = Pair(value, '-', c.minChannel, c.maxChannel) && c.minChannel <= c.maxChannel;
        } else if (key == "signal") {
            for (const auto& s : Split(value, ',')) {
                int ch = 0;
                ok = ok && Int(s, ch);
                c.signalChannels.insert(ch);
            }
        } else if (key == "freq") {
            for (const auto& s : Split(value, ',')) {
                int ch = 0, hz = 0;
                ok = ok && Pair(s, ':', ch, hz);
                c.channelFrequencies[ch] = hz;
            }
        } else if (key == "band") {
            ok = Pair(value, '-', c.minFrequency, c.maxFrequency);
        } else if (key == "strategy") {
            // Any value other than "driver" selects the PLL strategy.
            c.strategy = value == "driver" ? TUNER_STRATEGY_DRIVER_TUNES : TUNER_STRATEGY_PLL;
        } else if (key == "nofrequency") {
            c.frequencyTuning = false;
        } else if (key == "fail") {
            // With fail=renderer,run the first word is a graph step and goes into failSteps; the
            // second is not, and goes into faults, where the device looks for it by its text.
            // Words unknown to both are stored without an error.
            for (const auto& f : Split(value, ',')) {
                auto it = StepNames().find(f);
                if (it != StepNames().end())
                    c.failSteps.insert(it->second);
                else
                    c.faults.insert(f);
            }
        } else {
            ok = false;
        }
        if (!ok) {
            reason = "cannot read " + w;
            return false;
        }
    }
    // Checked after the loop because size, layouts and linebytes can come in any order. Zero means
    // no line length was given. At 320 pixels and three bytes each a line needs 960 bytes, so
    // linebytes=900 would be refused.
    if (c.lineBytes > 0) {
        // Every layout the device may deliver must fit its lines, or the picture would not.
        std::vector<CaptureSubtype> delivered = layouts;
        if (c.current.subtype != CaptureSubtype::None) delivered.push_back(c.current.subtype);
        for (CaptureSubtype s : delivered) {
            const int tight = CaptureTightLineBytes(s, width);
            if (c.lineBytes < tight) {
                reason = "linebytes=" + std::to_string(c.lineBytes) + " is shorter than one " + std::to_string(width) +
                         "-pixel " + CaptureSubtypeName(s) + " line (" + std::to_string(tight) + " bytes)";
                return false;
            }
        }
    }
    for (CaptureSubtype s : layouts) c.capabilities.push_back({s, width, height, videoInfo, 128});
    if (c.current.subtype != CaptureSubtype::None) {
        c.current.width = width;
        c.current.height = height;
        // RGB24 pictures are treated as bottom-up, as CSimulatedCaptureDevice::SetVideoFormat also
        // does.
        c.current.bottomUp = c.current.subtype == CaptureSubtype::RGB24;
        c.current.hasVideoInfo = videoInfo;
    } else if (!videoInfo && !layouts.empty()) {
        // Without a current key the device would derive its format from the first capability,
        // taking only subtype and size. Setting the format here carries the missing video info
        // through to it.
        c.current = {layouts.front(), width, height, 0, layouts.front() == CaptureSubtype::RGB24, false};
    }
    // An audio device always gets its pin list here, a video device only with a pins key;
    // otherwise the device adds its own output pin.
    if (!inputPins.empty() || c.kind == CaptureKind::Audio) {
        for (const auto& p : inputPins) c.pins.push_back({p, PIN_INPUT, true, true});
        // The output pin goes last so that input pins keep their written positions: pins=Line,Mic
        // gives Line index 0, Mic 1 and Capture 2.
        c.pins.push_back({"Capture", PIN_OUTPUT, true, false});
    }
    return true;
}

void CSimulatedCaptureBackend::LoadText(const std::string& text, std::string* errors) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the line in the text.
        ++number;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        SimulatedDeviceConfig config;
        std::string reason;
        if (ParseLine(line, config, reason))
            AddDevice(config);
        else if (errors != nullptr)
            *errors += "line " + std::to_string(number) + ": " + reason + "\n";
    }
}

// True means the file was read, even if some of its lines were refused; those show up only in
// errors. Texts are appended to errors, and loading a second time adds the devices again.
bool CSimulatedCaptureBackend::LoadFile(const std::string& path, std::string* errors) {
    std::string text, why;
    if (ReadRegularFile(path, kMaxFileBytes, text, why) != FileReadStatus::Read) {
        if (errors != nullptr) *errors += "cannot read " + why + "\n";
        return false;
    }
    LoadText(text, errors);
    return true;
}

std::vector<CaptureDeviceEntry> CSimulatedCaptureBackend::Enumerate(CaptureKind kind) {
    std::vector<CaptureDeviceEntry> list;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Entry& e : m_devices) {
        if (e.config.kind != kind) continue;
        CaptureDeviceEntry entry;
        entry.hasDescription = e.config.hasDescription;
        entry.description = e.config.description;
        entry.hasFriendlyName = e.config.hasFriendlyName;
        entry.friendlyName = e.config.friendlyName;
        // Each enumeration hands out the same shared device object, so its state, such as format
        // and mixer settings, carries over from one graph to the next.
        entry.device = e.device;
        list.push_back(std::move(entry));
    }
    return list;
}
