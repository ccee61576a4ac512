/*
 * Drives the encoder's configuration from one table, so that looking up a key, loading defaults
 * and checking a value share the same rows. A caller finds the row for a key, then passes it with
 * the text to the store function, which parses into a local, checks the limits and only then
 * writes through the row's byte offset into the record. Nothing here keeps state between calls;
 * the table is constant.
 */
#include "encoding/adapters/h264/H264ParameterTable.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Name and offset both come from the one field token, so they cannot disagree. The type is given
// by hand and must match the field's declaration, because the accessors cast on it.
#define ROW(name, type, def, kind, lo, hi) \
    { #name, offsetof(H264Config, name), type, def, kind, lo, hi }

// With H264_LIMIT_MIN the last number is a filler and is not checked: SourceWidth has 16 and 0,
// yet 176 passes.
const H264ParameterRow H264ParameterTable[] = {
    ROW(ProfileIDC, H264_PARAM_INT, 88, H264_LIMIT_NONE, 0, 0),
    ROW(LevelIDC, H264_PARAM_INT, 21, H264_LIMIT_NONE, 0, 0),
    ROW(FrameRate, H264_PARAM_DOUBLE, 30.0, H264_LIMIT_RANGE, 0.0, 100.0),
    ROW(IntraPeriod, H264_PARAM_INT, 0, H264_LIMIT_MIN, 0, 0),
    ROW(FramesToBeEncoded, H264_PARAM_INT, 1, H264_LIMIT_MIN, 1, 0),
    ROW(QPISlice, H264_PARAM_INT, 24, H264_LIMIT_RANGE, 0, 51),
    ROW(QPPSlice, H264_PARAM_INT, 24, H264_LIMIT_RANGE, 0, 51),
    ROW(UseHadamard, H264_PARAM_INT, 0, H264_LIMIT_RANGE, 0, 2),
    ROW(SearchRange, H264_PARAM_INT, 16, H264_LIMIT_MIN, 0, 0),
    ROW(NumberReferenceFrames, H264_PARAM_INT, 1, H264_LIMIT_RANGE, 1, 16),
    ROW(GenerateMultiplePPS, H264_PARAM_INT, 0, H264_LIMIT_RANGE, 0, 1),
    ROW(ResendPPS, H264_PARAM_INT, 0, H264_LIMIT_RANGE, 0, 1),
    ROW(SourceWidth, H264_PARAM_INT, 176, H264_LIMIT_MIN, 16, 0),
    ROW(SourceHeight, H264_PARAM_INT, 144, H264_LIMIT_MIN, 16, 0),
    ROW(NumberBFrames, H264_PARAM_INT, 0, H264_LIMIT_MIN, 0, 0),
    ROW(SymbolMode, H264_PARAM_INT, 0, H264_LIMIT_RANGE, 0, 1),
    ROW(OutFileMode, H264_PARAM_INT, 0, H264_LIMIT_RANGE, 0, 1),
    ROW(PartitionMode, H264_PARAM_INT, 0, H264_LIMIT_RANGE, 0, 1),
    ROW(RDOptimization, H264_PARAM_INT, 0, H264_LIMIT_RANGE, 0, 2),
    ROW(RateControlEnable, H264_PARAM_INT, 0, H264_LIMIT_RANGE, 0, 1),
    ROW(UseFME, H264_PARAM_INT, 0, H264_LIMIT_RANGE, 0, 3),
    ROW(YUVFormat, H264_PARAM_INT, 1, H264_LIMIT_RANGE, 0, 1),
};
#undef ROW

// Computed here because the header declares the array without a size, so sizeof works only beside
// the definition.
const int H264ParameterCount = static_cast<int>(sizeof(H264ParameterTable) / sizeof(H264ParameterTable[0]));

const H264ParameterRow* H264FindParameter(const char* key) {
    if (!key) return nullptr;
    for (int i = 0; i < H264ParameterCount; ++i)
        if (strcasecmp(H264ParameterTable[i].name, key) == 0) return &H264ParameterTable[i];
    return nullptr;
}

namespace {
// The caller must have checked row.type first: on a double field this would write just four of its
// eight bytes.
int* IntField(H264Config& c, const H264ParameterRow& row) {
    return reinterpret_cast<int*>(reinterpret_cast<char*>(&c) + row.offset);
}
double* DoubleField(H264Config& c, const H264ParameterRow& row) {
    return reinterpret_cast<double*>(reinterpret_cast<char*>(&c) + row.offset);
}

// One decimal integer at the start (blanks first), like "%d" but never overflowing.
bool ReadInt(const char* text, int* out) {
    // strtol leaves errno alone on success, so an old ERANGE would otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // Text after the digits is ignored: "24abc" gives 24 and "7.9" gives 7. The INT limits matter
    // where long is wider than int.
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

bool ReadDouble(const char* text, double* out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text) return false;
    *out = v;
    return true;
}
}  // namespace

void H264LoadDefaults(H264Config& config) {
    std::memset(&config, 0, sizeof(config));
    for (int i = 0; i < H264ParameterCount; ++i) {
        const H264ParameterRow& row = H264ParameterTable[i];
        // Defaults go in without a limit check, so a new row's default has to satisfy its own
        // limit.
        if (row.type == H264_PARAM_INT)
            *IntField(config, row) = static_cast<int>(row.defaultValue);
        else if (row.type == H264_PARAM_DOUBLE)
            *DoubleField(config, row) = row.defaultValue;
    }
}

int H264StoreParameter(H264Config& config, const H264ParameterRow& row, const char* value) {
    if (!value) return -3;
    if (row.type == H264_PARAM_INT) {
        int v = 0;
        if (!ReadInt(value, &v)) return -3;
        const int lo = static_cast<int>(row.min);
        const int hi = static_cast<int>(row.max);
        if (row.limitKind == H264_LIMIT_RANGE && (v < lo || v > hi)) return -3;
        if (row.limitKind == H264_LIMIT_MIN && v < lo) return -3;
        // The ProfileIDC row has no limit of its own, so this list is its only check; 77 is
        // stored, 90 gives -3.
        if (std::strcmp(row.name, "ProfileIDC") == 0 && v != 66 && v != 77 && v != 88 && v != 100) return -3;
        *IntField(config, row) = v;
        return 0;
    }
    if (row.type == H264_PARAM_DOUBLE) {
        double v = 0.0;
        if (!ReadDouble(value, &v)) return -3;
        // Written as "not inside" so that NaN is refused too.
        if (row.limitKind == H264_LIMIT_RANGE && !(v >= row.min && v <= row.max)) return -3;
        if (row.limitKind == H264_LIMIT_MIN && !(v >= row.min)) return -3;
        *DoubleField(config, row) = v;
        return 0;
    }
    return -3;  // no row of the other types exists
}
