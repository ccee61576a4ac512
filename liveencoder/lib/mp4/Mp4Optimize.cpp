// Rewriting a file with the movie box first, and the ISMA session description.
#include "liveencoder/lib/mp4/CMp4File.h"
#include "liveencoder/lib/mp4/Mp4.h"

#include "engine/base/ByteOrder.h"
#include "liveencoder/base/LiveLog.h"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

bool CMp4File::Optimize(const std::string& in, const std::string& out) {
    CMp4File src;
    if (!src.Read(in, false)) return false;
    // samples keep their order in the file, so interleaving survives
    std::vector<Mp4Sample*> all;
    uint64_t total = 0;
    for (auto& t : src.tracks)
        for (Mp4Sample& s : t->samples) {
            all.push_back(&s);
            total += s.size;
        }
    std::stable_sort(all.begin(), all.end(),
                     [](const Mp4Sample* a, const Mp4Sample* b) { return a->offset < b->offset; });
    std::vector<uint64_t> from(all.size());
    uint64_t rel = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        from[i] = all[i]->offset;
        all[i]->offset = rel;
        rel += all[i]->size;
    }
    std::vector<uint8_t> ftyp;
    AppendBE32(ftyp, static_cast<uint32_t>(16 + 4 * src.compatibleBrands.size()));
    ftyp.insert(ftyp.end(), {'f', 't', 'y', 'p'});
    ftyp.insert(ftyp.end(), src.majorBrand.begin(), src.majorBrand.end());
    AppendBE32(ftyp, src.minorVersion);
    for (auto& b : src.compatibleBrands) ftyp.insert(ftyp.end(), b.begin(), b.end());
    bool large = total + (1u << 24) > 0xFFFFFFFFULL;
    size_t moovSize = src.BuildMoov(0, large).size();
    uint64_t mdatHead = total + 8 > 0xFFFFFFFFULL ? 16 : 8;
    int64_t base = static_cast<int64_t>(ftyp.size() + moovSize + mdatHead);
    std::vector<uint8_t> moov = src.BuildMoov(base, large);

    std::string tmp = out + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        LogError("can't create file %s", tmp.c_str());
        return false;
    }
    bool ok = std::fwrite(ftyp.data(), 1, ftyp.size(), f) == ftyp.size() &&
              std::fwrite(moov.data(), 1, moov.size(), f) == moov.size();
    std::vector<uint8_t> head;
    if (mdatHead == 16) {
        AppendBE32(head, 1);
        head.insert(head.end(), {'m', 'd', 'a', 't'});
        AppendBE32(head, static_cast<uint32_t>((total + 16) >> 32));
        AppendBE32(head, static_cast<uint32_t>(total + 16));
    } else {
        AppendBE32(head, static_cast<uint32_t>(total + 8));
        head.insert(head.end(), {'m', 'd', 'a', 't'});
    }
    ok = ok && std::fwrite(head.data(), 1, head.size(), f) == head.size();
    std::vector<uint8_t> buf;
    for (size_t i = 0; ok && i < all.size(); ++i) {
        buf.resize(all[i]->size);
        ok = (buf.empty() || src.ReadBytes(from[i], buf.data(), all[i]->size)) &&
             std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
    }
    if (std::fclose(f) != 0) ok = false;
    src.Close();
    if (!ok || std::rename(tmp.c_str(), out.c_str()) != 0) {
        LogError("can't optimize file %s", in.c_str());
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool MP4MakeIsmaCompliant(const std::string& name, bool addIsmaComplianceSdp) {
    // checked read-only first: a refused file stays untouched
    MP4FileHandle check = MP4Read(name);
    if (!check) return false;
    uint8_t audioLevel = 0xFE, videoLevel = 0xFE;
    bool ok = true;
    for (auto& t : check->tracks) {
        if (t->handler == "hint") continue;
        if (t->format == "mp4v" && t->objectType == MP4_MPEG4_VIDEO_TYPE) {
            videoLevel = check->videoProfileLevel != 0xFF ? check->videoProfileLevel : 0xFE;
        } else if (t->format == "mp4a" && t->objectType == MP4_MPEG4_AUDIO_TYPE) {
            audioLevel = 0x0F;  // high quality audio profile
        } else {
            ok = false;
        }
    }
    MP4Close(check);
    if (!ok) return false;
    MP4FileHandle f = MP4Modify(name);
    if (!f) return false;
    f->withIods = true;
    f->odProfileLevel = 0xFF;
    f->sceneProfileLevel = 0xFF;
    f->graphicsProfileLevel = 0xFF;
    f->audioProfileLevel = audioLevel;
    f->videoProfileLevel = videoLevel;
    std::vector<uint8_t> iod = {0x00, 0x4F, 0xFF, 0xFF, audioLevel, videoLevel, 0xFF};
    for (auto& t : f->tracks) {
        if (t->handler == "hint") continue;
        iod.push_back(0x0E);
        iod.push_back(4);
        AppendBE32(iod, t->id);
    }
    std::vector<uint8_t> desc = {0x10, static_cast<uint8_t>(iod.size())};
    desc.insert(desc.end(), iod.begin(), iod.end());
    std::string sdp;
    if (addIsmaComplianceSdp) sdp += "a=isma-compliance:1,1.0,1\r\n";
    sdp += "a=mpeg4-iod: \"data:application/mpeg4-iod;base64," + MP4BinaryToBase64(desc.data(), desc.size()) + "\"\r\n";
    f->movieSdp = sdp;
    return MP4Close(f);
}
