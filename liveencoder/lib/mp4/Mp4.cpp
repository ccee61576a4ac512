/*
 * Puts a plain function interface over CMp4File: the handle is a pointer to that object, handed
 * out when a file is created or opened and destroyed by MP4Close or MP4Discard. Calls look up the
 * track by ID, then read or change its fields directly; sample bytes go through the file object.
 * RTP hints are built up in the hint track itself, in a fixed order: MP4AddRtpHint opens one,
 * MP4AddRtpPacket starts a packet, the data calls fill the newest packet, and MP4WriteRtpHint
 * serializes the lot as one sample of the hint track.
 */
#include "liveencoder/lib/mp4/Mp4.h"

#include "engine/base/ByteOrder.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/lib/mp4/CMp4File.h"

#include <algorithm>
#include <memory>

namespace {

// Accepts a null handle, so callers need only test the returned track. The track stays owned by
// the file, so the pointer must not be kept past a delete of the track or the close of the file.
Mp4Track* TrackOf(MP4FileHandle f, MP4TrackId id) { return f ? f->Track(id) : nullptr; }

// Sample IDs count from 1 while the vector counts from 0: ID 1 is samples[0], and ID 0 or an ID
// above the sample count gives null. The pointer leads into the vector, so appending a sample to
// the track may invalidate it.
const Mp4Sample* SampleOf(MP4FileHandle f, MP4TrackId id, MP4SampleId s) {
    Mp4Track* t = TrackOf(f, id);
    if (!t || s < 1 || s > t->samples.size()) return nullptr;
    return &t->samples[s - 1];
}

// One RTP hint sample as laid down for hint tracks: packet table with constructors of 16 bytes.
std::vector<uint8_t> SerializeHint(const std::vector<Mp4RtpPacket>& packets) {
    // Everything is big-endian. The packet count has 16 bits, which is why MP4AddRtpPacket refuses
    // a packet once 0xFFFF are waiting.
    std::vector<uint8_t> out;
    AppendBE16(out, static_cast<uint16_t>(packets.size()));
    AppendBE16(out, 0);
    for (const Mp4RtpPacket& p : packets) {
        AppendBE32(out, 0);  // relative time
        // First byte of the RTP header: version 2 in the top two bits, with no padding, extension
        // or contributing sources.
        out.push_back(0x80);
        // The marker is the top bit and the payload type the lower seven: marker set with type 96
        // (0x60) gives 0xE0.
        out.push_back(static_cast<uint8_t>((p.marker ? 0x80 : 0) | (p.payloadType & 0x7F)));
        AppendBE16(out, p.sequence);
        bool extra = p.tlvOffset != 0;
        // Flag 4 announces the extra block written below and flag 2 marks a B-frame. Flag and
        // block both hang on the same test, since a reader finds the constructors by knowing
        // whether the block is there.
        AppendBE16(out, static_cast<uint16_t>((extra ? 4 : 0) | (p.bFrame ? 2 : 0)));
        AppendBE16(out, static_cast<uint16_t>(p.data.size()));
        if (extra) {
            // The block length counts itself: 4 bytes here plus the 12-byte box that follows
            // (size, type and one 32-bit value) make 16. The value is the timestamp offset,
            // written as its two's complement bits when negative.
            AppendBE32(out, 16);
            AppendBE32(out, 12);
            out.insert(out.end(), {'r', 't', 'p', 'o'});
            AppendBE32(out, static_cast<uint32_t>(p.tlvOffset));
        }
        for (const Mp4RtpData& d : p.data) {
            if (d.immediate) {
                // Immediate constructor: type, byte count and a data field zero-filled to 14
                // bytes, 16 in total. The fill count is 14 minus the data size, so a piece must
                // never exceed 14 bytes; MP4AddRtpImmediateData cuts its input to keep that.
                out.push_back(1);
                out.push_back(static_cast<uint8_t>(d.bytes.size()));
                out.insert(out.end(), d.bytes.begin(), d.bytes.end());
                out.insert(out.end(), 14 - d.bytes.size(), 0);
            } else {
                // Sample constructor, also 16 bytes: type, track reference, a 16-bit length, then
                // the sample ID and the offset inside that sample. The bytes are not copied into
                // the hint; they stay in the media track. The two closing ones are bytes and
                // samples per compression block, meaning uncompressed data.
                out.push_back(2);
                out.push_back(static_cast<uint8_t>(d.trackRefIndex));
                AppendBE16(out, static_cast<uint16_t>(d.length));
                AppendBE32(out, d.sampleId);
                AppendBE32(out, d.offset);
                AppendBE16(out, 1);
                AppendBE16(out, 1);
            }
        }
    }
    return out;
}

}  // namespace

// The unnamed parameters are ignored. Without a major brand the caller's minor version and
// compatible brands are dropped too, in favour of mp42 with version 0 and the brands mp42 and
// isom.
MP4FileHandle MP4CreateEx(const std::string& name, uint32_t, bool, bool addIods, const char* majorBrand,
                          uint32_t minorVersion, const char* const* compatibleBrands, uint32_t compatibleCount) {
    std::vector<std::string> brands;
    for (uint32_t i = 0; compatibleBrands && i < compatibleCount; ++i) {
        std::string b = compatibleBrands[i];
        // A brand is exactly four characters: a shorter one is padded with spaces, so "3gp"
        // becomes "3gp ", and a longer one is cut.
        b.resize(4, ' ');
        brands.push_back(b);
    }
    std::string major = majorBrand ? majorBrand : "mp42";
    major.resize(4, ' ');
    if (!majorBrand) {
        minorVersion = 0;
        brands = {"mp42", "isom"};
    }
    auto f = std::make_unique<CMp4File>();
    if (!f->Create(name, major, minorVersion, brands, addIods)) return MP4_INVALID_FILE_HANDLE;
    // Ownership passes to the caller here; until this point a failure destroys the object. The
    // handle must later go to MP4Close or MP4Discard.
    return f.release();
}

MP4FileHandle MP4Modify(const std::string& name) {
    auto f = std::make_unique<CMp4File>();
    if (!f->Read(name, true)) return MP4_INVALID_FILE_HANDLE;
    return f.release();
}

MP4FileHandle MP4Read(const std::string& name) {
    auto f = std::make_unique<CMp4File>();
    if (!f->Read(name, false)) return MP4_INVALID_FILE_HANDLE;
    return f.release();
}

bool MP4Close(MP4FileHandle file) {
    if (!file) return false;
    // The object is destroyed on return whatever Close reports, so the handle is dead even when
    // the result is false and the call can't be repeated.
    std::unique_ptr<CMp4File> owned(file);
    return owned->Close();
}

void MP4Discard(MP4FileHandle file) {
    if (!file) return;
    std::unique_ptr<CMp4File> owned(file);
    owned->Discard();
}

MP4TrackId MP4GetHintTrackReference(MP4FileHandle file, MP4TrackId hintTrack) {
    Mp4Track* t = TrackOf(file, hintTrack);
    return t && t->handler == "hint" ? t->hintRef : MP4_INVALID_TRACK_ID;
}

bool MP4Optimize(const std::string& name, const std::string& newName) {
    // An empty new name means the result replaces the source file.
    return CMp4File::Optimize(name, newName.empty() ? name : newName);
}

// For a file read back the value is left alone and the result is still true, so a caller that
// depends on the scale must ask MP4GetTimeScale for the one in force.
bool MP4SetTimeScale(MP4FileHandle file, uint32_t timeScale) {
    if (!file || !timeScale) return false;
    // the durations and edit lists of a file read back are in its own movie time scale
    if (!file->IsReadFromFile()) file->timeScale = timeScale;
    return true;
}
uint32_t MP4GetTimeScale(MP4FileHandle file) { return file ? file->timeScale : 0; }

bool MP4SetMetadataTool(MP4FileHandle file, const char* tool) {
    if (!file || !tool) return false;
    if (!file->IsReadFromFile()) file->tool = tool;  // a file read back keeps its own tags
    return true;
}

bool MP4SetVideoProfileLevel(MP4FileHandle file, uint8_t value) {
    if (!file) return false;
    file->videoProfileLevel = value;
    return true;
}
bool MP4SetAudioProfileLevel(MP4FileHandle file, uint8_t value) {
    if (!file) return false;
    file->audioProfileLevel = value;
    return true;
}
uint8_t MP4GetVideoProfileLevel(MP4FileHandle file) { return file ? file->videoProfileLevel : 0; }
uint8_t MP4GetAudioProfileLevel(MP4FileHandle file) { return file ? file->audioProfileLevel : 0; }

// Also the base for the H.263 and H.264 variants, which call this first and then replace the
// sample format. The object type they pass in stays in the track, though
// MP4GetTrackEsdsObjectTypeId reports it only for mp4v and mp4a.
MP4TrackId MP4AddVideoTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                            uint16_t height, uint8_t videoType) {
    Mp4Track* t = file ? file->AddTrack("vide", timeScale) : nullptr;
    if (!t) return MP4_INVALID_TRACK_ID;
    t->format = "mp4v";
    t->objectType = videoType;
    t->streamType = 4;
    t->width = width;
    t->height = height;
    // Zero stands for "no fixed duration". MP4WriteSample uses this field when it is given no
    // duration, so on such a track the sample is then written with duration 0.
    t->fixedSampleDuration = sampleDuration == MP4_INVALID_DURATION ? 0 : static_cast<uint32_t>(sampleDuration);
    return t->id;
}

MP4TrackId MP4AddH263VideoTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t level, uint8_t profile, uint32_t avgBitrate,
                                uint32_t maxBitrate) {
    MP4TrackId id = MP4AddVideoTrack(file, timeScale, sampleDuration, width, height, MP4_H263_VIDEO_TYPE);
    Mp4Track* t = TrackOf(file, id);
    if (!t) return MP4_INVALID_TRACK_ID;
    t->format = "s263";
    t->h263Level = level;
    t->h263Profile = profile;
    t->avgBitrate = avgBitrate;
    t->maxBitrate = maxBitrate;
    return id;
}

bool MP4SetH263Bitrates(MP4FileHandle file, MP4TrackId track, uint32_t avgBitrate, uint32_t maxBitrate) {
    Mp4Track* t = TrackOf(file, track);
    if (!t || t->format != "s263") return false;
    t->avgBitrate = avgBitrate;
    t->maxBitrate = maxBitrate;
    return true;
}

MP4TrackId MP4AddH264VideoTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t profile, uint8_t compatibility, uint8_t level,
                                uint8_t lengthSizeMinusOne) {
    MP4TrackId id = MP4AddVideoTrack(file, timeScale, sampleDuration, width, height, MP4_H264_VIDEO_TYPE);
    Mp4Track* t = TrackOf(file, id);
    if (!t) return MP4_INVALID_TRACK_ID;
    t->format = "avc1";
    t->avcProfile = profile;
    t->avcCompat = compatibility;
    t->avcLevel = level;
    // Stored as the real number of bytes in a NAL length prefix, 1 to 4: an input of 3 becomes 4.
    // The mask drops any higher bits the caller leaves set.
    t->avcLengthSize = static_cast<uint8_t>((lengthSizeMinusOne & 3) + 1);
    return id;
}

static bool AddParameterSet(MP4FileHandle file, MP4TrackId track, const uint8_t* nal, uint16_t length, bool seq) {
    Mp4Track* t = TrackOf(file, track);
    if (!t || t->format != "avc1" || !nal || !length) return false;
    auto& list = seq ? t->sps : t->pps;
    std::vector<uint8_t> v(nal, nal + length);
    // Looked up before the limit is tested, so repeating a stored set still succeeds when the list
    // is full.
    if (std::find(list.begin(), list.end(), v) != list.end()) return true;  // each set once
    // The limits are those of the AVC configuration record, which counts sequence sets in 5 bits
    // and picture sets in 8.
    if (list.size() >= (seq ? 31u : 255u)) return false;
    list.push_back(std::move(v));
    return true;
}
bool MP4AddH264SequenceParameterSet(MP4FileHandle file, MP4TrackId track, const uint8_t* nal, uint16_t length) {
    return AddParameterSet(file, track, nal, length, true);
}
bool MP4AddH264PictureParameterSet(MP4FileHandle file, MP4TrackId track, const uint8_t* nal, uint16_t length) {
    return AddParameterSet(file, track, nal, length, false);
}

MP4TrackId MP4AddAudioTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration, uint8_t audioType) {
    Mp4Track* t = file ? file->AddTrack("soun", timeScale) : nullptr;
    if (!t) return MP4_INVALID_TRACK_ID;
    t->format = "mp4a";
    t->objectType = audioType;
    t->streamType = 5;
    t->sampleRate = timeScale;
    t->fixedSampleDuration = sampleDuration == MP4_INVALID_DURATION ? 0 : static_cast<uint32_t>(sampleDuration);
    return t->id;
}

MP4TrackId MP4AddAmrAudioTrack(MP4FileHandle file, uint32_t timeScale, uint16_t modeSet, uint8_t, uint8_t,
                               bool isAmrWB) {
    Mp4Track* t = file ? file->AddTrack("soun", timeScale) : nullptr;
    if (!t) return MP4_INVALID_TRACK_ID;
    t->format = isAmrWB ? "sawb" : "samr";
    t->channels = 1;
    t->sampleRate = timeScale;
    t->amrModeSet = modeSet;
    // One AMR frame lasts 20 ms: 160 samples at 8 kHz narrowband, 320 at 16 kHz wideband. These
    // are track units only when the time scale equals the sampling rate.
    t->fixedSampleDuration = isAmrWB ? 320 : 160;
    return t->id;
}

bool MP4SetAmrModeSet(MP4FileHandle file, MP4TrackId track, uint16_t modeSet) {
    Mp4Track* t = TrackOf(file, track);
    if (!t || (t->format != "samr" && t->format != "sawb")) return false;
    t->amrModeSet = modeSet;
    return true;
}

// Replaces the whole configuration. A length of 0 is accepted, even with a null pointer, and
// clears it.
bool MP4SetTrackESConfiguration(MP4FileHandle file, MP4TrackId track, const uint8_t* config, uint32_t length) {
    Mp4Track* t = TrackOf(file, track);
    if (!t || (length && !config)) return false;
    t->esConfig.assign(config, config + length);
    return true;
}

bool MP4DeleteTrack(MP4FileHandle file, MP4TrackId track) { return file && file->DeleteTrack(track); }

// Going from scale 3 to a track scale of 1000, a duration of 2 gives (2 * 1000 + 1) / 3 = 667,
// where plain division would give 666. The product is formed in 128 bits because two large factors
// can exceed 64.
MP4Duration MP4ConvertToTrackDuration(MP4FileHandle file, MP4TrackId track, uint64_t duration, uint32_t timeScale) {
    Mp4Track* t = TrackOf(file, track);
    if (!t || !timeScale) return MP4_INVALID_DURATION;
    // rounded to the nearest unit of the track
    unsigned __int128 v = static_cast<unsigned __int128>(duration) * t->timeScale + timeScale / 2;
    return static_cast<MP4Duration>(v / timeScale);
}

bool MP4WriteSample(MP4FileHandle file, MP4TrackId track, const uint8_t* bytes, uint32_t length, MP4Duration duration,
                    MP4Duration renderingOffset, bool isSync) {
    Mp4Track* t = TrackOf(file, track);
    if (!t) return false;
    if (duration == MP4_INVALID_DURATION) duration = t->fixedSampleDuration;
    // The offset is passed on as signed, since a sample may be presented before its decoding time.
    return file->WriteSample(track, bytes, length, duration, static_cast<int64_t>(renderingOffset), isSync);
}

uint32_t MP4GetNumberOfTracks(MP4FileHandle file) { return file ? static_cast<uint32_t>(file->tracks.size()) : 0; }
// The index is a zero-based position in the track list, unlike sample IDs, and is not itself a
// track ID.
MP4TrackId MP4FindTrackId(MP4FileHandle file, uint32_t index) {
    return file && index < file->tracks.size() ? file->tracks[index]->id : MP4_INVALID_TRACK_ID;
}
std::string MP4GetTrackType(MP4FileHandle file, MP4TrackId track) {
    Mp4Track* t = TrackOf(file, track);
    return t ? t->handler : std::string();
}

uint32_t MP4GetTrackNumberOfSamples(MP4FileHandle file, MP4TrackId track) {
    Mp4Track* t = TrackOf(file, track);
    return t ? static_cast<uint32_t>(t->samples.size()) : 0;
}

uint32_t MP4GetTrackMaxSampleSize(MP4FileHandle file, MP4TrackId track) {
    Mp4Track* t = TrackOf(file, track);
    uint32_t m = 0;
    if (t)
        for (const Mp4Sample& s : t->samples) m = std::max(m, s.size);
    return m;
}

uint32_t MP4GetSampleSize(MP4FileHandle file, MP4TrackId track, MP4SampleId sample) {
    const Mp4Sample* s = SampleOf(file, track, sample);
    return s ? s->size : 0;
}

MP4Duration MP4GetSampleDuration(MP4FileHandle file, MP4TrackId track, MP4SampleId sample) {
    const Mp4Sample* s = SampleOf(file, track, sample);
    return s ? s->duration : MP4_INVALID_DURATION;
}

// Adds up the durations of all earlier samples: with 1000, 1000 and 500, sample 3 starts at 2000.
// The cost grows with the sample ID. A bad ID gives 0, which is also the start of sample 1.
MP4Timestamp MP4GetSampleTime(MP4FileHandle file, MP4TrackId track, MP4SampleId sample) {
    Mp4Track* t = TrackOf(file, track);
    if (!t || sample < 1 || sample > t->samples.size()) return 0;
    uint64_t time = 0;
    for (MP4SampleId i = 1; i < sample; ++i) time += t->samples[i - 1].duration;
    return time;
}

// The four output pointers are optional and are written only after the bytes were read. The buffer
// is resized first, so its old content is lost even when the read fails. Passing null for the
// start time saves the walk over all earlier samples.
bool MP4ReadSample(MP4FileHandle file, MP4TrackId track, MP4SampleId sample, std::vector<uint8_t>& bytes,
                   MP4Timestamp* startTime, MP4Duration* duration, MP4Duration* renderingOffset, bool* isSync) {
    const Mp4Sample* s = SampleOf(file, track, sample);
    if (!s) return false;
    bytes.resize(s->size);
    if (!file->ReadSampleBytes(*s, bytes.data())) return false;
    if (startTime) *startTime = MP4GetSampleTime(file, track, sample);
    if (duration) *duration = s->duration;
    if (renderingOffset) *renderingOffset = static_cast<MP4Duration>(static_cast<int64_t>(s->renderingOffset));
    if (isSync) *isSync = s->sync;
    return true;
}

uint32_t MP4GetTrackTimeScale(MP4FileHandle file, MP4TrackId track) {
    Mp4Track* t = TrackOf(file, track);
    return t ? t->timeScale : 0;
}

uint8_t MP4GetTrackEsdsObjectTypeId(MP4FileHandle file, MP4TrackId track) {
    Mp4Track* t = TrackOf(file, track);
    return t && (t->format == "mp4v" || t->format == "mp4a") ? t->objectType : 0;
}

uint8_t MP4GetTrackAudioMpeg4Type(MP4FileHandle file, MP4TrackId track) {
    Mp4Track* t = TrackOf(file, track);
    if (!t || t->format != "mp4a" || t->objectType != MP4_MPEG4_AUDIO_TYPE || t->esConfig.empty())
        return MP4_INVALID_AUDIO_TYPE;
    // The audio object type is the top five bits of the configuration: a first byte of 0x12 gives
    // 2, AAC LC.
    return static_cast<uint8_t>(t->esConfig[0] >> 3);
}

std::string MP4GetTrackMediaDataName(MP4FileHandle file, MP4TrackId track) {
    Mp4Track* t = TrackOf(file, track);
    return t ? t->format : std::string();
}

bool MP4GetTrackESConfiguration(MP4FileHandle file, MP4TrackId track, std::vector<uint8_t>& config) {
    Mp4Track* t = TrackOf(file, track);
    if (!t) return false;
    config = t->esConfig;
    return true;
}

bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle file, MP4TrackId track, std::vector<std::vector<uint8_t>>& sps,
                                   std::vector<std::vector<uint8_t>>& pps) {
    Mp4Track* t = TrackOf(file, track);
    if (!t || t->format != "avc1") return false;
    sps = t->sps;
    pps = t->pps;
    return true;
}

bool MP4GetTrackH264LengthSize(MP4FileHandle file, MP4TrackId track, uint32_t* lengthSize) {
    Mp4Track* t = TrackOf(file, track);
    if (!t || t->format != "avc1" || !lengthSize) return false;
    *lengthSize = t->avcLengthSize;
    return true;
}

uint16_t MP4GetTrackVideoWidth(MP4FileHandle file, MP4TrackId track) {
    Mp4Track* t = TrackOf(file, track);
    return t ? t->width : 0;
}
uint16_t MP4GetTrackVideoHeight(MP4FileHandle file, MP4TrackId track) {
    Mp4Track* t = TrackOf(file, track);
    return t ? t->height : 0;
}

// Judged from the samples themselves, not from the duration the track was created with. A track
// without samples, or with a single one that differs, gives MP4_INVALID_DURATION.
MP4Duration MP4GetTrackFixedSampleDuration(MP4FileHandle file, MP4TrackId track) {
    Mp4Track* t = TrackOf(file, track);
    if (!t || t->samples.empty()) return MP4_INVALID_DURATION;
    uint32_t d = t->samples[0].duration;
    for (const Mp4Sample& s : t->samples)
        if (s.duration != d) return MP4_INVALID_DURATION;
    return d;
}

int MP4GetTrackAudioChannels(MP4FileHandle file, MP4TrackId track) {
    Mp4Track* t = TrackOf(file, track);
    return t && t->handler == "soun" ? t->channels : -1;
}

MP4TrackId MP4AddHintTrack(MP4FileHandle file, MP4TrackId refTrack) {
    Mp4Track* ref = TrackOf(file, refTrack);
    if (!ref || ref->handler == "hint") return MP4_INVALID_TRACK_ID;
    // A media track takes one hint track at most, and a hint track can't itself be hinted.
    for (auto& o : file->tracks)
        if (o->handler == "hint" && o->hintRef == refTrack) {
            LogError("track %u already has a hint track (%u); none added", refTrack, o->id);
            return MP4_INVALID_TRACK_ID;
        }
    // RTP video runs on a 90 kHz clock whatever the track's own scale; audio on its sample rate
    uint32_t scale = ref->handler == "vide" ? 90000 : ref->timeScale;
    // The ref pointer stays good across this call: the file holds its tracks through unique_ptr,
    // so a growing list moves the pointers and not the tracks.
    Mp4Track* t = file->AddTrack("hint", scale);
    if (!t) return MP4_INVALID_TRACK_ID;
    t->format = "rtp ";
    t->hintRef = refTrack;
    // the same edit as the media, so that hint and media run on one timeline; media times floor like
    // the hint sample times do
    for (const Mp4Edit& e : ref->edits) {
        // Edits are copied once, so later changes to the media track's edits don't reach the hint
        // track.
        Mp4Edit h = e;
        // Zero needs no scaling, and a negative media time marks an empty edit, so both are kept
        // as they are. At media scale 30000 a time of 1001 becomes 1001 * 90000 / 30000 = 3003.
        if (e.mediaTime > 0)
            h.mediaTime = static_cast<int64_t>(static_cast<unsigned __int128>(e.mediaTime) * scale / ref->timeScale);
        t->edits.push_back(h);
    }
    return t->id;
}

bool MP4SetHintTrackRtpPayload(MP4FileHandle file, MP4TrackId hintTrack, const char* payloadName,
                               uint8_t* payloadNumber, uint16_t maxPayloadSize, const char* encodingParams) {
    Mp4Track* t = TrackOf(file, hintTrack);
    if (!t || t->handler != "hint" || !payloadName || !payloadNumber) return false;
    Mp4Track* ref = TrackOf(file, t->hintRef);
    if (!ref) return false;
    uint8_t number = *payloadNumber;
    // 255 asks for a free number from the dynamic range 96 to 127. The loop ends one above the
    // highest such number used by another hint track: with 96 and 97 taken the result is 98. The
    // caller's variable changes only on success.
    if (number == 255) {
        number = 96;
        for (auto& o : file->tracks)
            if (o.get() != t && o->handler == "hint" && o->payloadNumber >= number && o->payloadNumber < 128)
                number = static_cast<uint8_t>(o->payloadNumber + 1);
        if (number > 127) return false;  // the dynamic range is used up
    }
    *payloadNumber = number;
    t->payloadNumber = number;
    t->payloadName = payloadName;
    if (maxPayloadSize) t->maxPacketSize = maxPayloadSize;
    const char* media = ref->handler == "vide" ? "video" : ref->handler == "soun" ? "audio" : "application";
    char line[512];
    std::snprintf(line, sizeof line, "m=%s 0 RTP/AVP %u\r\na=rtpmap:%u %s/%u%s%s\r\na=control:trackID=%u\r\n", media,
                  number, number, payloadName, t->timeScale, encodingParams && *encodingParams ? "/" : "",
                  encodingParams ? encodingParams : "", hintTrack);
    // Replaces any earlier text, so lines from MP4AppendHintTrackSdp must be added after this
    // call. A video track with payload name H264 and number 96 gets "a=rtpmap:96 H264/90000".
    t->sdp = line;
    return true;
}

bool MP4AppendHintTrackSdp(MP4FileHandle file, MP4TrackId hintTrack, const char* text) {
    Mp4Track* t = TrackOf(file, hintTrack);
    if (!t || t->handler != "hint" || !text) return false;
    t->sdp += text;
    return true;
}

std::string MP4GetHintTrackSdp(MP4FileHandle file, MP4TrackId hintTrack) {
    Mp4Track* t = TrackOf(file, hintTrack);
    return t ? t->sdp : std::string();
}

// Starting a new hint drops the packets of one that was opened but not written. The offset arrives
// unsigned and is kept as signed, in units of the hinted track until MP4WriteRtpHint converts it.
bool MP4AddRtpHint(MP4FileHandle file, MP4TrackId hintTrack, bool isBFrame, uint32_t timestampOffset) {
    Mp4Track* t = TrackOf(file, hintTrack);
    if (!t || t->handler != "hint") return false;
    t->hintOpen = true;
    t->hintPackets.clear();
    t->hintBFrame = isBFrame;
    t->hintOffset = static_cast<int32_t>(timestampOffset);
    return true;
}

bool MP4AddRtpPacket(MP4FileHandle file, MP4TrackId hintTrack, bool setMbit) {
    Mp4Track* t = TrackOf(file, hintTrack);
    if (!t || !t->hintOpen || t->hintPackets.size() >= 0xFFFF) return false;
    Mp4RtpPacket p;
    p.marker = setMbit;
    // The payload number is copied now, so MP4SetHintTrackRtpPayload has to run before the first
    // packet is added.
    p.payloadType = t->payloadNumber;
    // The counter belongs to the track and runs on from hint to hint; its low 16 bits are the
    // sequence number, so 65535 is followed by 0.
    p.sequence = static_cast<uint16_t>(t->packetCount++);
    p.bFrame = t->hintBFrame;
    p.tlvOffset = t->hintOffset;
    t->hintPackets.push_back(std::move(p));
    return true;
}

bool MP4AddRtpImmediateData(MP4FileHandle file, MP4TrackId hintTrack, const uint8_t* bytes, uint32_t length) {
    Mp4Track* t = TrackOf(file, hintTrack);
    if (!t || !t->hintOpen || t->hintPackets.empty() || (length && !bytes)) return false;
    // Cuts the bytes to the 14 that one constructor holds: 30 bytes become pieces of 14, 14 and 2.
    // Length 0 adds nothing and succeeds.
    for (uint32_t at = 0; at < length; at += 14) {
        Mp4RtpData d;
        d.bytes.assign(bytes + at, bytes + at + std::min<uint32_t>(14, length - at));
        t->hintPackets.back().data.push_back(std::move(d));
    }
    return true;
}

bool MP4AddRtpSampleData(MP4FileHandle file, MP4TrackId hintTrack, MP4SampleId sample, uint32_t offset,
                         uint32_t length) {
    Mp4Track* t = TrackOf(file, hintTrack);
    if (!t || !t->hintOpen || t->hintPackets.empty()) return false;
    const Mp4Sample* s = SampleOf(file, t->hintRef, sample);
    // The sample must already be in the hinted track and the range must lie inside it. Subtracting
    // the offset from the size, once it is known to fit, avoids the overflow that offset plus
    // length could have.
    if (!s || offset > s->size || length > s->size - offset) return false;
    // A constructor's length field has 16 bits, so a longer range is split: 70000 bytes become
    // 65535 and 4465, with the second offset moved on to match.
    for (uint32_t at = 0; at < length; at += 0xFFFF) {
        Mp4RtpData d;
        d.immediate = false;
        d.sampleId = sample;
        d.offset = offset + at;
        d.length = std::min<uint32_t>(0xFFFF, length - at);
        t->hintPackets.back().data.push_back(std::move(d));
    }
    return true;
}

// Sends the hinted track's decoder configuration as a packet of its own inside the open hint, with
// the marker clear. It is refused when there is no configuration, before a packet is added.
bool MP4AddRtpESConfigurationPacket(MP4FileHandle file, MP4TrackId hintTrack) {
    Mp4Track* t = TrackOf(file, hintTrack);
    if (!t) return false;
    Mp4Track* ref = TrackOf(file, t->hintRef);
    if (!ref || ref->esConfig.empty()) return false;
    if (!MP4AddRtpPacket(file, hintTrack, false)) return false;
    return MP4AddRtpImmediateData(file, hintTrack, ref->esConfig.data(), static_cast<uint32_t>(ref->esConfig.size()));
}

bool MP4WriteRtpHint(MP4FileHandle file, MP4TrackId hintTrack, MP4Duration duration, bool isSync) {
    Mp4Track* t = TrackOf(file, hintTrack);
    if (!t || !t->hintOpen) return false;
    Mp4Track* ref = TrackOf(file, t->hintRef);
    if (!ref || duration == MP4_INVALID_DURATION) return false;
    // durations come in the hinted track's units; the hint's own clock may differ
    if (ref->timeScale != t->timeScale)
        for (Mp4RtpPacket& p : t->hintPackets)
            p.tlvOffset = static_cast<int32_t>(static_cast<int64_t>(p.tlvOffset) * t->timeScale /
                                               static_cast<int64_t>(ref->timeScale));
    std::vector<uint8_t> bytes = SerializeHint(t->hintPackets);
    // The hint is closed before the write, so after a failed write it has to be built again from
    // MP4AddRtpHint. The checks above leave it open.
    t->hintOpen = false;
    t->hintPackets.clear();
    // The running end time is converted and the previous end subtracted, so rounding never adds
    // up. With media scale 12800 and durations of 427, the ends at 90000 are 3002, 6004 and 9007,
    // giving hint durations of 3002, 3002 and 3003; converting each alone would lose the extra
    // unit.
    const uint64_t mediaEnd = t->hintMediaTime + duration;
    const uint64_t end =
        static_cast<uint64_t>(static_cast<unsigned __int128>(mediaEnd) * t->timeScale / ref->timeScale);
    if (!file->WriteSample(hintTrack, bytes.data(), static_cast<uint32_t>(bytes.size()), end - t->hintTime, 0, isSync))
        return false;
    // Both clocks move only after a successful write, so they keep matching the samples that are
    // in the track.
    t->hintMediaTime = mediaEnd;
    t->hintTime = end;
    return true;
}

std::string MP4BinaryToBase16(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; data && i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string MP4BinaryToBase64(const uint8_t* data, size_t length) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each group of three bytes becomes four digits of six bits, and missing bytes count as zero
    // and show as '='. The single byte 0x4D gives "TQ==". Null data gives an empty string.
    for (size_t i = 0; data && i < length; i += 3) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < length) v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < length) v |= data[i + 2];
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < length ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < length ? digits[v & 63] : '=';
    }
    return out;
}
