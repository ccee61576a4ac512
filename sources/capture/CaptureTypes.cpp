/*
 * Maps capture subtypes to their text names and back through one table, so both directions agree;
 * the name match is exact and case-sensitive.
 */
#include "sources/capture/CaptureTypes.h"

namespace {
struct NamedSubtype {
    const char* name;
    CaptureSubtype subtype;
};
constexpr NamedSubtype kNames[] = {
    {"I420", CaptureSubtype::I420}, {"IYUV", CaptureSubtype::IYUV},   {"YV12", CaptureSubtype::YV12},
    {"NV12", CaptureSubtype::NV12}, {"YUY2", CaptureSubtype::YUY2},   {"YUYV", CaptureSubtype::YUYV},
    {"UYVY", CaptureSubtype::UYVY}, {"RGB24", CaptureSubtype::RGB24}, {"OTHER", CaptureSubtype::Other},
};
}  // namespace

const char* CaptureSubtypeName(CaptureSubtype subtype) {
    for (const auto& n : kNames)
        if (n.subtype == subtype) return n.name;
    // None is not in the table and gives an empty string, never null.
    return "";
}

CaptureSubtype CaptureSubtypeFromName(const std::string& name) {
    for (const auto& n : kNames)
        if (name == n.name) return n.subtype;
    return CaptureSubtype::None;
}
