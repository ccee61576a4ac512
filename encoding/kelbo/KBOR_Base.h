#pragma once

#include <cstdint>
#include <new>
#include <string>

// One picture handed to a video codec. The Kelbo codecs read three full-size planes (Y, U, V,
// each width x height bytes); Theora and H.264 read planar 4:2:0 from the same pointer.
struct KBOR_Picture {
    uint16_t width = 0;
    uint16_t height = 0;
    int format = 0;  // 2 in records made by CreatePicture; no codec reads it
    unsigned char* planes = nullptr;
};

// The interface through which the video encoder nodes drive a video codec. The tuning operations
// (quality level, search positions, threshold triples, coding mode) belong to the Kelbo codecs;
// the other codecs accept and ignore them.
class KBOR_Base {
public:
    virtual ~KBOR_Base() = default;

    // 0 when opened; the Kelbo codecs return -1 for a bad size, -2 when already open, -3 without memory.
    virtual int InitEncoder(int width, int height, int, int) = 0;
    virtual KBOR_Picture* CreatePicture(int width, int height, int) = 0;
    virtual void DeletePicture(KBOR_Picture* picture) = 0;
    virtual const char* GetCodecName() = 0;
    virtual int GetMaxOutputSize() = 0;
    // Memory kept by the codec; null for codecs without a reconstruction.
    virtual KBOR_Picture* GetReferencePicture() = 0;
    virtual void ResetRateControl() = 0;
    // Writes the coded picture at output (the caller sizes it) and returns its size, or a negative
    // error. out is written only by the H.264 codec.
    virtual int EncodePicture(char* output, KBOR_Picture* picture, int* out) = 0;
    virtual int ReservedA(int, int, int, int, int) { return -1; }
    virtual void SetQualityLevel(int level) = 0;
    virtual void SetSearchPositions(int positions) = 0;
    virtual void SetKeyFrameInterval(int) {}
    virtual void SetRateControl(int /*frameRate*/, int /*bytesPerSecond*/) {}
    virtual void SetThresholdsA(int a, int, int) { SetQualityLevel(a); }
    virtual void SetThresholdsB(int, int, int) {}
    virtual int ReservedB(int, int, int, int, int) { return 0; }
    virtual void ReservedC() {}
    virtual void SetCodingMode(int mode) = 0;
    virtual void SetThresholdsC(int, int, int) = 0;
    virtual int ReservedD(int, int, int, int, int, int) { return 1; }
    virtual int GetCodecId() = 0;
    virtual int GetHeaderSize() = 0;
    virtual const unsigned char* GetHeaderData() = 0;
    virtual void SetOptions(std::string options) = 0;

protected:
    // The body every codec shares for CreatePicture: a record and an uncleared buffer of
    // width x height x 3 bytes. Returns null when memory is exhausted (no exception escapes).
    static KBOR_Picture* NewPicture(int width, int height) {
        if (width < 0 || height < 0) return nullptr;
        KBOR_Picture* picture = new (std::nothrow) KBOR_Picture;
        if (!picture) return nullptr;
        picture->planes = new (std::nothrow) unsigned char[size_t(width) * size_t(height) * 3];
        if (!picture->planes) {
            delete picture;
            return nullptr;
        }
        picture->width = uint16_t(width);
        picture->height = uint16_t(height);
        picture->format = 2;
        return picture;
    }

    // The body every codec shares for DeletePicture; null is ignored.
    static void FreePicture(KBOR_Picture* picture) {
        if (!picture) return;
        delete[] picture->planes;
        delete picture;
    }
};
