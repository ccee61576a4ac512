#pragma once
#include <cstddef>

// The configuration record of the encoder: one field per row of the parameter table.
struct H264Config {
    int ProfileIDC;
    int LevelIDC;
    double FrameRate;
    int IntraPeriod;
    int FramesToBeEncoded;
    int QPISlice;
    int QPPSlice;
    int UseHadamard;
    int SearchRange;
    int NumberReferenceFrames;
    int GenerateMultiplePPS;
    int ResendPPS;
    int SourceWidth;
    int SourceHeight;
    int NumberBFrames;
    int SymbolMode;
    int OutFileMode;
    int PartitionMode;
    int RDOptimization;
    int RateControlEnable;
    int UseFME;
    int YUVFormat;
};

enum H264ParamType : int {
    H264_PARAM_INT = 0,
    H264_PARAM_TEXT = 1,
    H264_PARAM_DOUBLE = 2,
    H264_PARAM_INT16_16 = 3,
    H264_PARAM_INT16_64 = 4,
};

enum H264LimitKind : int {
    H264_LIMIT_NONE = 0,
    H264_LIMIT_RANGE = 1,
    H264_LIMIT_MIN = 2,
};

struct H264ParameterRow {
    const char* name;  // matched without regard to case
    size_t offset;     // of the target field in H264Config
    int type;          // H264ParamType
    double defaultValue;
    int limitKind;  // H264LimitKind
    double min;
    double max;
};

extern const H264ParameterRow H264ParameterTable[];
extern const int H264ParameterCount;

// The row named by key (case-insensitive), or nullptr.
const H264ParameterRow* H264FindParameter(const char* key);

// Zeroes the record, then stores each row's default.
void H264LoadDefaults(H264Config& config);

// Parses value by the row's type and limit and stores it; 0 stored, -3 refused (unchanged).
int H264StoreParameter(H264Config& config, const H264ParameterRow& row, const char* value);
