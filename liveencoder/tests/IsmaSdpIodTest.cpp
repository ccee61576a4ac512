// The initial object descriptor line: base16/base64 against hand-made texts, and the descriptor
// parsed by a separate reader (Python) that walks the ISO/IEC 14496-1 tags and sizes.
#include "liveencoder/lib/mp4/IsmaSdpIod.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Takes the length from size(), not from a terminating NUL, so the test case whose last byte is
// 0x00 is encoded in full.
std::string B64(const std::string& s) {
    return MP4ToBase64(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

// The texts run through input lengths of 0, 1 and 2 modulo 3, which end in no padding, "==" and
// "=". The last case reaches the top of the alphabet: ff fe 00 splits into the 6-bit values 63,
// 63, 56, 0, giving "//4A".
TEST(IsmaSdpIod, Base16AndBase64MatchHandMadeTexts) {
    struct Case {
        std::string in, b64;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& c : cases) EXPECT_EQ(B64(c.in), c.b64) << c.in;
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    // Pins lower-case digits and two per byte, so 0x00 and 0x0f keep their leading zeros.
    EXPECT_EQ(MP4ToBase16(bytes, 4), "000fa0ff");
}

TEST(IsmaSdpIod, OversizedConfigurationGivesNoLine) {
    // One byte more than 1 MiB; static keeps an array this large off the stack.
    static uint8_t big[(1u << 20) + 1] = {};
    // Audio is absent here just as in the 200-byte case below, which does yield a line, so the
    // empty result comes from the video configuration's size.
    EXPECT_TRUE(MP4MakeIsmaSdpIod(3, 64000, big, sizeof big, 0xFF, 0, nullptr, 0).empty());
}

// Decodes the base64 of the line and prints every descriptor as "tag:size" with the fields an
// ES descriptor carries, nested in brackets.
const char* kParser = R"PY(
import base64, sys
line = open(sys.argv[1]).read()
pre = 'a=mpeg4-iod: "data:application/mpeg4-iod;base64,'
assert line.startswith(pre) and line.endswith('"'), line
b = base64.b64decode(line[len(pre):-1], validate=True)
def size(p):
    n = 0
    for i in range(4):
        c = b[p]; p += 1
        n = (n << 7) | (c & 0x7f)
        if not c & 0x80: return n, p
    raise SystemExit('size too long')
out = []
def walk(p, end):
    while p < end:
        tag = b[p]; n, q = size(p + 1); e = q + n
        assert e <= end, 'descriptor past its parent'
        if tag == 2:
            odid = (b[q] << 2) | (b[q+1] >> 6)
            out.append('IOD od=%d pl=%s[' % (odid, b[q+2:q+7].hex())); walk(q + 7, e); out.append(']')
        elif tag == 3:
            out.append('ES id=%d flags=%d[' % ((b[q] << 8) | b[q+1], b[q+2])); walk(q + 3, e); out.append(']')
        elif tag == 4:
            out.append('DCD ot=%02x st=%d max=%d avg=%d[' % (b[q], b[q+1] >> 2,
                int.from_bytes(b[q+5:q+9], 'big'), int.from_bytes(b[q+9:q+13], 'big')))
            walk(q + 13, e); out.append(']')
        elif tag == 5: out.append('DSI %s' % b[q:e].hex())
        elif tag == 6: out.append('SL %s' % b[q:e].hex())
        else: raise SystemExit('unknown tag %d' % tag)
        p = e
    assert p == end
walk(0, len(b))
print(' '.join(out))
)PY";

// Returns whatever the reader prints. Since stderr is merged into stdout, a failed assert or a
// traceback lands in the returned text and shows up in the caller's comparison; if popen fails the
// result is empty, which matches no expected text either.
std::string ParseWithPython(const std::string& line) {
    TempDir dir;
    WriteFile(dir.File("p.py"), kParser);
    WriteFile(dir.File("line"), line);
    std::string cmd = "python3 " + dir.File("p.py") + " " + dir.File("line") + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

TEST(IsmaSdpIod, Mpeg4VideoAndAacDescriptorParsesAsExpected) {
    const uint8_t vol[] = {0x00, 0x00, 0x01, 0xb0, 0x03, 0x00, 0x00, 0x01, 0xb5, 0x09};
    const uint8_t asc[] = {0x12, 0x10};  // AAC LC, 44.1 kHz, stereo
    const std::string line = MP4MakeIsmaSdpIod(0x03, 256000, vol, sizeof vol, 0x0F, 64000, asc, sizeof asc);
    // The five pl bytes carry the audio profile third (0f) and the video profile fourth (03), with
    // ff elsewhere. Video comes first as ES 20, then audio as ES 10, and each bit rate appears as
    // both maximum and average.
    EXPECT_EQ(
        ParseWithPython(line),
        "IOD od=1 pl=ffff0f03ff[ ES id=20 flags=0[ DCD ot=20 st=4 max=256000 avg=256000[ DSI "
        "000001b003000001b509 ] SL 02 ] ES id=10 flags=0[ DCD ot=40 st=5 max=64000 avg=64000[ DSI 1210 ] SL 02 ] ]\n");
}

TEST(IsmaSdpIod, OneDescriptorPerMediumPresentAndLongConfigSizes) {
    const uint8_t asc[] = {0x14, 0x08};
    // Profile 0xFF with a null configuration leaves the video ES out and its profile byte at ff.
    EXPECT_EQ(ParseWithPython(MP4MakeIsmaSdpIod(0xFF, 0, nullptr, 0, 0x29, 12000, asc, 2)),
              "IOD od=1 pl=ffff29ffff[ ES id=10 flags=0[ DCD ot=40 st=5 max=12000 avg=12000[ DSI 1408 ] SL 02 ] ]\n");
    // A 200-byte header needs a two-byte size at every level.
    std::string cfg(200, '\x5a');
    // 200 is coded as 0x81 0x48: the high bit says another byte follows, and (1 << 7) | 0x48 is
    // 128 + 72.
    const std::string out = ParseWithPython(
        MP4MakeIsmaSdpIod(0x08, 1000, reinterpret_cast<const uint8_t*>(cfg.data()), 200, 0xFF, 0, nullptr, 0));
    std::string hex;
    for (int i = 0; i < 200; ++i) hex += "5a";
    EXPECT_EQ(out, "IOD od=1 pl=ffffff08ff[ ES id=20 flags=0[ DCD ot=20 st=4 max=1000 avg=1000[ DSI " + hex +
                       " ] SL 02 ] ]\n");
}

}  // namespace
