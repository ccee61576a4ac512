// Arbitrary bytes as the arguments of the 3GP node's "init" line. The reader must stay inside
// the text, fill texts that end inside their fields, count no more fields than the record has, and
// name a bad word only for a field that exists.
#include "liveencoder/node/Encoder3gpSettings.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string args(reinterpret_cast<const char*>(data), size);
    Encoder3gpSettings s;
    std::string badWord;
    const int n = ScanEncoder3gpSettings(args.c_str(), s, &badWord);
    if (n < -1 || n > 16) std::abort();
    // A bad word stops the reading at its field, which is never past the last one.
    if (!badWord.empty() && (n < 0 || n > 15)) std::abort();
    for (const char* t : {s.videoAddress, s.audioAddress, s.externalAddress})
        if (std::memchr(t, '\0', 256) == nullptr) std::abort();
    if (n >= 0) {
        std::string why;
        // No address lookups from fuzzing: only the numeric checks run on dotted texts.
        in_addr a{};
        if (inet_pton(AF_INET, s.videoAddress, &a) == 1 && inet_pton(AF_INET, s.audioAddress, &a) == 1)
            (void)CheckEncoder3gpSettings(s, why);
    }
    return 0;
}
