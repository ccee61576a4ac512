/*
 * Turns a StreamInfo into the text stored in a file header and back: mediainfo XML for 2.0 and
 * 2.1, a {TITLE:...} string for 1.1. The Build routines write the text, and the Parse routines
 * pick single values out of it by plain string search, which relies on the escaping done while
 * writing the XML. ParseInfoFromHeader and ReplaceHeaderText work on whole header records, where
 * the magic decides which text form applies and where it starts.
 */
#include "kelstream/MediaInfoText.h"

#include "engine/base/ByteOrder.h"
#include "kelstream/KelStreamFormat.h"

#include <algorithm>

namespace {

struct Entity {
    char ch;
    const char* text;
};
constexpr Entity kEntities[5] = {{'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'"', "&quot;"}};

const char* EntityFor(char c) {
    for (const Entity& e : kEntities)
        if (e.ch == c) return e.text;
    return nullptr;
}

// Works on a copy, so the caller's field stays unescaped. The escaped text must fit the size of a
// field too, so a nearly full field with special characters loses its end.
std::string Escaped(const char* text) {
    char copy[StreamInfo::kTextSize];
    std::strncpy(copy, text, sizeof(copy) - 1);
    copy[sizeof(copy) - 1] = '\0';
    XmlEscape(copy, sizeof(copy));
    return copy;
}

// An empty value writes no attribute at all; GetXmlValue returns "" for a missing one, so it reads
// back the same.
void AppendAttribute(std::string& out, const char* name, const char* value) {
    std::string v = Escaped(value);
    if (v.empty()) return;
    out += name;
    out += "=\"";
    out += v;
    out += "\" ";
}

bool MagicAt(const uint8_t* header, size_t length, size_t offset, const char* magic) {
    // A short record fails here before memcmp could read past it: a magic at offset 12 needs 28
    // bytes.
    if (length < offset + 16) return false;
    return std::memcmp(header + offset, magic, 16) == 0;
}

}  // namespace

void SetInfoText(char (&field)[StreamInfo::kTextSize], const char* text) {
    std::strncpy(field, text ? text : "", StreamInfo::kTextSize - 1);
    field[StreamInfo::kTextSize - 1] = '\0';
}

void XmlEscape(char* text, size_t capacity) {
    if (text == nullptr || capacity == 0) return;
    size_t inLen = 0;
    while (inLen < capacity && text[inLen] != '\0') ++inLen;
    std::string out;
    // With capacity 8, "a<b<c" becomes "a&lt;b": that is 6 characters, and the next entity would
    // make 10 where 7 are allowed.
    for (size_t i = 0; i < inLen; ++i) {
        const char* entity = EntityFor(text[i]);
        std::string piece = entity ? entity : std::string(1, text[i]);
        // Stop before a piece that would not fit whole: no cut inside an entity.
        if (out.size() + piece.size() > capacity - 1) break;
        out += piece;
    }
    std::memcpy(text, out.c_str(), out.size() + 1);
}

std::string XmlUnescape(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        if (text[i] == '&') {
            // What an entity yields is not looked at again, so "&amp;lt;" becomes "&lt;" and not
            // "<". An & that starts none of the five is copied as it is.
            for (const Entity& e : kEntities) {
                size_t n = std::strlen(e.text);
                if (text.compare(i, n, e.text) == 0) {
                    out += e.ch;
                    i += n;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

std::string BuildMediaInfoXml(const StreamInfo& info) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    out += "<mediainfo>";
    // The space after the element name is needed even without attributes: GetXmlValue skips one
    // character there.
    out += "<general ";
    AppendAttribute(out, "artist", info.artist);
    AppendAttribute(out, "album", info.album);
    AppendAttribute(out, "genre", info.genre);
    AppendAttribute(out, "comment", info.comment);
    AppendAttribute(out, "owner", info.owner);
    AppendAttribute(out, "year", info.year);
    AppendAttribute(out, "composer", info.composer);
    AppendAttribute(out, "copyright", info.copyright);
    AppendAttribute(out, "diskno", info.diskno);
    AppendAttribute(out, "trackno", info.trackno);
    out += ">";
    out += Escaped(info.title);
    out += "</general>";
    out += "<audio ";
    AppendAttribute(out, "codecname", info.audioCodecName);
    AppendAttribute(out, "codecmode", info.audioCodecMode);
    AppendAttribute(out, "bitrate", info.audioBitrate);
    out += "></audio>";
    out += "<video ";
    AppendAttribute(out, "codecname", info.videoCodecName);
    AppendAttribute(out, "codecmode", info.videoCodecMode);
    AppendAttribute(out, "bitrate", info.videoBitrate);
    out += "></video>";
    out += "</mediainfo>";
    return out;
}

// Cuts out what lies between the element's name and its closing tag, then searches only that part.
// An empty attribute name or "title" asks for the element's text; whatever is not found gives "".
std::string GetXmlValue(const std::string& xml, const std::string& element, const std::string& attribute) {
    size_t open = xml.find("<" + element);
    if (open == std::string::npos) return "";
    size_t close = xml.find("</" + element + ">", open);
    if (close == std::string::npos) return "";
    // Skips '<', the name and one character: for <general artist="A" >T</general> at 0 this is 9,
    // and inner becomes artist="A" >T.
    size_t innerStart = open + 1 + element.size() + 1;
    if (innerStart > close) return "";
    std::string inner = xml.substr(innerStart, close - innerStart);
    if (attribute.empty() || attribute == "title") {
        // BuildMediaInfoXml stores '>' and '"' inside values as entities, so the last plain '>'
        // ends the opening tag, and below, the next plain quote ends the value.
        size_t gt = inner.rfind('>');
        if (gt == std::string::npos) return "";
        return XmlUnescape(inner.substr(gt + 1));
    }
    size_t at = inner.find(attribute + "=\"");
    if (at == std::string::npos) return "";
    size_t valueStart = at + attribute.size() + 2;
    size_t quote = inner.find('"', valueStart);
    if (quote == std::string::npos) return "";
    return XmlUnescape(inner.substr(valueStart, quote - valueStart));
}

StreamInfo ParseMediaInfoXml(const std::string& xml) {
    StreamInfo info;
    auto set = [&](char(&field)[StreamInfo::kTextSize], const char* element, const char* attribute) {
        SetInfoText(field, GetXmlValue(xml, element, attribute).c_str());
    };
    set(info.title, "general", "title");
    set(info.artist, "general", "artist");
    set(info.album, "general", "album");
    set(info.comment, "general", "comment");
    set(info.genre, "general", "genre");
    set(info.owner, "general", "owner");
    set(info.year, "general", "year");
    set(info.composer, "general", "composer");
    set(info.copyright, "general", "copyright");
    set(info.diskno, "general", "diskno");
    set(info.trackno, "general", "trackno");
    set(info.audioCodecName, "audio", "codecname");
    set(info.audioCodecMode, "audio", "codecmode");
    set(info.audioBitrate, "audio", "bitrate");
    set(info.videoCodecName, "video", "codecname");
    set(info.videoCodecMode, "video", "codecmode");
    set(info.videoBitrate, "video", "bitrate");
    return info;
}

std::string BuildTitleText(const StreamInfo& info) { return std::string("{TITLE:") + info.title + "}"; }

StreamInfo ParseTitleText(const std::string& text) {
    StreamInfo info;
    size_t at = text.find("TITLE:");
    if (at == std::string::npos) return info;
    // 6 is the length of "TITLE:". In "{TITLE:News}" it is found at 1, the title starts at 7, and
    // the brace at 11 leaves 4 characters.
    size_t start = at + 6;
    size_t end = text.find('}', start);
    std::string title = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    SetInfoText(info.title, title.c_str());
    return info;
}

StreamInfo ParseInfoFromHeader(const uint8_t* header, size_t length) {
    StreamInfo info;
    if (header == nullptr || length < 4) return info;
    uint32_t recordLength = GetLE32(header);
    // The reads below are bounded by recordLength, so it must not exceed the bytes at hand.
    if (length < recordLength) return info;
    struct Version {
        const char* magic;
        size_t magicOffset;
        size_t textOffset;
        bool title;
    };
    const Version versions[3] = {
        {KEL_MAGIC_V1_1, 8, 56, true}, {KEL_MAGIC_V2_0, 12, 64, false}, {KEL_MAGIC_V2_1, 12, 64, false}};
    for (const Version& v : versions) {
        if (!MagicAt(header, recordLength, v.magicOffset, v.magic)) continue;
        std::string text;
        if (recordLength > v.textOffset)
            text.assign(reinterpret_cast<const char*>(header + v.textOffset), recordLength - v.textOffset);
        info = v.title ? ParseTitleText(text) : ParseMediaInfoXml(text);
        // Set only now, because the assignment above replaces the whole StreamInfo.
        std::memcpy(info.magic, v.magic, 16);
        info.headerLength = static_cast<int32_t>(recordLength);
        break;
    }
    return info;
}

// Both the length checks and the search for a version come before the first write, so a refused
// buffer is unchanged.
bool ReplaceHeaderText(std::vector<uint8_t>& buffer, const StreamInfo& info) {
    if (buffer.size() < 4) return false;
    uint32_t oldLength = GetLE32(buffer.data());
    if (oldLength > buffer.size()) return false;
    std::string text;
    size_t fixed = 0;
    if (MagicAt(buffer.data(), oldLength, 8, KEL_MAGIC_V1_1) && oldLength >= 56) {
        text = BuildTitleText(info);
        fixed = 56;
        // Patched in the old buffer, since the fixed part is copied from there below; after the
        // copy the new length would be lost.
        PutLE16(buffer.data() + 54, static_cast<uint16_t>(text.size()));
    } else if (MagicAt(buffer.data(), oldLength, 12, KEL_MAGIC_V2_0) && oldLength >= 64) {
        text = BuildMediaInfoXml(info);
        fixed = 64;
        PutLE16(buffer.data() + 62, static_cast<uint16_t>(text.size()));
    } else if (MagicAt(buffer.data(), oldLength, 12, KEL_MAGIC_V2_1) && oldLength >= 64) {
        text = BuildMediaInfoXml(info);
        // Version 2.1 keeps its bit rate in bytes 60 to 63, so no text length is written at 62.
        fixed = 64;
    } else {
        return false;
    }
    std::vector<uint8_t> out(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(fixed));
    out.insert(out.end(), text.begin(), text.end());
    PutLE32(out.data(), static_cast<uint32_t>(fixed + text.size()));
    // Whatever followed the old header now follows the new text: if a 169-byte header gets 200
    // bytes of text, it becomes 264 and the rest moves up by 95.
    out.insert(out.end(), buffer.begin() + oldLength, buffer.end());
    buffer.swap(out);
    return true;
}
