#!/usr/bin/env python3
"""Replays the RTP hint tracks of an MP4 file the way a streaming server would: every hint sample's
packets are built from the 14496-12 RTP hint format (immediate and sample constructors), sent to
127.0.0.1 with an SDP made from the tracks' hnti texts, and ffmpeg receives and decodes them.
Prints JSON: per hint track its packet count, and per decoded stream its frame count and duration.
With --gst-video PORT the video hint track is sent to that port and GStreamer receives it instead."""
import json, os, re, socket, struct, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mp4_boxes import boxes, body, find


def sample_table(f, stbl):
    kids = {t: (b, c) for t, a, b, c in boxes(f, *stbl)}
    d = body(f, *kids['stsz'])
    us, cnt = struct.unpack('>II', d[4:12])
    sizes = [us] * cnt if us else list(struct.unpack('>%dI' % cnt, d[12:12 + 4 * cnt]))
    co = 'co64' if 'co64' in kids else 'stco'
    d = body(f, *kids[co])
    nc = struct.unpack('>I', d[4:8])[0]
    w = 8 if co == 'co64' else 4
    chunks = [struct.unpack('>Q' if w == 8 else '>I', d[8 + w * i:8 + w * i + w])[0] for i in range(nc)]
    d = body(f, *kids['stsc'])
    ne = struct.unpack('>I', d[4:8])[0]
    ent = [struct.unpack('>III', d[8 + 12 * i:20 + 12 * i]) for i in range(ne)]
    offsets = []
    for i, (first, per, _) in enumerate(ent):
        last = ent[i + 1][0] if i + 1 < ne else nc + 1
        for ch in range(first, last):
            off = chunks[ch - 1]
            for _ in range(per):
                if len(offsets) == cnt: break
                offsets.append(off); off += sizes[len(offsets) - 1]
    d = body(f, *kids['stts'])
    times, t = [], 0
    for i in range(struct.unpack('>I', d[4:8])[0]):
        n, dd = struct.unpack('>II', d[8 + 8 * i:16 + 8 * i])
        for _ in range(n): times.append(t); t += dd
    return list(zip(offsets, sizes, times))


def read_tracks(f, size):
    moov = next((b, c) for t, a, b, c in boxes(f, 0, size) if t == 'moov')
    tracks = {}
    for t, a, b, c in boxes(f, *moov):
        if t != 'trak': continue
        tk = body(f, *find(f, b, c, ['tkhd']))
        tid = struct.unpack('>I', tk[12:16] if tk[0] == 0 else tk[20:24])[0]
        md = body(f, *find(f, b, c, ['mdia', 'mdhd']))
        scale = struct.unpack('>I', md[12:16] if md[0] == 0 else md[20:24])[0]
        handler = body(f, *find(f, b, c, ['mdia', 'hdlr']))[8:12].decode()
        tr = {'id': tid, 'scale': scale, 'handler': handler,
              'samples': sample_table(f, find(f, b, c, ['mdia', 'minf', 'stbl']))}
        ref = find(f, b, c, ['tref', 'hint'])
        if ref: tr['ref'] = struct.unpack('>I', body(f, *ref)[:4])[0]
        sdp = find(f, b, c, ['udta', 'hnti', 'sdp '])
        if sdp: tr['sdp'] = body(f, *sdp).decode()
        tracks[tid] = tr
    return tracks


def hint_packets(f, tracks, tr):
    """(time in seconds, RTP packet bytes) of every packet of a hint track."""
    media = tracks[tr['ref']]
    out, ssrc = [], 0x1000 + tr['id']
    for off, size, time_ in tr['samples']:
        f.seek(off); s = f.read(size)
        count = struct.unpack('>H', s[0:2])[0]; p = 4
        for _ in range(count):
            rel, b0, b1, seed, flags, entries = struct.unpack('>iBBHHH', s[p:p + 12]); p += 12
            ts = time_ + rel
            if flags & 4:
                tlv_len = struct.unpack('>I', s[p:p + 4])[0]; q = p + 4
                while q < p + tlv_len:
                    ln, typ = struct.unpack('>I4s', s[q:q + 8])
                    if typ == b'rtpo': ts += struct.unpack('>i', s[q + 8:q + 12])[0]
                    q += ln
                p += tlv_len
            payload = b''
            for _ in range(entries):
                c = s[p:p + 16]; p += 16
                if c[0] == 1:
                    payload += c[2:2 + c[1]]
                elif c[0] == 2:
                    ref, length, num, soff = struct.unpack('>bHII', c[1:12])
                    src = tr if ref == -1 else media
                    so, ss, _ = src['samples'][num - 1]
                    assert soff + length <= ss, 'sample constructor past its sample'
                    f.seek(so + soff); payload += f.read(length)
                elif c[0] != 0:
                    raise ValueError('constructor %d' % c[0])
            head = struct.pack('>BBHII', b0, b1, seed & 0xFFFF, ts & 0xFFFFFFFF, ssrc)
            out.append((ts / tr['scale'], head + payload))
    return out


def udp_ports_bound(ports):
    found = set()
    for name in ('/proc/net/udp', '/proc/net/udp6'):
        try:
            lines = open(name).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            port = int(line.split()[1].split(':')[1], 16)
            found.add(port)
    return all(p in found for p in ports)


def udp_queued(ports):
    total = 0
    for line in open('/proc/net/udp').read().splitlines()[1:]:
        cols = line.split()
        if int(cols[1].split(':')[1], 16) in ports:
            total += int(cols[4].split(':')[1], 16)
    return total


_held = []  # port locks, open until the script ends


def free_even_port():
    """An even port with it and the next free for UDP, from below the ephemeral range (which every
    socket bound to port 0 beside us draws from), reserved by the lock that the C++ tests take too."""
    import fcntl, random
    try:
        with open('/proc/sys/net/ipv4/ip_local_port_range') as r:
            low, high = map(int, r.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    first, last = (10000, low - 2) if low - 2 >= 12000 else (high + 1, 65534)
    first += first & 1
    folder = '/tmp/orvtest-ports'
    os.makedirs(folder, exist_ok=True)
    candidates = list(range(first, last + 1, 2))
    random.shuffle(candidates)
    for port in candidates[:2000]:
        fd = os.open('%s/%d' % (folder, port), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        try:
            for p in (port, port + 1):
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.bind(('127.0.0.1', p))
        except OSError:
            os.close(fd)
            continue
        _held.append(fd)
        return port
    raise RuntimeError('no free UDP port pair')


def main(name):
    with open(name, 'rb') as f:
        f.seek(0, 2); size = f.tell()
        tracks = read_tracks(f, size)
        hints = [t for t in tracks.values() if t['handler'] == 'hint']
        sdp = 'v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=replay\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n'
        packets, ports, result = [], [], {'hints': {}}
        for h in hints:
            port = free_even_port()
            ports.append(port)
            sdp += re.sub(r'^m=(\w+) 0 ', lambda m: 'm=%s %d ' % (m.group(1), port), h['sdp'])
            pk = hint_packets(f, tracks, h)
            result['hints'][str(h['id'])] = {'packets': len(pk), 'media': h['ref']}
            packets += [(t, port, b) for t, b in pk]
    packets.sort(key=lambda x: x[0])
    with tempfile.TemporaryDirectory() as d:
        sdp_file = os.path.join(d, 'replay.sdp')
        open(sdp_file, 'w').write(sdp)
        # one output per stream; AMR is kept as an .amr file and decoded from it, since the decoder
        # takes one frame per packet and a packet of the depacketiser holds several
        args = ['ffmpeg', '-nostdin', '-v', 'error', '-protocol_whitelist', 'file,udp,rtp', '-listen_timeout', '1',
                '-threads', '1', '-copyts', '-i', sdp_file]
        crcs, magics = [], []
        for i, h in enumerate(hints):
            crc = os.path.join(d, '%d.crc' % i)
            crcs.append(crc)
            amr = re.search(r'a=rtpmap:\d+ (AMR(-WB)?)/', h['sdp'])
            if amr:
                args += ['-map', '0:%d' % i, '-c', 'copy', '-f', 'data', crc + '.raw']
                magics.append((crc, b'#!AMR-WB\n' if amr.group(2) else b'#!AMR\n'))
            else:
                args += ['-map', '0:%d' % i, '-fps_mode', 'passthrough', '-f', 'framecrc', crc]
        ff = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while not udp_ports_bound(ports) and time.time() < deadline and ff.poll() is None:
            time.sleep(0.01)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _, port, b in packets:
            sock.sendto(b, ('127.0.0.1', port))
            # let the receiver keep up: never more than a little queued
            while udp_queued(ports) > 32768 and time.time() < deadline: time.sleep(0.001)
            time.sleep(0.0005)
        # ffmpeg ends by itself a second after the last packet, draining its decoders
        try:
            out, err = ff.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            ff.kill(); out, err = ff.communicate()
        errors = err.decode().splitlines()
        for crc, magic in magics:
            with open(crc + '.amr', 'wb') as amr_file:
                amr_file.write(magic + (open(crc + '.raw', 'rb').read() if os.path.exists(crc + '.raw') else b''))
            p = subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-i', crc + '.amr', '-f', 'framecrc', crc],
                               capture_output=True)
            errors += p.stderr.decode().splitlines()
        texts = [open(c).read() if os.path.exists(c) else '' for c in crcs]
    result['streams'] = []
    for text in texts:
        tb, frames, first, end, total = 0, 0, None, 0, 0
        for line in text.splitlines():
            m = re.match(r'#tb \d+: (\d+)/(\d+)', line)
            if m: tb = int(m.group(1)) / int(m.group(2)); continue
            if line.startswith('#') or not line.strip(): continue
            dts, pts, dur = [int(x) for x in line.split(',')[1:4]]
            frames += 1
            first = pts if first is None else min(first, pts)
            end = max(end, pts + dur)
            total += dur
        # decoded frames, the time from the first to the end of the last, and the sum of their durations
        result['streams'].append({'frames': frames, 'span': round((end - (first or 0)) * tb, 4),
                                  'seconds': round(total * tb, 4)})
    # the receiver ends on its input timeout
    result['errors'] = [l for l in errors if not l.endswith('Connection timed out')]
    print(json.dumps(result))


def gst_caps(sdp):
    """RTP caps of the one media in an SDP, mapped the way GStreamer maps an SDP media: media,
    payload, clock rate and encoding name from the rtpmap line, each fmtp parameter a string field."""
    m = re.search(r'^m=(\w+) \d+ RTP/AVP (\d+)', sdp, re.M)
    pt = m.group(2)
    r = re.search(r'^a=rtpmap:%s ([^/\s]+)/(\d+)(?:/(\d+))?' % pt, sdp, re.M)
    caps = ['application/x-rtp', 'media=(string)%s' % m.group(1), 'payload=(int)%s' % pt,
            'clock-rate=(int)%s' % r.group(2), 'encoding-name=(string)%s' % r.group(1).upper()]
    if r.group(3):
        caps.append('encoding-params=(string)%s' % r.group(3))
    f = re.search(r'^a=fmtp:%s (.*?)\r?$' % pt, sdp, re.M)
    for part in (f.group(1).split(';') if f else []):
        if '=' in part:
            k, v = part.strip().split('=', 1)
            caps.append('%s=(string)"%s"' % (k.strip().lower(), v.strip()))
    return r.group(1).upper(), ','.join(caps)


GST_VIDEO = {'H264': 'rtph264depay ! avdec_h264', 'H263-2000': 'rtph263pdepay ! avdec_h263',
             'MP4V-ES': 'rtpmp4vdepay ! avdec_mpeg4'}


def gst_clock(text):
    m = re.match(r'(\d+):(\d+):(\d+)\.(\d+)', text)
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) + int(m.group(4)) / 1e9 if m else None


def gst_video(port, name):
    """Sends the video hint track of a file to 127.0.0.1:port and receives it with gst-launch-1.0:
    udpsrc with the caps of the track's SDP, a jitter buffer that times by RTP timestamps alone, the
    depayloader and decoder of the payload, a fake sink. Prints JSON: the payload, the caps the
    depayloader took, the decoded frames, the time they span, and errors."""
    with open(name, 'rb') as f:
        f.seek(0, 2); size = f.tell()
        tracks = read_tracks(f, size)
        hint = next(t for t in tracks.values() if t['handler'] == 'hint' and 'm=video' in t.get('sdp', ''))
        packets = hint_packets(f, tracks, hint)
    encoding, caps = gst_caps(hint['sdp'])
    result = {'encoding': encoding, 'packets': len(packets)}
    chain = GST_VIDEO.get(encoding)
    if not chain:
        result['errors'] = ['no GStreamer receiver for ' + encoding]
        print(json.dumps(result)); return
    args = ['gst-launch-1.0', '-e', '-v', 'udpsrc', 'address=127.0.0.1', 'port=%d' % port,
            'buffer-size=8388608', '!', caps, '!', 'rtpjitterbuffer', 'mode=none', 'latency=1000', '!'] + \
        chain.split() + ['!', 'fakesink', 'name=out', 'silent=false', 'sync=false']
    gst = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.time() + 30
    while not udp_ports_bound([port]) and time.time() < deadline and gst.poll() is None:
        time.sleep(0.01)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _, b in packets:
        sock.sendto(b, ('127.0.0.1', port))
        while udp_queued([port]) > 32768 and time.time() < deadline: time.sleep(0.001)
    # everything read off the socket goes through the pipeline before the end of stream that -e sends
    while udp_queued([port]) and time.time() < deadline and gst.poll() is None: time.sleep(0.01)
    time.sleep(0.5)
    if gst.poll() is None: gst.send_signal(2)
    try:
        out, err = gst.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        gst.kill(); out, err = gst.communicate()
    text = out.decode(errors='replace')
    result['rc'] = gst.returncode
    m = re.search(r'Depay:\w+\.GstPad:sink: caps = (.*)', text)
    result['depay_caps'] = m.group(1) if m else ''
    pts = []
    for line in text.splitlines():
        c = re.search(r'last-message = chain .*?\(out:sink\).*?pts: ([0-9:.]+|none)', line)
        if c:
            pts.append(gst_clock(c.group(1)))
    result['frames'] = len(pts)
    # the span of the decoded pictures by their RTP-made times: first to last, and one mean interval
    # (the durations on the buffers are the decoder's guesses where the stream gives no frame rate)
    known = [p for p in pts if p is not None]
    span = 0
    if len(known) > 1:
        span = (max(known) - min(known)) * len(known) / (len(known) - 1)
    result['span'] = round(span, 4)
    result['errors'] = [l for l in (err.decode(errors='replace') + text).splitlines()
                        if re.search(r'ERROR|WARNING|could not link|not-negotiated', l)]
    print(json.dumps(result))


if __name__ == '__main__':
    if len(sys.argv) == 4 and sys.argv[1] == '--gst-video':
        gst_video(int(sys.argv[2]), sys.argv[3])
    else:
        main(sys.argv[1])
