// Arbitrary bytes as a Kel stream file: open, read every record and decode its header.
#include "kelstream/KelReader.h"
#include "kelstream/MediaInfoText.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/kelreader-fuzz-" + std::to_string(getpid()) + ".kel";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    KelReader reader;
    StreamInfo info;
    if (reader.OpenStream(path, info)) {
        const uint8_t* rec = nullptr;
        uint32_t len = 0;
        int headerSize = 0;
        for (int i = 0; i < 10000 && reader.ReadRecord(&rec, &len, &headerSize); ++i) {
            int kind, codec, count;
            int64_t time;
            if (reader.ParseRecordHeader(rec, len, &kind, &codec, &count, &time) && headerSize > static_cast<int>(len))
                __builtin_trap();  // a decoded header never claims more than the record holds
        }
    }
    // The header text parsers on the raw bytes too.
    StreamInfo parsed = ParseInfoFromHeader(data, size);
    (void)parsed;
    std::vector<uint8_t> buffer(data, data + size);
    ReplaceHeaderText(buffer, info);
    return 0;
}
