#!/usr/bin/env python3
"""Independent MP4 box walker for the recording tests: checks that the sample tables agree and prints
a summary as JSON."""
import json, struct, sys

def boxes(f, start, end):
    at = start
    while at + 8 <= end:
        f.seek(at)
        size, typ = struct.unpack('>I4s', f.read(8))
        head = 8
        if size == 1:
            size = struct.unpack('>Q', f.read(8))[0]; head = 16
        elif size == 0:
            size = end - at
        assert size >= head and at + size <= end, 'box %r overruns its parent' % typ
        yield typ.decode('latin1'), at, at + head, at + size
        at += size
    assert at == end, 'trailing bytes'

def body(f, s, e):
    f.seek(s); return f.read(e - s)

def find(f, s, e, path):
    for t, a, b, c in boxes(f, s, e):
        if t == path[0]:
            return (b, c) if len(path) == 1 else find(f, b, c, path[1:])
    return None

def main(name):
    out = {'top': [], 'tracks': []}
    with open(name, 'rb') as f:
        f.seek(0, 2); size = f.tell()
        mdats = []
        moov = None
        for t, a, b, c in boxes(f, 0, size):
            out['top'].append(t)
            if t == 'ftyp':
                d = body(f, b, c)
                out['major'] = d[:4].decode(); out['minor'] = struct.unpack('>I', d[4:8])[0]
                out['compatible'] = [d[i:i+4].decode() for i in range(8, len(d), 4)]
            if t == 'mdat': mdats.append((b, c))
            if t == 'moov': moov = (b, c)
        out['iods'] = find(f, moov[0], moov[1], ['iods']) is not None
        sdp = find(f, moov[0], moov[1], ['udta', 'hnti', 'rtp '])
        out['movie_sdp'] = body(f, *sdp)[4:].decode() if sdp else ''
        for t, a, b, c in boxes(f, *moov):
            if t != 'trak': continue
            tr = {}
            tk = body(f, *find(f, b, c, ['tkhd']))
            tr['id'] = struct.unpack('>I', tk[12:16] if tk[0] == 0 else tk[20:24])[0]
            md = body(f, *find(f, b, c, ['mdia', 'mdhd']))
            scale, dur = struct.unpack('>II', md[12:20]) if md[0] == 0 else struct.unpack('>IQ', md[20:32])
            tr['timescale'] = scale; tr['duration'] = dur
            tr['handler'] = body(f, *find(f, b, c, ['mdia', 'hdlr']))[8:12].decode()
            stbl = find(f, b, c, ['mdia', 'minf', 'stbl'])
            kids = {t2: (b2, c2) for t2, a2, b2, c2 in boxes(f, *stbl)}
            stsd = body(f, *kids['stsd'])
            tr['format'] = stsd[12:16].decode('latin1')
            entry = stsd[8:]
            if tr['format'] == 'avc1':
                i = entry.find(b'avcC')
                avcc = entry[i + 4:]
                nsps = avcc[5] & 31; p = 6
                for _ in range(nsps): p += 2 + struct.unpack('>H', avcc[p:p+2])[0]
                tr['sps'] = nsps; tr['pps'] = avcc[p]
            if tr['format'] in ('samr', 'sawb'):
                i = entry.find(b'damr')
                tr['modeset'] = struct.unpack('>H', entry[i + 9:i + 11])[0]
            if tr['format'] in ('mp4a', 'mp4v'):
                i = entry.find(b'\x05', entry.find(b'esds'))
                # decoder specific info: tag 5, one-byte length in our files
                j = entry.find(b'esds')
                e = entry[j + 8:]
                k = e.find(b'\x04')
                tr['objecttype'] = e[k + 2]
                k5 = e.find(b'\x05', k + 15)
                if k5 >= 0 and k5 < len(e) - 1:
                    n = e[k5 + 1]; tr['config'] = e[k5 + 2:k5 + 2 + n].hex()
            d = body(f, *kids['stts'])
            n = struct.unpack('>I', d[4:8])[0]
            durs = []
            for i in range(n):
                c1, dd = struct.unpack('>II', d[8 + 8*i:16 + 8*i]); durs += [dd] * c1
            d = body(f, *kids['stsz'])
            us, cnt = struct.unpack('>II', d[4:12])
            sizes = [us] * cnt if us else list(struct.unpack('>%dI' % cnt, d[12:12 + 4*cnt]))
            assert len(durs) == cnt, 'stts %d != stsz %d' % (len(durs), cnt)
            assert sum(durs) == dur, 'stts sum %d != mdhd %d' % (sum(durs), dur)
            co = 'co64' if 'co64' in kids else 'stco'
            tr['chunkbox'] = co
            d = body(f, *kids[co])
            nc = struct.unpack('>I', d[4:8])[0]
            w = 8 if co == 'co64' else 4
            chunks = [struct.unpack('>Q' if w == 8 else '>I', d[8 + w*i:8 + w*i + w])[0] for i in range(nc)]
            d = body(f, *kids['stsc'])
            ne = struct.unpack('>I', d[4:8])[0]
            ent = [struct.unpack('>III', d[8 + 12*i:20 + 12*i]) for i in range(ne)]
            si = 0
            for e_i, (first, per, _) in enumerate(ent):
                last = ent[e_i + 1][0] if e_i + 1 < ne else nc + 1
                for ch in range(first, last):
                    off = chunks[ch - 1]
                    for _ in range(per):
                        assert any(m0 <= off and off + sizes[si] <= m1 for m0, m1 in mdats), 'sample outside mdat'
                        off += sizes[si]; si += 1
            assert si == cnt, 'stsc covers %d of %d samples' % (si, cnt)
            tr['samples'] = cnt
            if 'stss' in kids:
                d = body(f, *kids['stss'])
                tr['stss'] = list(struct.unpack('>%dI' % struct.unpack('>I', d[4:8])[0], d[8:]))
            tr['ctts'] = 'ctts' in kids
            sdp = find(f, b, c, ['udta', 'hnti', 'sdp '])
            if sdp: tr['sdp'] = body(f, *sdp).decode()
            ref = find(f, b, c, ['tref', 'hint'])
            if ref: tr['hintref'] = struct.unpack('>I', body(f, *ref)[:4])[0]
            out['tracks'].append(tr)
    print(json.dumps(out))

if __name__ == '__main__':
    main(sys.argv[1])
