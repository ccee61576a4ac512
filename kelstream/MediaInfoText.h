#pragma once
#include "kelstream/StreamInfo.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The mediainfo XML text of version 2.0 and 2.1 headers and the title text of version 1.1.
// Written and read by these routines alone, without an XML library.

// Replaces the five special characters by their entities; the result has at most capacity - 1
// characters and never ends inside an entity.
void XmlEscape(char* text, size_t capacity);
std::string XmlUnescape(const std::string& text);

std::string BuildMediaInfoXml(const StreamInfo& info);
std::string GetXmlValue(const std::string& xml, const std::string& element, const std::string& attribute);
StreamInfo ParseMediaInfoXml(const std::string& xml);

std::string BuildTitleText(const StreamInfo& info);
StreamInfo ParseTitleText(const std::string& text);

// Parses the header record of any version: the first whose magic stands at its offset and whose
// record length fits in the buffer. No match leaves the record cleared.
StreamInfo ParseInfoFromHeader(const uint8_t* header, size_t length);

// Replaces the text inside a header buffer (the header record followed by more bytes up to the
// buffer's size) by the text built from info; the buffer grows or shrinks as needed.
// False when the buffer holds no header of a known version.
bool ReplaceHeaderText(std::vector<uint8_t>& buffer, const StreamInfo& info);
