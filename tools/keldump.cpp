// keldump FILE: prints the stream information of a Kel stream file and one line per record
// (kind, codec, unit count, time in ms, size in bytes). Exit code 0, or 1 when the file is not a
// Kel stream or ends inside a record, 2 on a usage error.
#include "engine/base/ByteOrder.h"
#include "kelstream/KelStreamFormat.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Picks the field offsets for the whole file: it is detected once and passed to both print
// functions.
enum class Version { None, V11, V20, V21 };

// Takes the first bytes of the file. The size test in the lambda runs before memcmp, so a file too
// short for a magic is simply not matched and ends as None.
Version DetectVersion(const std::vector<uint8_t>& d) {
    auto at = [&](size_t off, const char* magic) {
        return d.size() >= off + KEL_MAGIC_SIZE && std::memcmp(d.data() + off, magic, KEL_MAGIC_SIZE) == 0;
    };
    if (at(KEL_MAGIC_OFFSET_V2, KEL_MAGIC_V2_0)) return Version::V20;
    if (at(KEL_MAGIC_OFFSET_V2, KEL_MAGIC_V2_1)) return Version::V21;
    if (at(KEL_MAGIC_OFFSET_V1_1, KEL_MAGIC_V1_1)) return Version::V11;
    return Version::None;
}

// A zero denominator gives 0.0 instead of a division by zero. A high part of 30000 over a low part
// of 1001 gives 29.970.
double RatioOf(uint32_t high, uint32_t low) { return low == 0 ? 0.0 : static_cast<double>(high) / low; }

void PrintHeader(Version v, const uint8_t* h, uint32_t length) {
    unsigned flags = 0, width = 0, height = 0, channels = 0, sampleRate = 0;
    unsigned long bitRate = 0;
    double rate = 0.0;
    // Offset where the fixed header of the version ends; whatever follows in the record is the
    // text.
    size_t textAt = 0;
    const char* magic = "";
    // Filled for V20 alone; for the others it stays empty and prints nothing.
    char extra[96] = "";
    if (v == Version::V20) {
        magic = KEL_MAGIC_V2_0;
        flags = GetLE16(h + 28);
        width = GetLE16(h + 30);
        height = GetLE16(h + 32);
        unsigned word = GetLE16(h + 34);
        // The high byte is divided by the low byte: 0x1E01 is 30 / 1, a rate of 30.
        rate = RatioOf(word >> 8, word & 0xFF);
        channels = GetLE16(h + 36);
        sampleRate = GetLE16(h + 38);
        // The 16-bit field is multiplied by 1000, as for V11, while V21 has a 32-bit field that is
        // taken as it is.
        bitRate = GetLE16(h + 60) * 1000ul;
        textAt = KEL20_FILE_HEADER_SIZE;
        std::snprintf(extra, sizeof(extra), "frame rate word: 0x%04x\ntext length field: %u\n", word,
                      static_cast<unsigned>(GetLE16(h + 62)));
    } else if (v == Version::V21) {
        magic = KEL_MAGIC_V2_1;
        flags = GetLE16(h + 28);
        width = GetLE16(h + 32);
        height = GetLE16(h + 34);
        uint32_t r = GetLE32(h + 36);
        rate = RatioOf(r >> 16, r & 0xFFFF);
        channels = GetLE16(h + 40);
        sampleRate = GetLE16(h + 42);
        bitRate = GetLE32(h + 60);
        textAt = KEL21_FILE_HEADER_SIZE;
    } else {
        magic = KEL_MAGIC_V1_1;
        flags = GetLE16(h + 24);
        rate = h[30];
        width = GetLE16(h + 32);
        height = GetLE16(h + 34);
        channels = h[38];
        sampleRate = GetLE16(h + 40);
        bitRate = GetLE16(h + 52) * 1000ul;
        textAt = KEL11_FILE_HEADER_SIZE;
    }
    std::printf("magic: %.16s\n", magic);
    std::printf("header length: %u\n", length);
    std::printf("flags: 0x%04x%s%s\n", flags, (flags & KEL_STREAM_HAS_VIDEO) ? " video" : "",
                (flags & KEL_STREAM_HAS_AUDIO) ? " audio" : "");
    std::printf("width: %u\nheight: %u\n", width, height);
    std::printf("frame rate: %.3f\n", rate);
    std::fputs(extra, stdout);
    std::printf("channels: %u\nsample rate: %u\n", channels, sampleRate);
    std::printf("bit rate: %lu\n", bitRate);
    std::string text;
    // The record length decides how far the text goes, not the text length field printed for V20.
    // A record that ends with the fixed header has an empty text. Printing stops at the first zero
    // byte.
    if (length > textAt) text.assign(reinterpret_cast<const char*>(h + textAt), length - textAt);
    // Line breaks become spaces so that the text stays on its one output line.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    std::printf("text: %s\n", text.c_str());
}

// Prints one record line; fields a kind does not have print as "-".
void PrintRecord(Version v, int index, size_t offset, const uint8_t* r, uint32_t length) {
    // -1 marks a field the record doesn't have. The wide signed type for count and time keeps
    // large 32-bit values from turning negative and printing as "-".
    int kind = -1, codec = -1;
    long long count = -1, time = -1;
    if (v == Version::V20) {
        kind = r[6];
        // The top bit is masked off for the choice of layout only: 0x90 is read like 0x10 but
        // still printed as 0x90.
        int k = kind & 0x7F;
        if ((k == 0x10 || k == 0x20 || k == 0x40) && length >= KEL20_RECORD_HEADER_SIZE) {
            codec = r[7];
            if (k != 0x40) {
                count = r[5];
                time = GetLE32(r + 8);
            }
        }
    } else if (v == Version::V21) {
        kind = length >= 10 ? GetLE16(r + 8) : -1;
        // A missing kind of -1 becomes 0x7F here, which matches no layout, so the other fields
        // stay "-".
        int k = kind & 0x7F;
        if ((k == 0x10 || k == 0x20) && length >= KEL21_MEDIA_HEADER_SIZE) {
            codec = GetLE16(r + 12);
            count = GetLE32(r + 16);
            time = GetLE32(r + 20);
        } else if (k == 0x40 && length >= KEL21_AUX_HEADER_SIZE) {
            codec = GetLE16(r + 12);
        }
    } else {
        kind = length >= 8 ? r[7] : -1;
        // V11 kinds are compared without masking, so 0x90 gets neither codec nor count. No time is
        // read for this version.
        if ((kind == 0x10 || kind == 0x20) && length >= KEL11_MEDIA_HEADER_SIZE) {
            codec = r[6];
            count = r[5];
        }
    }
    // Returns a string, not a pointer to buf, because four results must exist side by side until
    // the printf below is done.
    auto field = [](long long value, bool hex) {
        char buf[32];
        if (value < 0)
            std::snprintf(buf, sizeof(buf), "-");
        else if (hex)
            std::snprintf(buf, sizeof(buf), "0x%02llx", value);
        else
            std::snprintf(buf, sizeof(buf), "%lld", value);
        return std::string(buf);
    };
    std::printf("record %d offset %zu kind %s codec %s count %s time %s size %u\n", index, offset,
                field(kind, true).c_str(), field(codec, true).c_str(), field(count, false).c_str(),
                field(time, false).c_str(), length);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: keldump FILE\n");
        return 0;
    }
    // Refuses a name that starts with a dash; "./-x" still reaches such a file. A lone "-" is
    // taken as a file name.
    if (argc == 2 && argv[1][0] == '-' && argv[1][1] != '\0') {
        std::fprintf(stderr, "keldump: unknown option %s\nusage: keldump FILE\n", argv[1]);
        return 2;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: keldump FILE\n");
        return 2;
    }
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "keldump: cannot open %s\n", argv[1]);
        return 1;
    }
    // One record at a time: memory stays that of the largest record whatever the file's size.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
    std::vector<uint8_t> head(KEL20_FILE_HEADER_SIZE);
    // Shrinks the buffer to the bytes really read, so DetectVersion sees the true size of a short
    // file.
    head.resize(std::fread(head.data(), 1, head.size(), file));
    Version v = DetectVersion(head);
    if (v == Version::None) {
        std::fprintf(stderr, "keldump: %s is not a Kel stream\n", argv[1]);
        return 1;
    }
    // The file header is itself the first record, so the loop has to read it again from the start.
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "keldump: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> record;
    size_t at = 0;
    int index = 0;
    for (;;) {
        uint8_t lengthBytes[4];
        size_t got = std::fread(lengthBytes, 1, sizeof(lengthBytes), file);
        // No bytes at all means the file ended between two records; one to three bytes mean it was
        // cut inside a length field.
        if (got == 0) break;
        if (got < sizeof(lengthBytes)) {
            std::printf("error: file ends inside a record at offset %zu\n", at);
            return 1;
        }
        uint32_t length = GetLE32(lengthBytes);
        // The length comes from the file, so it is checked before it sizes the buffer.
        if (length > KEL_MAX_PACKET_SIZE || length < KEL_MIN_PACKET_SIZE) {
            std::printf("error: record at offset %zu has length %u\n", at, length);
            return 1;
        }
        record.resize(length);
        // The length counts its own four bytes. They are put back in front so that offsets in the
        // print functions count from the start of the record; for a length of 100, 96 more bytes
        // are read.
        std::memcpy(record.data(), lengthBytes, sizeof(lengthBytes));
        if (std::fread(record.data() + 4, 1, length - 4, file) != length - 4) {
            std::printf("error: file ends inside a record at offset %zu\n", at);
            return 1;
        }
        size_t headerSize = v == Version::V11 ? KEL11_FILE_HEADER_SIZE : KEL20_FILE_HEADER_SIZE;
        if (index == 0) {
            if (length < headerSize) {
                std::printf("error: file header record of %u bytes is too short\n", length);
                return 1;
            }
            PrintHeader(v, record.data(), length);
        } else {
            PrintRecord(v, index, at, record.data(), length);
        }
        // Advances by the full length, so at is the file offset of the next record, used in its
        // line and in error messages.
        at += length;
        ++index;
    }
    // The file header took index 0 and isn't counted as a record, but its bytes are in the total.
    std::printf("records: %d\nbytes: %zu\n", index > 0 ? index - 1 : 0, at);
    return 0;
}
